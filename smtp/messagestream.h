#pragma once
// The message between DATA and "." as a sequence of pieces, produced on demand so that an
// attachment of any size streams with flat memory: the header block and body, then per
// attachment its part header, its file in encoded chunks and its end, then the closing that
// rides with the final ".". Pure apart from reading the attachment files.

#include "smtp/request.h"

#include "mime/messagewriter.h"
#include "platform/filesource.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>

#include <memory>

namespace larkpost {

struct StreamPiece {
    QByteArray bytes;
    QString status;          // said before the bytes go out ("Sending Attachment, a.pdf...")
    bool partEnd = false;    // an attachment ended: the sender lets the socket drain
    bool done = false;       // nothing more: closing() rides with the "."
    QString error;           // an attachment could not be read; the message is broken off
};

// The fixed header lines of the last message a session wrote: the next one with the same
// fields, boundary and body form reuses them, so a run of sends writes From, To and Subject
// once.
class HeaderLinesCache {
public:
    const HeaderLines &lines(const MessageFields &m, const QString &boundary, const BodyForm &form);

private:
    bool m_valid = false;
    MessageFields m_fields;   // without body and attachments
    QString m_boundary;
    BodyForm m_form;
    HeaderLines m_lines;
};

class MessageStream {
public:
    // idDomain: the right side of the Message-ID. headerCache: null, or the session's own.
    MessageStream(const MessageJob &job, bool eightBitMime, const QString &idDomain, QRandomGenerator &random,
                  HeaderLinesCache *headerCache = nullptr);
    ~MessageStream();
    MessageStream(const MessageStream &) = delete;
    MessageStream &operator=(const MessageStream &) = delete;

    StreamPiece next();
    const QByteArray &closing() const { return m_closing; }

private:
    StreamPiece nextFileChunk();

    enum class Stage { Text, PartHead, FileData, PartEnd, Done };
    const MessageJob &m_job;
    MessageFields m_fields;
    MessageStamp m_stamp;
    BodyForm m_form;
    QByteArray m_text;       // header block and body, until handed out
    QByteArray m_closing;
    Stage m_stage = Stage::Text;
    int m_index = 0;         // the attachment being written
    int m_uuMode = 1;        // 1 UUencode, 2 UUencode inside a quoted-printable text
    std::unique_ptr<FileSource> m_file;
    qint64 m_remaining = 0;
    bool m_sized = false;
    QByteArray m_in;
};

} // namespace larkpost
