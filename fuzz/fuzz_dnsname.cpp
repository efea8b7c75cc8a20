// ReadDnsName on any message from any position, and the question builder's names read back.
//
// Input: two bytes of start position, then the message. The message is also tried as a
// name for BuildMXQuery.
//
// Invariants (ASan watches the reads): a name read is at most 255 characters and moves the
// position forward within the message; a failure leaves position and name as they were;
// reading twice gives the same; a question built from an encodable name reads back as that
// name, and its answer-less parse succeeds with no host.

#include "fuzzcheck.h"
#include "resolver/dnsmessage.h"

#include <cstdint>

using namespace larkpost::dns;
using larkpost::fuzz::visible;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const qsizetype start = (qsizetype(data[0]) << 8) | data[1];
    // An exact copy on the heap, so ASan sees any read past the end.
    const QByteArray message(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    qsizetype position = start;
    QString name = QStringLiteral("kept.");
    const ReadStatus st = ReadDnsName(message, position, name);
    if (st.ok) {
        FUZZ_CHECK(name.startsWith(QLatin1String("kept.")), QString());
        FUZZ_CHECK(name.size() - 5 <= MaxNameLength, QString::number(name.size() - 5));
        FUZZ_CHECK(position > start && position <= message.size(), QString::number(position));
        qsizetype again = start;
        QString second;
        FUZZ_CHECK(ReadDnsName(message, again, second).ok && again == position && second == name.mid(5), QString());
    } else {
        FUZZ_CHECK(!st.error.isEmpty(), QString());
        FUZZ_CHECK(position == start && name == QLatin1String("kept."), QString());
    }

    Header header;
    if (ReadHeader(message, header).ok)
        FUZZ_CHECK(message.size() >= HeaderSize, QString());
    else
        FUZZ_CHECK(message.size() < HeaderSize, QString());

    const quint16 id = quint16(start);
    const QByteArray query = BuildMXQuery(id, message);
    FUZZ_CHECK(query.isEmpty() != IsEncodableDnsName(message), visible(message));
    if (!query.isEmpty()) {
        QByteArray expected = message;
        if (expected.endsWith('.'))
            expected.chop(1);
        qsizetype pos = HeaderSize;
        QString back;
        FUZZ_CHECK(ReadDnsName(query, pos, back).ok, visible(message));
        FUZZ_CHECK(back == QString::fromLatin1(expected), visible(back) + QLatin1String(" vs ") + visible(expected));
        FUZZ_CHECK(pos == query.size() - 4, QString());
        FUZZ_CHECK(ReadHeader(query, header).ok && header.id == id && header.questionCount == 1, QString());
        const MXResult none = ParseMXAnswers(query, HeaderSize, 0);
        FUZZ_CHECK(none.status.ok && none.host.isEmpty(), none.status.error);
    }
    return 0;
}
