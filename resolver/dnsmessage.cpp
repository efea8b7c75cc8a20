#include "resolver/dnsmessage.h"

#include <QList>

namespace larkpost::dns {

namespace {

// Reads big-endian fields from a message, refusing any read past its end.
class Cursor {
public:
    Cursor(const QByteArray &message, qsizetype position) : m_msg(&message), m_pos(position) {}

    qsizetype position() const { return m_pos; }
    bool has(qsizetype n) const { return m_pos >= 0 && n >= 0 && m_msg->size() - m_pos >= n; }

    bool u8(quint8 &v)
    {
        if (!has(1))
            return false;
        v = static_cast<quint8>(m_msg->at(m_pos++));
        return true;
    }
    bool u16(quint16 &v)
    {
        if (!has(2))
            return false;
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
    QByteArray name = domain;
    if (name.endsWith('.'))
        name.chop(1);

    QByteArray out;
    appendU16(out, id);
    out.append(char(0x01)); // standard query, recursion desired
    out.append(char(0x00));
    appendU16(out, 1);      // QDCOUNT
    appendU16(out, 0);      // ANCOUNT
    appendU16(out, 0);      // NSCOUNT
    appendU16(out, 0);      // ARCOUNT
    out.append(EncodeDnsName(name));
    out.append(char(0));    // root
    appendU16(out, TypeMX);
    appendU16(out, ClassIN);
    return out;
}

ReadStatus ReadHeader(const QByteArray &message, Header &header)
{
    Cursor c(message, 0);
    if (!(c.u16(header.id) && c.u16(header.flags) && c.u16(header.questionCount)
          && c.u16(header.answerCount) && c.u16(header.authorityCount)
          && c.u16(header.additionalCount)))
        return ReadStatus::failure(QStringLiteral("reply shorter than a DNS header"));
    return {};
}

ReadStatus ReadDnsName(const QByteArray &message, qsizetype &position, QString &name)
{
    Cursor c(message, position);
    qsizetype resumeAt = -1; // where the caller continues once the first pointer was taken
    int jumps = 0;
    int wireLength = 1;      // the root byte
    QString read;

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
            if (++jumps > MaxPointerJumps)
                return ReadStatus::failure(QStringLiteral("compression pointers loop"));
            const qsizetype target = ((len & 0x3F) << 8) | low;
            if (target >= message.size())
                return ReadStatus::failure(QStringLiteral("compression pointer outside the reply"));
            if (resumeAt < 0)
                resumeAt = c.position();
            c = Cursor(message, target);
            continue;
        }
        // 0x40 and 0x80 are the extended and reserved label types, which no MX reply uses.
        if (len & 0xC0)
            return ReadStatus::failure(QStringLiteral("unsupported label type"));
        wireLength += len + 1;
        if (wireLength > MaxNameLength)
            return ReadStatus::failure(QStringLiteral("name longer than 255 bytes"));
        const qsizetype start = c.position();
        if (!c.skip(len))
            return ReadStatus::failure(truncatedAt("label"));
        read += QString::fromLatin1(message.constData() + start, len);
        // A following label or pointer continues the name.
        if (c.has(1) && message.at(c.position()) != 0)
            read += QLatin1Char('.');
    }

    position = resumeAt >= 0 ? resumeAt : c.position();
    name += read;
    return {};
}

MXResult ParseMXAnswers(const QByteArray &message, qsizetype position, int answerCount)
{
    MXResult result;
    const auto fail = [&result](const QString &why) {
        result.status = ReadStatus::failure(why);
        result.host.clear();
        result.preference = 0;
        return result;
    };

    QString scratch;
    ReadStatus st = ReadDnsName(message, position, scratch);
    if (!st.ok)
        return fail(QStringLiteral("question: ") + st.error);
    Cursor c(message, position);
    if (!c.skip(4)) // QTYPE, QCLASS
        return fail(truncatedAt("question"));

    bool haveBest = false;
    for (int i = 0; i < answerCount; ++i) {
        qsizetype pos = c.position();
        QString owner;
        st = ReadDnsName(message, pos, owner);
        if (!st.ok)
            return fail(QStringLiteral("answer %1: ").arg(i + 1) + st.error);
        c = Cursor(message, pos);
        quint16 type = 0, klass = 0, ttlHigh = 0, ttlLow = 0, rdLength = 0;
        if (!(c.u16(type) && c.u16(klass) && c.u16(ttlHigh) && c.u16(ttlLow) && c.u16(rdLength)))
            return fail(QStringLiteral("answer %1: ").arg(i + 1) + truncatedAt("record"));
        const qsizetype rdStart = c.position();
        if (!c.skip(rdLength))
            return fail(QStringLiteral("answer %1: ").arg(i + 1) + truncatedAt("record data"));
        const qsizetype rdEnd = c.position();
        if (type != TypeMX)
            continue; // e.g. the CNAME a server puts before the MX records of an alias

        Cursor rd(message, rdStart);
        quint16 preference = 0;
        if (rdLength < 3 || !rd.u16(preference))
            return fail(QStringLiteral("answer %1: MX record too short").arg(i + 1));
        qsizetype namePos = rd.position();
        QString exchange;
        st = ReadDnsName(message, namePos, exchange);
        if (!st.ok)
            return fail(QStringLiteral("answer %1: exchange ").arg(i + 1) + st.error);
        if (namePos > rdEnd)
            return fail(QStringLiteral("answer %1: exchange name overruns its record").arg(i + 1));
        if (exchange.trimmed().isEmpty())
            continue;
        if (!haveBest || preference < result.preference) {
            haveBest = true;
            result.host = exchange;
            result.preference = preference;
        }
    }
    return result;
}

} // namespace larkpost::dns
