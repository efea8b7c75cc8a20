#pragma once
// DNS wire format for the MX lookup: the question we send and the parts of a reply we read.
// Pure functions over bytes; a reply is untrusted, so every read is bounds-checked and a
// fault comes back as a value, never as a read outside the buffer.

#include <QByteArray>
#include <QString>

namespace larkpost::dns {

inline constexpr quint16 TypeMX = 15;
inline constexpr quint16 ClassIN = 1;
inline constexpr int HeaderSize = 12;
// RFC 1035 2.3.4
inline constexpr int MaxLabelLength = 63;
inline constexpr int MaxNameLength = 255;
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

struct MXResult {
    ReadStatus status;
    QString host;             // lowest preference seen, "" when none
    quint16 preference = 0;   // valid when host is not empty
};

// Walks one question starting at position and then answerCount answer records, keeping the
// exchange with the lowest preference (unsigned; the first among equals). Records of other
// types are stepped over. Any fault yields an error and no host.
MXResult ParseMXAnswers(const QByteArray &message, qsizetype position, int answerCount);

} // namespace larkpost::dns
