// Header values: HeaderSafe, EncodeHeaderText and the address header entries built on them.
//
// Input: the first byte chooses quoting (bit 0) and whether the rest is read as UTF-8 or
// as code-page bytes (bit 1); the text up to the first NUL is the display name, the rest
// the address.
//
// Invariants: a header value never holds CR or LF except the CR LF TAB that folds encoded
// words; HeaderSafe turns each CR LF, CR or LF into one blank and changes nothing else;
// encoded words are at most 75 characters and decode to the value's bytes; a quoted
// string has every '"' and '\' escaped and unquotes to the value.

#include "component/ansi.h"
#include "component/encoders.h"
#include "component/messagewriter.h"
#include "fuzzcheck.h"

#include <QRegularExpression>

#include <cstdint>

using namespace larkpost;
using larkpost::fuzz::visible;

namespace {

QString referenceHeaderSafe(QString t)
{
    t.replace(QLatin1String("\r\n"), QLatin1String(" "));
    t.replace(QLatin1Char('\r'), QLatin1Char(' '));
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return t;
}

// CR and LF only inside "\r\n\t" folds.
void checkNoBareBreaks(const QString &value)
{
    QString rest = value;
    rest.remove(QLatin1String("\r\n\t"));
    FUZZ_CHECK(!rest.contains(u'\r') && !rest.contains(u'\n'), visible(value));
}

bool hasEightBit(const QString &text)
{
    for (const char c : toAnsi(text))
        if (static_cast<unsigned char>(c) > 126)
            return true;
    return false;
}

// The value inside a quoted string, or a null string when the quoting is broken.
QString unquote(const QString &quoted)
{
    if (quoted.size() < 2 || !quoted.startsWith(u'"') || !quoted.endsWith(u'"'))
        return QString();
    QString out(QLatin1String(""));
    for (qsizetype i = 1; i < quoted.size() - 1; ++i) {
        QChar c = quoted.at(i);
        if (c == u'\\') {
            if (i + 1 >= quoted.size() - 1)
                return QString();
            c = quoted.at(++i);
        } else if (c == u'"') {
            return QString();
        }
        out += c;
    }
    return out;
}

void checkEncoded(const QString &value, const QString &encoded, bool quote)
{
    checkNoBareBreaks(encoded);
    if (hasEightBit(value)) {
        static const QRegularExpression word(QStringLiteral("^=\\?ISO-8859-1\\?B\\?([A-Za-z0-9+/]+=*)\\?=$"));
        QByteArray bytes;
        for (const QString &w : encoded.split(QLatin1String("\r\n\t"))) {
            const QRegularExpressionMatch m = word.match(w);
            FUZZ_CHECK(m.hasMatch(), visible(w));
            FUZZ_CHECK(w.size() <= 75, visible(w));
            bytes += QByteArray::fromBase64(m.captured(1).toLatin1());
        }
        FUZZ_CHECK(bytes == toAnsi(value), visible(encoded));
    } else if (quote) {
        FUZZ_CHECK(unquote(encoded) == value, visible(encoded));
    } else {
        FUZZ_CHECK(encoded == value, QString());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool quote = data[0] & 1;
    const QByteArray raw(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QString text = (data[0] & 2) ? QString::fromUtf8(raw) : fromAnsi(raw);
    const qsizetype nul = text.indexOf(QChar(0));
    const QString name = nul < 0 ? text : text.left(nul);
    const QString address = nul < 0 ? QString() : text.mid(nul + 1);

    const QString safe = HeaderSafe(name);
    FUZZ_CHECK(safe == referenceHeaderSafe(name), visible(name));
    FUZZ_CHECK(!safe.contains(u'\r') && !safe.contains(u'\n'), visible(safe));

    checkEncoded(safe, EncodeHeaderText(safe, quote), quote);

    // Whole To/Cc/From entries, from any caller text.
    const QString entry = AddressEntryText(name, address);
    checkNoBareBreaks(entry);
    FUZZ_CHECK(entry.endsWith(QLatin1String(" <") + HeaderSafe(address) + QLatin1Char('>')), visible(entry));
    const QString from = FromHeaderText(name, address);
    checkNoBareBreaks(from);
    if (!name.isEmpty())
        checkEncoded(safe, entry.left(entry.size() - HeaderSafe(address).size() - 3), true);
    return 0;
}
