#include "smtp/replyassembler.h"

#include <cstring>

namespace larkpost {

bool IsContinuationLine(const char *line, qsizetype length)
{
    if (length < 4 || line[0] == '+' || line[0] == '-')
        return false;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9')
            return false;
    return line[3] == '-';
}

QList<QByteArray> ReplyAssembler::feed(const QByteArray &bytes)
{
    QList<QByteArray> replies;
    m_buffer.append(bytes);
    while (m_scanned < m_buffer.size()) {
        const char *base = m_buffer.constData();
        const void *nl = std::memchr(base + m_scanned, '\n', size_t(m_buffer.size() - m_scanned));
        if (!nl) {
            m_scanned = m_buffer.size();
            break;
        }
        const qsizetype end = static_cast<const char *>(nl) - base + 1;
        if (IsContinuationLine(base + m_lineStart, end - m_lineStart)) {
            m_lineStart = end;
            m_scanned = end;
            if (end > MaxReplyBytes)
                break;
            continue;
        }
        // A last line that arrived whole in one read can still be over the cap.
        if (end > MaxReplyBytes)
            break;
        replies.append(m_buffer.left(end));
        m_buffer.remove(0, end);
        m_lineStart = 0;
        m_scanned = 0;
    }
    if (m_buffer.size() > MaxReplyBytes) {
        m_overflowed = true;
        m_buffer.clear();
        m_buffer.squeeze();
        m_lineStart = m_scanned = 0;
    }
    return replies;
}

QList<Reply> ReplyAssembler::takeReplies(const QByteArray &bytes)
{
    QList<Reply> out;
    const QList<QByteArray> raw = feed(bytes);
    out.reserve(raw.size());
    for (const QByteArray &r : raw)
        out.append(MakeReply(r));
    return out;
}

Reply MakeReply(const QByteArray &raw)
{
    Reply r;
    r.raw = raw;
    const auto startsWith = [&raw](const char *prefix) {
        return raw.size() >= 3 && qstrnicmp(raw.constData(), prefix, 3) == 0;
    };
    r.pop3Ok = startsWith("+OK");
    r.pop3Err = startsWith("-ER");
    if (raw.size() >= 3 && raw[0] >= '1' && raw[0] <= '5' && raw[1] >= '0' && raw[1] <= '9' && raw[2] >= '0'
        && raw[2] <= '9' && (raw.size() == 3 || raw[3] == ' ' || raw[3] == '-' || raw[3] == '\r' || raw[3] == '\n'))
        r.code = (raw[0] - '0') * 100 + (raw[1] - '0') * 10 + (raw[2] - '0');
    return r;
}

QList<QByteArray> Reply::lines() const
{
    QList<QByteArray> out;
    qsizetype start = 0;
    while (start < raw.size()) {
        qsizetype end = raw.indexOf('\n', start);
        if (end < 0)
            end = raw.size();
        qsizetype stop = end;
        if (stop > start && raw.at(stop - 1) == '\r')
            --stop;
        out.append(stop - start > 4 ? raw.mid(start + 4, stop - start - 4) : QByteArray());
        start = end + 1;
    }
    return out;
}

void ReplyAssembler::reset()
{
    m_buffer.clear();
    m_lineStart = m_scanned = 0;
    m_overflowed = false;
}

} // namespace larkpost
