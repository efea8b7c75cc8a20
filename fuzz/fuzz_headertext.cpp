// Header values: HeaderSafe, the header text encoder, address entries, file name parameters,
// Content-IDs, Content-Base and the UUencode "begin" line, for any text.
//
// Input: the first byte chooses quoting (bit 0), whether the rest is read as UTF-8 or as
// code-page bytes (bit 1), the starting column (bits 2-3: 1, 4, 9 or 29) and, with bit 4,
// that the text is repeated (the second byte times 16) to reach long runs cheaply. The text
// up to the first U+0001 is the display name, the rest the address; NUL may be in both.
//
// Invariants: every result is ASCII without NUL; CR LF only as a fold before a blank or tab,
// never leaving a line of white space alone;
// no line over 998 octets, none holding a UTF-8 encoded word over 78; encoded words at most
// 75 characters holding whole UTF-8 characters; the value reads back (RFC 2047 6.2, quoted
// strings unquoted) as HeaderSafe of the text; RFC 2231 sections decode to the name;
// Content-IDs are msg-ids; an address entry ends in "<" + HeaderAddress + ">".

#include "text/ansi.h"
#include "mime/attachments.h"
#include "mime/encoders.h"
#include "mime/headertext.h"
#include "mime/messagewriter.h"
#include "fuzzcheck.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <cstdint>

using namespace larkpost;
using larkpost::fuzz::visible;

namespace {

QString referenceHeaderSafe(QString t)
{
    t.replace(QLatin1String("\r\n"), QLatin1String(" "));
    t.replace(QLatin1Char('\r'), QLatin1Char(' '));
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    t.replace(QChar(0), QLatin1Char(' '));
    return t;
}

bool validUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString ignored = decoder(bytes);
    return !decoder.hasError();
}

// ASCII, no NUL, CR LF only before a blank or tab, lines within 998 (the first after column),
// and lines holding a UTF-8 word within 78.
void checkLines(const QByteArray &value, int column)
{
    for (const char c : value)
        FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80 && c != 0, visible(value.left(300)));
    const QList<QByteArray> lines = value.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray l = lines.at(i);
        if (i + 1 < lines.size()) {
            FUZZ_CHECK(l.endsWith('\r'), visible(value.left(300)));
            l.chop(1);
        }
        FUZZ_CHECK(!l.contains('\r'), visible(value.left(300)));
        if (i > 0) {
            FUZZ_CHECK(l.startsWith(' ') || l.startsWith('\t'), visible(l.left(100)));
            // RFC 5322 3.2.2: no line of white space alone.
            FUZZ_CHECK(std::any_of(l.begin(), l.end(), [](char c) { return c != ' ' && c != '\t'; }), visible(value.left(300)));
        }
        const qsizetype width = l.size() + (i == 0 ? column : 0);
        FUZZ_CHECK(width <= 998, QString::number(width));
        if (l.contains("=?UTF-8?B?"))
            FUZZ_CHECK(width <= 78, visible(l));
    }
}

QString unquote(const QString &q)
{
    QString out;
    for (qsizetype i = 1; i + 1 < q.size(); ++i)
        out += (q.at(i) == u'\\' && i + 2 < q.size()) ? q.at(++i) : q.at(i);
    return out;
}

