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

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The code of one SMTP reply line: three digits followed by a blank, "-" or the line end
// (RFC 5321 4.2), else -1. last: whether it was not a continuation ("ddd-").
int LineCode(const char *line, qsizetype length, bool *last)
{
    if (length < 3 || line[0] < '1' || line[0] > '5' || !IsDigit(line[1]) || !IsDigit(line[2]))
        return -1;
    const char sep = length == 3 ? '\n' : line[3];
    if (sep != ' ' && sep != '-' && sep != '\r' && sep != '\n')
        return -1;
    *last = sep != '-';
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

} // namespace

Reply MakeReply(const QByteArray &raw)
{
    Reply r;
    r.raw = raw;
    const auto startsWith = [&raw](const char *prefix) {
        return raw.size() >= 3 && qstrnicmp(raw.constData(), prefix, 3) == 0;
    };
    r.pop3Ok = startsWith("+OK");
    r.pop3Err = startsWith("-ER");
    // Every line must carry the same code and only the last may end the reply: a reply whose
    // lines disagree ("250-ok" then "554 rejected") has no code at all, so nothing accepts it.
    int code = -1;
    qsizetype start = 0;
    while (start < raw.size()) {
        qsizetype end = raw.indexOf('\n', start);
        if (end < 0)
            end = raw.size();
        bool last = false;
        const int lineCode = LineCode(raw.constData() + start, end - start, &last);
        const bool final = end + 1 >= raw.size();
        if (lineCode < 0 || (code >= 0 && lineCode != code) || last != final)
            return r;
        code = lineCode;
        start = end + 1;
    }
    r.code = code;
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
