#pragma once
// The message between DATA and "." as pure functions of one value: the header block, the
// body, each attachment's part header (or UUencode "begin" line) and the closing boundary.
// The sender fills MessageFields from its properties, takes a MessageStamp (time, Message-ID,
// boundary) and writes what these return; attachment contents stream in between.

#include "mime/messagewriter.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

namespace larkpost {

struct AttachmentHead {
    QString name;          // the file name, written in the part header
    QString contentType;   // "image/gif", ...
    bool embedded = false; // the HTML refers to it by "cid:"
};

// The message as the sender's properties give it; each default is written here once.
struct MessageSettings {
    QString from, fromDisplayName;
    QStringList to, toNames, cc, ccNames;   // names may be shorter than their addresses
    QString subject;
    QString replyTo;
    int priority = 3;
    QString priorityText;
    bool receipt = false;
    QString contentBase;
    bool asHTML = false;
    int encodeType = 0;       // 0 MIME, anything else UUencode
    QString body;             // prepared (PrepareBodyLines; a sent copy also has the "cid:" rewrite)
    // A field the header block reads must be compared in SameHeaderFields too.
};

// One message as it is written: its settings and what follows from them and its attachments.
struct MessageFields : MessageSettings {
    bool multipart = false;   // MIME with at least one attachment
    bool related = false;     // the HTML refers to an attachment by "cid:"
    QList<AttachmentHead> attachments;
    bool eightBitMime = false; // the server offered 8BITMIME (RFC 6152)
    // A field the header block reads must be compared in SameHeaderFields too.
};

struct MessageStamp {
    QString messageId;        // without its angle brackets
    QDateTime local;          // the Date header's local date and time
    QString timeZoneOffset;   // "+0100"
    QString boundary;         // only used by multipart messages
};

// Everything before the first attachment's content: the header block, the empty line, the
// body with its CR LF and, when files follow, one more empty line.
QByteArray ComposeMessage(const MessageFields &m, const MessageStamp &stamp, const WireBody &body);

// The header lines through the empty line that ends them (for a multipart message also the
// preamble, the first delimiter and the body part's header).
QByteArray HeaderBlock(const MessageFields &m, const MessageStamp &stamp, const BodyForm &form);

// The header block but for its Message-ID and Date lines, the only ones that change from one
// message to the next: HeaderBlock is the Message-ID line, beforeDate, the Date line, afterDate.
struct HeaderLines {
    QByteArray beforeDate;    // From through Reply-to
    QByteArray afterDate;     // the MIME lines through the empty line
};
HeaderLines FixedHeaderLines(const MessageFields &m, const QString &boundary, const BodyForm &form);
QByteArray HeaderBlock(const HeaderLines &fixed, const MessageStamp &stamp);
// ComposeMessage with fixed = FixedHeaderLines(m, stamp.boundary, body.form).
QByteArray ComposeMessage(const HeaderLines &fixed, const MessageFields &m, const MessageStamp &stamp,
                          const WireBody &body);
// Whether a and b give the same FixedHeaderLines, for the same boundary and body form: every
// field but the body, the attachments and eightBitMime is compared.
bool SameHeaderFields(const MessageFields &a, const MessageFields &b);

// What comes before attachment i's content: the MIME part header through its empty line,
// or the UUencode "begin" line (quoted-printable when the body is).
QByteArray AttachmentHeader(const MessageFields &m, int i, const QString &boundary, const BodyForm &form);

// After the last attachment: the closing delimiter of a multipart message, else nothing.
QByteArray MessageClosing(const MessageFields &m, const QString &boundary);

// A boundary of the usual form whose variable part comes from random (64 bits), drawn again
// while it occurs in anything sent inside the multipart body: the body text and the file
// names. Base64 parts cannot hold it ("_" is not in their alphabet).
QString ChooseBoundary(QRandomGenerator &random, const WireBody &body, const MessageFields &m);

} // namespace larkpost