// RFC 5322 unfolding, then RFC 2047 6.2: encoded words decoded, the white space between two
// of them dropped; a quoted string unquoted.
QString readBack(const QByteArray &value, bool quoted)
{
    QByteArray v = value;
    v.replace("\r\n", "");
    const QString text = QString::fromLatin1(v);
    if (quoted && text.size() >= 2 && text.startsWith(u'"') && text.endsWith(u'"'))
        return unquote(text);
    QString out, pending;
    bool lastEncoded = false;
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    for (qsizetype i = 0; i < text.size();) {
        qsizetype j = i;
        const bool white = blank(text.at(i));
        while (j < text.size() && blank(text.at(j)) == white)
            ++j;
        const QString run = text.mid(i, j - i);
        i = j;
        if (white) {
            pending = run;
            continue;
        }
        QString payload;
        const bool utf8 = run.startsWith(QLatin1String("=?UTF-8?B?"));
        if ((utf8 || run.startsWith(QLatin1String("=?ISO-8859-1?B?"))) && run.endsWith(QLatin1String("?=")))
            payload = run.mid(utf8 ? 10 : 15).chopped(2);
        if (!payload.isEmpty()) {
            FUZZ_CHECK(run.size() <= 75, run);
            const auto decoded = QByteArray::fromBase64Encoding(payload.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            FUZZ_CHECK(decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok, run);
            const QByteArray &octets = decoded.decoded;
            if (utf8)
                FUZZ_CHECK(validUtf8(octets), QString::fromLatin1(octets.toHex()));
            if (!lastEncoded)
                out += pending;
            out += utf8 ? QString::fromUtf8(octets) : QString::fromLatin1(octets);
            lastEncoded = true;
        } else {
            out += pending + run;
            lastEncoded = false;
        }
        pending.clear();
    }
    return out + pending;
}

// What a reader can get back: lone surrogates have no UTF-8 form.
QString readable(const QString &text) { return QString::fromUtf8(text.toUtf8()); }

void checkParameter(const QString &name)
{
    const QByteArray lines = ParameterLines("filename", name);
    checkLines(lines, 0);
    if (!lines.contains("filename*")) {
        // The quoted form of old, for plain ASCII.
        FUZZ_CHECK(lines.startsWith("\tfilename=\"") && unquote(QString::fromLatin1(lines.mid(10))) == HeaderSafe(name),
                   visible(lines.left(300)));
        return;
    }
    const QList<QByteArray> parts = lines.split(';');
    // For readers without RFC 2231: encoded words inside the quotes.
    const QByteArray fallback = parts.first();
    FUZZ_CHECK(fallback.startsWith("\tfilename=\"") && fallback.endsWith('"'), visible(fallback.left(200)));
    FUZZ_CHECK(readBack(fallback.mid(11).chopped(1), false) == readable(HeaderSafe(name)), visible(fallback.left(200)));
    QByteArray octets;
    static const QRegularExpression section(QStringLiteral("^\r\n\tfilename\\*(\\d+\\*)?=(utf-8'')?([^;]*)$"));
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QRegularExpressionMatch m = section.match(QString::fromLatin1(parts.at(i)));
        FUZZ_CHECK(m.hasMatch(), visible(parts.at(i)));
        const QByteArray piece = QByteArray::fromPercentEncoding(m.captured(3).toLatin1());
        FUZZ_CHECK(validUtf8(piece), QString::fromLatin1(piece.toHex()));
        octets += piece;
    }
    FUZZ_CHECK(QString::fromUtf8(octets) == readable(HeaderSafe(name)), visible(QString::fromUtf8(octets)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool quote = data[0] & 1;
    static const int columns[] = {1, 4, 9, 29};
    const int column = columns[(data[0] >> 2) & 3];
    qsizetype skip = 1;
    int repeat = 1;
    if (data[0] & 16) {
        if (size < 3)
            return 0;
        repeat = 1 + data[1] * 16;
        skip = 2;
    }
    const QByteArray raw(reinterpret_cast<const char *>(data + skip), qsizetype(size - skip));
    QString text = (data[0] & 2) ? QString::fromUtf8(raw) : fromAnsi(raw);
    if (repeat > 1 && !text.isEmpty())
        text = text.repeated(std::min<qsizetype>(repeat, 2500 / text.size() + 1)).left(2500);
    const qsizetype cut = text.indexOf(QChar(1));
    const QString name = cut < 0 ? text : text.left(cut);
    const QString address = cut < 0 ? QString() : text.mid(cut + 1);

    const QString safe = HeaderSafe(name);
    FUZZ_CHECK(safe == referenceHeaderSafe(name), visible(name));

    const HeaderValue v = EncodeHeaderValue(name, quote, column);
    checkLines(v.text, column);
    const qsizetype lastBreak = v.text.lastIndexOf('\n');
    FUZZ_CHECK(v.lastColumn == (lastBreak < 0 ? column + v.text.size() : v.text.size() - lastBreak - 1), QString());
    // A plain text that holds something looking like an encoded word is read as one: that
    // is the reader's rule, not a fault of the writer.
    if (!safe.contains(QLatin1String("=?")))
        FUZZ_CHECK(readBack(v.text, quote) == readable(safe), visible(safe.left(200)) + QLatin1String(" | ") + visible(v.text.left(300)));
    if (v.asBefore && ClassifyText(safe) != TextRange::Latin1)
        FUZZ_CHECK(v.text == (quote ? '"' + QuoteEscaped(safe).toLatin1() + '"' : safe.toLatin1()), QString());

    // Whole To/Cc/From entries, from any caller text.
    const QByteArray addr = HeaderAddress(address);
    for (const char c : addr)
        FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80 && c != 0 && c != '\r' && c != '\n', visible(addr));
    if (addr.size() <= 254) {
        const QByteArray entry = AddressListValue({name, QString()}, {address, address}, 4);
        checkLines(entry, 4);
        FUZZ_CHECK(entry.endsWith(QByteArray("<" + addr + ">")), visible(entry.right(300)));
        const QByteArray from = FromValue(name, address, 29);
        checkLines(from, 29);
        FUZZ_CHECK(from.endsWith(QByteArray("<" + addr + ">")), visible(from.right(300)));
    }

    checkParameter(name);
    checkLines(ContentBaseValue(name, 14), 14);

    static const QString atom = QStringLiteral("[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*");
    static const QRegularExpression msgId(QStringLiteral("^%1(@%1)?$").arg(atom));
    if (!name.isEmpty()) {
        const QString id = ContentIdText(name);
        FUZZ_CHECK(msgId.match(id).hasMatch() && id.size() <= 990, visible(id.left(300)));
    }

    const QByteArray begin = UUBeginLine(name);
    checkLines(begin.left(998), 0);
    FUZZ_CHECK(!begin.contains('\r') && !begin.contains('\n'), QString());
    if (name.toUtf8().size() <= 255)   // a file name, as a file system allows it
        FUZZ_CHECK(begin.size() <= 998, QString::number(begin.size()));
    return 0;
}
