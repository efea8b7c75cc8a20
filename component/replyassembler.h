#pragma once
// Turns the byte stream of an SMTP or POP3 server into whole replies. A reply is complete at
// its last line: a line ended by LF (CR LF or bare LF) whose code is not followed by "-".
// A POP3 reply ("+OK", "-ERR") is one line. Replies are capped so a hostile server cannot
// grow memory without bound.

#include <QByteArray>
#include <QList>

namespace larkpost {

class ReplyAssembler {
public:
    static constexpr qsizetype MaxReplyBytes = 64 * 1024;

    // Appends bytes and returns every reply they complete, in order, each with its own
    // line ends. After an overflow the partial reply is dropped and overflowed() is true.
    QList<QByteArray> feed(const QByteArray &bytes);

    bool overflowed() const { return m_overflowed; }
    bool hasPartial() const { return !m_buffer.isEmpty(); }
    void reset();

private:
    QByteArray m_buffer;       // the reply being assembled
    qsizetype m_lineStart = 0; // start of its current line
    qsizetype m_scanned = 0;   // bytes already searched for a line end
    bool m_overflowed = false;
};

// True when the line (without its line end) continues a multi-line reply: "ddd-".
bool IsContinuationLine(const char *line, qsizetype length);

} // namespace larkpost
