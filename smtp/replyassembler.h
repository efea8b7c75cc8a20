#pragma once
// Turns the byte stream of an SMTP or POP3 server into whole replies. A reply is complete at
// its last line: a line ended by LF (CR LF or bare LF) whose code is not followed by "-".
// A POP3 reply ("+OK", "-ERR") is one line. Replies are capped so a hostile server cannot
// grow memory without bound.

#include <QByteArray>
#include <QList>

namespace larkpost {

// One whole reply as a value: its code and its lines.
struct Reply {
    QByteArray raw;      // as received, line ends included
    int code = -1;       // 100..599 for an SMTP reply, else -1
    bool pop3Ok = false; // "+OK" (any case)
    bool pop3Err = false; // "-ER" (any case)

    // The text of each line after its code and separator, without the line end.
    QList<QByteArray> lines() const;
};

Reply MakeReply(const QByteArray &raw);

class ReplyAssembler {
public:
    static constexpr qsizetype MaxReplyBytes = 64 * 1024;

    // Appends bytes and returns every reply they complete, in order, each with its own
    // line ends. After an overflow the partial reply is dropped and overflowed() is true.
    QList<QByteArray> feed(const QByteArray &bytes);
    // The same, as reply values.
    QList<Reply> takeReplies(const QByteArray &bytes);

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
