/*
 * Builds the MX question and judges a reply against it. ReadMXReply checks the header through
 * ReadHeader, the echoed question through checkQuestion and the answers through ParseMXAnswers.
 * All of these walk the bytes with a Cursor, and names go through ReadDnsLabels, which follows
 * compression pointers. Faults travel up as ReadStatus values, and ReadMXReply turns them into
 * status-line text. Broken bytes get the "Malformed DNS reply" prefix; a server error code does
 * not.
 */
#include "resolver/dnsmessage.h"

#include <QList>

namespace larkpost::dns {

namespace {

// Reads big-endian fields from a message, refusing any read past its end.
class Cursor {
public:
    // The cursor keeps a pointer to message, so the message must outlive it.
    Cursor(const QByteArray &message, qsizetype position) : m_msg(&message), m_pos(position) {}

    qsizetype position() const { return m_pos; }
    // Comparing size minus position with n means a large n cannot overflow a sum; a negative
    // position or count reads as not available.
    bool has(qsizetype n) const { return m_pos >= 0 && n >= 0 && m_msg->size() - m_pos >= n; }

    bool u8(quint8 &v)
    {
        // On failure the position is left where it was, in this read and the others.
        if (!has(1))
            return false;
        v = static_cast<quint8>(m_msg->at(m_pos++));
        return true;
    }
    bool u16(quint16 &v)
    {
        if (!has(2))
            return false;
        // Big-endian: the bytes 0x01 0x02 give 258.
        v = static_cast<quint16>((byteAt(m_pos) << 8) | byteAt(m_pos + 1));
        m_pos += 2;
        return true;
    }
    bool skip(qsizetype n)
    {
        if (!has(n))
            return false;
        m_pos += n;
        return true;
    }

private:
    unsigned byteAt(qsizetype i) const { return static_cast<unsigned char>(m_msg->at(i)); }

