/*
 * Splits a server's byte stream into complete replies. feed appends bytes to one buffer and scans
 * only the bytes not yet searched for LF. It passes over continuation lines using
 * IsContinuationLine and cuts off each reply after its final line. A buffer that grows past
 * MaxReplyBytes is dropped and flagged until reset() is called.
 */
#include "component/replyassembler.h"

#include <cstring>

namespace larkpost {

bool IsContinuationLine(const char *line, qsizetype length)
{
    // A line starting with '+' or '-' is a POP3 reply, which never continues. A line shorter than
    // four bytes cannot hold "ddd-".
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
        // The search starts at m_scanned, so bytes already searched in an earlier feed are not
        // searched again.
        const void *nl = std::memchr(base + m_scanned, '\n', size_t(m_buffer.size() - m_scanned));
        if (!nl) {
            m_scanned = m_buffer.size();
            break;
        }
        const qsizetype end = static_cast<const char *>(nl) - base + 1;
        if (IsContinuationLine(base + m_lineStart, end - m_lineStart)) {
            m_lineStart = end;
            m_scanned = end;
            // Leaves the loop at the cap. The buffer then holds at least end bytes, so the size
            // check after the loop sets the overflow.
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

void ReplyAssembler::reset()
{
    m_buffer.clear();
    m_lineStart = m_scanned = 0;
    m_overflowed = false;
}

} // namespace larkpost
