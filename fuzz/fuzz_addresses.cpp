// Delimited lists and the address, domain and dotted-IPv4 checks on any text.
//
// Input: the first byte picks the delimiter (a byte of the input, or none); four more bytes
// make a dotted address; the rest is the text, as code-page bytes.
//
// Invariants: splitting and joining with a delimiter gives the text back; CleanList leaves
// no tab or CR LF pair at either end of an entry and takes nothing from between other
// characters, so an entry it leaves a CR, LF or tab in is unfit for the envelope; IsValidEmailAddress is exactly "one @ and a valid domain after it"; four
// decimal octets are an address exactly when the first is at most 239; an address is a
// valid domain. An entry fit for the envelope makes a MAIL FROM line of one path and
// nothing else, one octet per character, at most 254 of them; adding a blank, an angle
// bracket or a line break to it makes it unfit.

#include "component/addresslists.h"
#include "text/ansi.h"
#include "fuzzcheck.h"

#include <cstdint>

using namespace larkpost;
using larkpost::fuzz::visible;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const QString text = fromAnsi(reinterpret_cast<const char *>(data + 5), qsizetype(size - 5));
    QString delimiter;
    if (data[0] != 0)
        delimiter = fromAnsi(reinterpret_cast<const char *>(data), 1);

    QStringList list = SplitList(text, delimiter);
    if (text.isEmpty())
        FUZZ_CHECK(list.isEmpty(), QString());
    else if (delimiter.isEmpty())
        FUZZ_CHECK(list == QStringList{text}, QString());
    else if (delimiter.toUpper() == delimiter.toLower())
        FUZZ_CHECK(JoinList(list, delimiter) == text, visible(text.left(200)));
    else
        FUZZ_CHECK(JoinList(list, delimiter).compare(text, Qt::CaseInsensitive) == 0, visible(text.left(200)));

    const QStringList uncleaned = list;
    CleanList(list);
    FUZZ_CHECK(list.size() == uncleaned.size(), QString());
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString &entry = list.at(i);
        FUZZ_CHECK(!entry.startsWith(u'\t') && !entry.endsWith(u'\t'), visible(entry));
        FUZZ_CHECK(!entry.startsWith(QLatin1String("\r\n")) && !entry.endsWith(QLatin1String("\r\n")), visible(entry));
        FUZZ_CHECK(uncleaned.at(i).contains(entry), visible(entry));
        if (entry.contains(u'\r') || entry.contains(u'\n') || entry.contains(u'\t'))
            FUZZ_CHECK(!IsSafeEnvelopeAddress(entry), visible(entry));
    }

    // Each entry as an address, and the text as a whole.
    list.append(text);
    for (const QString &entry : std::as_const(list)) {
        const bool valid = IsValidEmailAddress(entry);
        const bool expected = entry.count(u'@') == 1 && IsValidDomain(entry.mid(entry.indexOf(u'@') + 1));
        FUZZ_CHECK(valid == expected, visible(entry));
        if (IsIPAddress(entry))
            FUZZ_CHECK(IsValidDomain(entry), visible(entry));
        if (IsSafeEnvelopeAddress(entry)) {
            const QByteArray line = toAnsi(QStringLiteral("MAIL FROM: <") + entry + QLatin1Char('>'));
            FUZZ_CHECK(line.size() == entry.size() + 13 && entry.size() <= 254, visible(entry));
            FUZZ_CHECK(line.count('<') == 1 && line.count('>') == 1 && line.count(' ') == 2, visible(entry));
            for (const char c : line)
                FUZZ_CHECK(c > 0x1f && c < 0x7f, visible(entry));
            for (const char *extra : {" ", "<", ">", "\r\n", "\t"})
                FUZZ_CHECK(!IsSafeEnvelopeAddress(entry + QLatin1String(extra)), visible(entry));
        }
    }

    const QString dotted = QStringLiteral("%1.%2.%3.%4").arg(data[1]).arg(data[2]).arg(data[3]).arg(data[4]);
    FUZZ_CHECK(IsIPAddress(dotted) == (data[1] <= 239), dotted);
    FUZZ_CHECK(IsValidEmailAddress(QStringLiteral("user@") + dotted) == (data[1] <= 239), dotted);
    return 0;
}
