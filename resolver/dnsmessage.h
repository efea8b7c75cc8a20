#pragma once
// DNS wire format for the MX lookup: the question we send and the parts of a reply we read.
// Pure functions over bytes; a reply is untrusted, so every read is bounds-checked and a
// fault comes back as a value, never as a read outside the buffer.

#include <QByteArray>
#include <QList>
#include <QString>

namespace larkpost::dns {

inline constexpr quint16 TypeMX = 15;
inline constexpr quint16 ClassIN = 1;
inline constexpr int HeaderSize = 12;
// Header flags, RFC 1035 4.1.1
inline constexpr quint16 FlagResponse = 0x8000;
inline constexpr quint16 OpcodeMask = 0x7800;
inline constexpr quint16 FlagTruncated = 0x0200;
inline constexpr quint16 RcodeMask = 0x000F;
inline constexpr quint16 RcodeNameError = 3;
// RFC 1035 2.3.4
inline constexpr int MaxLabelLength = 63;
inline constexpr int MaxNameLength = 255;
// A host name as text: the wire limit less the first length byte and the root byte.
inline constexpr int MaxHostNameLength = 253;
// A name may chain through this many compression pointers; more means a loop.
inline constexpr int MaxPointerJumps = 16;

// Outcome of reading a reply: ok, or why it could not be read.
struct ReadStatus {
    bool ok = true;
    QString error;

    static ReadStatus failure(const QString &why) { return {false, why}; }
};

struct Header {
    quint16 id = 0;
    quint16 flags = 0;
    quint16 questionCount = 0;
    quint16 answerCount = 0;
    quint16 authorityCount = 0;
    quint16 additionalCount = 0;
};

// Label form of a name: one length byte and the label's bytes per label, no terminating
// zero. Lengths are written as given (an empty label gives a zero byte); BuildMXQuery is
// the place that refuses names a server could not read.
QByteArray EncodeDnsName(const QByteArray &name);

// Whether name can stand in a question: labels of 1 to 63 bytes, at most 255 bytes in label
// form. One trailing "." (the root) is allowed.
bool IsEncodableDnsName(const QByteArray &name);

// The MX question for domain with the given ID and recursion desired; empty when the name
// is not encodable.
QByteArray BuildMXQuery(quint16 id, const QByteArray &domain);

// The fixed 12-byte header at the start of a message.
ReadStatus ReadHeader(const QByteArray &message, Header &header);

// Appends the (possibly compressed) name at position to name, labels joined by ".", each
// byte one character, and moves position past the name as it stands at position.
ReadStatus ReadDnsName(const QByteArray &message, qsizetype &position, QString &name);
// The same walk, giving the labels as they stand on the wire (a label may hold a "." byte).
ReadStatus ReadDnsLabels(const QByteArray &message, qsizetype &position, QList<QByteArray> &labels);

// Whether labels spell a host name that may go on to SMTP and into headers: letters, digits
// and inner hyphens only (RFC 1123 2.1), each label 1 to 63 bytes, at most 253 as text.
bool IsHostName(const QList<QByteArray> &labels);

struct MXResult {
    ReadStatus status;
    QString host;             // lowest preference seen, "" when none
    quint16 preference = 0;   // valid when host is not empty
    int refusedAnswer = 0;    // first answer whose exchange is not a host name (from 1), 0 none
};

// Walks one question starting at position and then answerCount answer records, keeping the
// exchange with the lowest preference (unsigned; the first among equals). Records of other
// types are stepped over, so is an exchange that is not a host name (counted in
// refusedAnswer) and the empty one of a null MX. Any fault yields an error and no host.
MXResult ParseMXAnswers(const QByteArray &message, qsizetype position, int answerCount);

// A whole reply judged as the answer to our MX question for domain under id.
struct MXReply {
    ReadStatus status;        // error: a text fit for a status line; the reply is not used
    bool truncated = false;   // TC: did not fit, nothing else was read; ask again over TCP
    quint16 answerCount = 0;
    QString host;             // "" when no usable exchange was found
};

// Checks, in this order: a header; the ID; the response flag and a standard query opcode; one
// question that is ours (name compared without regard to ASCII case, type MX, class IN) -
// a reply that is truncated or carries an error code may leave the question out; then TC,
// then the reply code, then the answers. An answer without a usable exchange because every
// one was refused is an error that says so.
MXReply ReadMXReply(const QByteArray &message, quint16 id, const QByteArray &domain);

} // namespace larkpost::dns
