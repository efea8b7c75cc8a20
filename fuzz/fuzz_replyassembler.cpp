// The reply assembler against any byte stream, cut into arrivals of any size.
//
// Input: a sequence of steps. A step byte below 0xF0 is followed by up to (byte & 0x7F) + 1
// bytes that arrive together; a step byte from 0xF0 up repeats the next byte
// (byte - 0xEF) x 4 KiB times, so a short input can still flood the assembler (up to
// 96 KiB of floods per input, past the cap but short to run).
//
// Invariants: every reply is complete (its last line is ended and is not a "ddd-"
// continuation, every earlier line is one), no reply is over the cap, the replies handed
// out are exactly the front of the stream, and what is held back stays under the cap.

#include "smtp/replyassembler.h"
#include "fuzzcheck.h"

#include <algorithm>
#include <cstdint>

using larkpost::ReplyAssembler;
using larkpost::fuzz::visible;

namespace {

void checkReply(const QByteArray &reply)
{
    FUZZ_CHECK(!reply.isEmpty() && reply.endsWith('\n'), visible(reply.left(200)));
    FUZZ_CHECK(reply.size() <= ReplyAssembler::MaxReplyBytes, QString::number(reply.size()));
    qsizetype start = 0;
    for (;;) {
        const qsizetype nl = reply.indexOf('\n', start);
        const bool last = nl + 1 == reply.size();
        const bool continued = larkpost::IsContinuationLine(reply.constData() + start, nl + 1 - start);
        FUZZ_CHECK(continued != last, visible(reply.left(200)));
        if (last)
            break;
        start = nl + 1;
    }
}

// No line ended in the held-back bytes completes a reply.
void checkHeldBack(const QByteArray &rest)
{
    qsizetype start = 0;
    for (qsizetype nl; (nl = rest.indexOf('\n', start)) >= 0; start = nl + 1)
        FUZZ_CHECK(larkpost::IsContinuationLine(rest.constData() + start, nl + 1 - start),
                   visible(rest.left(200)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ReplyAssembler assembler;
    QByteArray stream;   // fed since the last reset
    QByteArray handed;   // replies returned since the last reset
    size_t i = 0;
    qsizetype flooded = 0;
    while (i < size) {
        const unsigned step = data[i++];
        QByteArray arrival;
        if (step >= 0xF0) {
            const qsizetype n = qsizetype(step - 0xEF) * 4096;
            if (i >= size || flooded + n > 96 * 1024)
                break;
            flooded += n;
            arrival = QByteArray(n, char(data[i++]));
        } else {
            const size_t n = std::min<size_t>((step & 0x7F) + 1, size - i);
            arrival = QByteArray(reinterpret_cast<const char *>(data + i), qsizetype(n));
            i += n;
        }
        stream += arrival;
        const QList<QByteArray> replies = assembler.feed(arrival);
        for (const QByteArray &r : replies) {
            checkReply(r);
            handed += r;
        }
        FUZZ_CHECK(stream.startsWith(handed), QString());
        if (assembler.overflowed()) {
            // What a session does: give up on this stream and start clean.
            FUZZ_CHECK(!assembler.hasPartial(), QString());
            assembler.reset();
            stream.clear();
            handed.clear();
            continue;
        }
        const QByteArray rest = stream.mid(handed.size());
        FUZZ_CHECK(rest.size() <= ReplyAssembler::MaxReplyBytes, QString::number(rest.size()));
        FUZZ_CHECK(assembler.hasPartial() == !rest.isEmpty(), QString());
        checkHeldBack(rest);
    }
    return 0;
}