    const QByteArray *m_msg;
    qsizetype m_pos;
};

void appendU16(QByteArray &out, quint16 v)
{
    out.append(static_cast<char>(v >> 8));
    out.append(static_cast<char>(v & 0xFF));
}

QString truncatedAt(const char *what) { return QStringLiteral("%1 runs past the end of the reply").arg(QLatin1String(what)); }

} // namespace

QByteArray EncodeDnsName(const QByteArray &name)
{
    QByteArray out;
    out.reserve(name.size() + 1);
    // "mx.example" gives 2 'm' 'x' 7 'example'; the root zero byte is the caller's to add.
    for (const QByteArray &label : name.split('.')) {
        out.append(static_cast<char>(label.size() & 0xFF));
        out.append(label);
    }
    return out;
}

bool IsEncodableDnsName(const QByteArray &name)
{
    QByteArray n = name;
    if (n.endsWith('.'))
        n.chop(1);
    if (n.isEmpty())
        return false;
    // Once the trailing dot is gone, label form takes one byte more than the text ("a.bc", 4
    // bytes, becomes 1 a 2 b c, 5 bytes), and the root adds one more; hence the size + 2 test
    // below.
    const QList<QByteArray> labels = n.split('.');
    for (const QByteArray &label : labels)
        if (label.isEmpty() || label.size() > MaxLabelLength)
            return false;
    // label form plus the root byte
    return n.size() + 2 <= MaxNameLength;
}

QByteArray BuildMXQuery(quint16 id, const QByteArray &domain)
{
    if (!IsEncodableDnsName(domain))
        return QByteArray();
    // The dot is chopped here too, so the encoded name ends with the root byte written below and
    // not with an empty label.
    QByteArray name = domain;
    if (name.endsWith('.'))
        name.chop(1);

    QByteArray out;
    appendU16(out, id);
    // 0x01 in the high flags byte is the RD bit (0x0100); the opcode and every other bit stay
    // zero.
    out.append(char(0x01)); // standard query, recursion desired
    out.append(char(0x00));
    appendU16(out, 1);      // QDCOUNT
    appendU16(out, 0);      // ANCOUNT
    appendU16(out, 0);      // NSCOUNT
    appendU16(out, 0);      // ARCOUNT
    // For "mx.example" this gives 12 header bytes, 12 name bytes with the root, then 4 for type
    // and class: 28 in all.
    out.append(EncodeDnsName(name));
    out.append(char(0));    // root
    appendU16(out, TypeMX);
    appendU16(out, ClassIN);
    return out;
}

ReadStatus ReadHeader(const QByteArray &message, Header &header)
{
    Cursor c(message, 0);
    // Reads six 16-bit fields in wire order, the 12 bytes of HeaderSize.
    if (!(c.u16(header.id) && c.u16(header.flags) && c.u16(header.questionCount)
          && c.u16(header.answerCount) && c.u16(header.authorityCount)
          && c.u16(header.additionalCount)))
        return ReadStatus::failure(QStringLiteral("reply shorter than a DNS header"));
    return {};
}

ReadStatus ReadDnsLabels(const QByteArray &message, qsizetype &position, QList<QByteArray> &labels)
{
    Cursor c(message, position);
    qsizetype resumeAt = -1; // where the caller continues once the first pointer was taken
    int jumps = 0;
    int wireLength = 1;      // the root byte
    // Labels collect here and reach the caller's list only on success, so a failure leaves both
    // labels and position as they were.
    QList<QByteArray> read;

    for (;;) {
        quint8 len = 0;
        if (!c.u8(len))
            return ReadStatus::failure(truncatedAt("name"));
        if (len == 0)
            break;
        // RFC 1035 4.1.4: two top bits set start a pointer with a 14-bit offset.
        if ((len & 0xC0) == 0xC0) {
            quint8 low = 0;
            if (!c.u8(low))
                return ReadStatus::failure(truncatedAt("compression pointer"));
            // The count rises before the target is checked, so a chain of more than 16 pointers
            // fails even when every target is in range.
            if (++jumps > MaxPointerJumps)
                return ReadStatus::failure(QStringLiteral("compression pointers loop"));
            // The offset is the low six bits of the first byte plus the next byte: 0xC0 0x0C
            // points at offset 12, the name just after the header.
            const qsizetype target = ((len & 0x3F) << 8) | low;
            if (target >= message.size())
                return ReadStatus::failure(QStringLiteral("compression pointer outside the reply"));
            // Only the first pointer sets this. In the record, the name ends two bytes after that
            // pointer's first byte, however long the chain.
            if (resumeAt < 0)
                resumeAt = c.position();
            c = Cursor(message, target);
            continue;
        }
        // 0x40 and 0x80 are the extended and reserved label types, which no MX reply uses.
        if (len & 0xC0)
            return ReadStatus::failure(QStringLiteral("unsupported label type"));
        // "mx.example" counts 1 + 3 + 8 = 12 bytes.
        wireLength += len + 1;
        if (wireLength > MaxNameLength)
            return ReadStatus::failure(QStringLiteral("name longer than 255 bytes"));
        const qsizetype start = c.position();
        if (!c.skip(len))
            return ReadStatus::failure(truncatedAt("label"));
        // Bytes go in unchanged, so a label may hold dots or control bytes; IsHostName screens
        // them.
        read.append(message.mid(start, len));
    }

    position = resumeAt >= 0 ? resumeAt : c.position();
    labels += read;
    return {};
}

ReadStatus ReadDnsName(const QByteArray &message, qsizetype &position, QString &name)
{
    QList<QByteArray> labels;
    const ReadStatus status = ReadDnsLabels(message, position, labels);
    // Appends to what name already held; nothing is added on failure.
    if (status.ok)
        name += QString::fromLatin1(labels.join('.'));
    return status;
}

bool IsHostName(const QList<QByteArray> &labels)
{
    if (labels.isEmpty())
        return false;
    // Starting at -1 cancels the dot counted after the last label: "mx.example" gives -1 + 3 + 8 =
    // 10 characters.
    qsizetype textLength = -1; // no dot before the first label
    for (const QByteArray &label : labels) {
        if (label.isEmpty() || label.size() > MaxLabelLength || label.front() == '-' || label.back() == '-')
            return false;
        for (const char ch : label) {
            const bool ldh = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
            if (!ldh)
                return false;
        }
        textLength += label.size() + 1;
    }
    return textLength <= MaxHostNameLength;
}

MXResult ParseMXAnswers(const QByteArray &message, qsizetype position, int answerCount)
{
    MXResult result;
    // The lambda clears every field, so a fault met after a best host was found still returns no
    // host.
    const auto fail = [&result](const QString &why) {
        result.status = ReadStatus::failure(why);
        result.host.clear();
        result.preference = 0;
        result.refusedAnswer = 0;
        return result;
    };

    QString scratch;
    // The question name is read only to step over it; checkQuestion judges its content.
    ReadStatus st = ReadDnsName(message, position, scratch);
    if (!st.ok)
        return fail(QStringLiteral("question: ") + st.error);
    Cursor c(message, position);
    if (!c.skip(4)) // QTYPE, QCLASS
        return fail(truncatedAt("question"));

    bool haveBest = false;
    for (int i = 0; i < answerCount; ++i) {
        // ReadDnsName moves a separate position and a new Cursor resumes there, because the name
        // may jump through pointers the cursor must not follow.
        qsizetype pos = c.position();
        QString owner;
        st = ReadDnsName(message, pos, owner);
        if (!st.ok)
            return fail(QStringLiteral("answer %1: ").arg(i + 1) + st.error);
        c = Cursor(message, pos);
        // The TTL is read in two halves only to step over it.
        quint16 type = 0, klass = 0, ttlHigh = 0, ttlLow = 0, rdLength = 0;
        if (!(c.u16(type) && c.u16(klass) && c.u16(ttlHigh) && c.u16(ttlLow) && c.u16(rdLength)))
            return fail(QStringLiteral("answer %1: ").arg(i + 1) + truncatedAt("record"));
        const qsizetype rdStart = c.position();
        if (!c.skip(rdLength))
            return fail(QStringLiteral("answer %1: ").arg(i + 1) + truncatedAt("record data"));
        // rdEnd bounds the exchange name read below, which must end inside its own record even
        // when its pointers lead elsewhere.
        const qsizetype rdEnd = c.position();
        if (type != TypeMX)
            continue; // e.g. the CNAME a server puts before the MX records of an alias

        Cursor rd(message, rdStart);
        quint16 preference = 0;
        // At least three bytes are needed: two for the preference and one for the shortest name,
        // the root alone.
        if (rdLength < 3 || !rd.u16(preference))
            return fail(QStringLiteral("answer %1: MX record too short").arg(i + 1));
        qsizetype namePos = rd.position();
        QList<QByteArray> exchange;
        st = ReadDnsLabels(message, namePos, exchange);
        if (!st.ok)
            return fail(QStringLiteral("answer %1: exchange ").arg(i + 1) + st.error);
        // namePos marks where the name ends in the record itself, so a compressed name ends at its
        // pointer.
        if (namePos > rdEnd)
            return fail(QStringLiteral("answer %1: exchange name overruns its record").arg(i + 1));
        if (exchange.isEmpty())
            continue; // RFC 7505 null MX: the domain takes no mail
        // The name becomes the SMTP host and the Message-ID host: bytes that are no host
        // name (control bytes, blanks, a "." inside a label) must not get that far.
        if (!IsHostName(exchange)) {
            if (result.refusedAnswer == 0)
                result.refusedAnswer = i + 1;
            continue;
        }
        // Strict < keeps the first of equal preferences; preferences 20 then 10 end with the host
        // whose preference is 10.
        if (!haveBest || preference < result.preference) {
            haveBest = true;
            result.host = QString::fromLatin1(exchange.join('.'));
            result.preference = preference;
        }
    }
    return result;
}

namespace {

QString malformed(const QString &why) { return QStringLiteral("Malformed DNS reply: ") + why; }

bool sameLabel(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // RFC 4343: names compare without regard to ASCII case, and only ASCII case.
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    for (qsizetype i = 0; i < a.size(); ++i)
        if (lower(a.at(i)) != lower(b.at(i)))
            return false;
    return true;
}

// The one question of a reply must be the one we asked, or the answers are for another.
ReadStatus checkQuestion(const QByteArray &message, const QByteArray &domain)
{
    // The question follows the 12-byte header directly.
    qsizetype position = HeaderSize;
    QList<QByteArray> labels;
    const ReadStatus st = ReadDnsLabels(message, position, labels);
    if (!st.ok)
        return ReadStatus::failure(QStringLiteral("question: ") + st.error);
    QByteArray asked = domain;
    if (asked.endsWith('.'))
        asked.chop(1);
    const QList<QByteArray> ours = asked.split('.');
    // "Example.COM." matches an asked "example.com": the dot is chopped and each of the two labels
    // compares without regard to case.
    bool same = labels.size() == ours.size();
    for (qsizetype i = 0; same && i < labels.size(); ++i)
        same = sameLabel(labels.at(i), ours.at(i));
    if (!same)
        return ReadStatus::failure(QStringLiteral("the question is for another name"));
    Cursor c(message, position);
    quint16 type = 0, klass = 0;
    if (!(c.u16(type) && c.u16(klass)))
        return ReadStatus::failure(truncatedAt("question"));
    if (type != TypeMX || klass != ClassIN)
        return ReadStatus::failure(QStringLiteral("the question is not for MX records of class IN"));
    return {};
}

// Codes 1 to 5 get words; any other shows its number.
QString rcodeText(quint16 rcode)
{
    switch (rcode) {
    case 1: return QStringLiteral("format error");
    case 2: return QStringLiteral("server failure");
    case RcodeNameError: return QStringLiteral("no such domain");
    case 4: return QStringLiteral("query not implemented");
    case 5: return QStringLiteral("query refused");
    default: return QStringLiteral("reply code %1").arg(rcode);
    }
}

} // namespace

MXReply ReadMXReply(const QByteArray &message, quint16 id, const QByteArray &domain)
{
    MXReply reply;
    // The whole reply is reset, so a failed reply never carries truncated, answerCount or host.
    const auto fail = [&reply](const QString &why) {
        reply = MXReply();
        reply.status = ReadStatus::failure(why);
        return reply;
    };

    Header header;
    ReadStatus st = ReadHeader(message, header);
    if (!st.ok)
        return fail(malformed(st.error));
    if (header.id != id)
        return fail(malformed(QStringLiteral("its ID is not the question's")));
    if (!(header.flags & FlagResponse))
        return fail(malformed(QStringLiteral("not a response")));
    if (header.flags & OpcodeMask)
        return fail(malformed(QStringLiteral("not the answer to a standard query")));

    const bool truncated = (header.flags & FlagTruncated) != 0;
    const quint16 rcode = header.flags & RcodeMask;
    // RFC 1035 4.1.1: a truncated reply or one with an error need not repeat the question.
    if (header.questionCount != 0 || (!truncated && rcode == 0)) {
        // A clean reply must echo exactly one question, and any reply that echoes questions must
        // echo ours. A truncated or error reply with zero questions skips the check.
        if (header.questionCount != 1)
            return fail(malformed(QStringLiteral("%1 questions where one was asked").arg(header.questionCount)));
        st = checkQuestion(message, domain);
        if (!st.ok)
            return fail(malformed(st.error));
    }
    // TC is tested before the reply code, so a truncated reply comes back ok with truncated set
    // even when it carries an error code.
    if (truncated) {
        reply.truncated = true;
        return reply;
    }
    if (rcode != 0)
        return fail(QStringLiteral("DNS server answered: ") + rcodeText(rcode));

    reply.answerCount = header.answerCount;
    // No answers means an ok reply with an empty host.
    if (header.answerCount == 0)
        return reply;
    // Parsing restarts at the header's end and steps over the question again.
    const MXResult found = ParseMXAnswers(message, HeaderSize, header.answerCount);
    if (!found.status.ok)
        return fail(malformed(found.status.error));
    // This fails only when no usable exchange remains. Answers holding just null MX or other
    // record types give an ok reply with an empty host.
    if (found.host.isEmpty() && found.refusedAnswer > 0)
        return fail(QStringLiteral("Mail exchanger in answer %1 is not a host name; not used").arg(found.refusedAnswer));
    reply.host = found.host;
    return reply;
}

} // namespace larkpost::dns
