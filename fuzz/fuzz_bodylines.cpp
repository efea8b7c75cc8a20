// The body line rules of PrepareBodyLines on any text, and the body as BodyForWire puts it
// on the wire.
//
// Input: UTF-16 code units (pairs of bytes), so long lines, lone CRs, NUL and every
// character are reachable; a leading 0xFF byte instead repeats the following Latin-1 text,
// and 0xFE the following UTF-16 text, to pass 998 characters cheaply. The input's length
// being odd stands for a server that offered 8BITMIME.
//
// Invariants of the prepared text: only CR LF line ends; no line is a lone "."; every line
// that starts with "." starts with "..", and removing that one stuffed "." and joining the
// pieces of each input line gives the input line back; text that fits ISO-8859-1 has no
// line over 998 characters and is cut after the last blank within the limit (or at the
// limit when there is none), text beyond it is not cut; a text is the input lines prepared
// one by one and joined by CR LF.
// Invariants of the wire: only CR LF line ends, no NUL, no line over 998 octets (76 when
// quoted-printable), every line starting with "." stuffed; 8-bit only as the declared
// charset allows; read back (quoted-printable decoded, SMTP's dots taken off) it is the
// prepared text without its stuffing.

#include "mime/headertext.h"
#include "mime/messagewriter.h"
#include "fuzzcheck.h"

#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace larkpost;
using larkpost::fuzz::visible;

namespace {

constexpr qsizetype kMaxLine = 998;

// Lines at CR LF, lone CR and lone LF, as the component counts them.
QStringList inputLines(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    lines.append(text.mid(start));
    return lines;
}

// One input line, prepared: pieces joined by CR LF.
void checkOneLine(const QString &line, const QString &prepared, bool cuts)
{
    if (!cuts) {
        FUZZ_CHECK(prepared == (line.startsWith(u'.') ? QLatin1String(".") + line : line), visible(line.left(100)));
        return;
    }
    const QStringList pieces = prepared.split(QLatin1String("\r\n"));
    QString rebuilt;
    qsizetype consumed = 0;
    for (qsizetype p = 0; p < pieces.size(); ++p) {
        QString piece = pieces.at(p);
        FUZZ_CHECK(!piece.contains(u'\r') && !piece.contains(u'\n'), visible(piece.left(100)));
        FUZZ_CHECK(piece.size() <= kMaxLine, QString::number(piece.size()));
        FUZZ_CHECK(piece != QLatin1String("."), QString());
        const bool stuffed = piece.startsWith(u'.');
        if (stuffed) {
            FUZZ_CHECK(piece.startsWith(QLatin1String("..")), visible(piece.left(100)));
            piece.remove(0, 1);
        }
        const bool last = p + 1 == pieces.size();
        if (!last) {
            // A cut: after the last blank within the budget, else at the budget.
            const qsizetype budget = stuffed ? kMaxLine - 1 : kMaxLine;
            FUZZ_CHECK(!piece.isEmpty(), QString());
            if (piece.endsWith(u' ')) {
                const QString skipped = line.mid(consumed + piece.size(), budget - piece.size());
                FUZZ_CHECK(!skipped.contains(u' '), visible(skipped.left(100)));
            } else {
                FUZZ_CHECK(piece.size() == budget && !piece.contains(u' '), QString::number(piece.size()));
            }
            FUZZ_CHECK(line.size() - consumed > budget, QString());
        }
        consumed += piece.size();
        rebuilt += piece;
    }
    FUZZ_CHECK(rebuilt == line, visible(line.left(100)) + QLatin1String(" | ") + visible(rebuilt.left(100)));
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

QByteArray qpDecode(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text.at(i);
        if (c != '=') {
            out += c;
            continue;
        }
        if (i + 2 < n && text.at(i + 1) == '\r' && text.at(i + 2) == '\n') {
            i += 2;
            continue;
        }
        const int hi = i + 1 < n ? hexValue(text.at(i + 1)) : -1;
        const int lo = i + 2 < n ? hexValue(text.at(i + 2)) : -1;
        FUZZ_CHECK(hi >= 0 && lo >= 0, visible(text.mid(i, 8)));
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

void checkWire(const QString &prepared, bool eightBitMime)
{
    const WireBody w = BodyForWire(prepared, eightBitMime);
    const QByteArray &b = w.bytes;
    const bool qp = w.form.encoding == TransferEncoding::QuotedPrintable;
    FUZZ_CHECK(!b.contains('\0'), QString());
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i <= b.size(); ++i) {
        if (i < b.size() && b.at(i) != '\r' && b.at(i) != '\n')
            continue;
        if (i < b.size()) {
            FUZZ_CHECK(b.at(i) == '\r' && i + 1 < b.size() && b.at(i + 1) == '\n', QStringLiteral("bare CR/LF at %1").arg(i));
        }
        const QByteArray line = b.mid(lineStart, i - lineStart);
        FUZZ_CHECK(line.size() <= (qp ? 76 : 998), QString::number(line.size()));
        FUZZ_CHECK(line != ".", QString());
        if (qp)
            FUZZ_CHECK(!line.startsWith('.'), visible(line));
        lineStart = i + 2;
        ++i;
    }
    if (qp || w.form.encoding == TransferEncoding::SevenBit)
        for (const char c : b)
            FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, QString());
    if (w.form.utf8 && !qp)
        FUZZ_CHECK(eightBitMime, QString());

    QByteArray decoded = qp ? qpDecode(b) : b;
    if (!qp) {
        decoded.replace("\r\n.", "\r\n");
        if (decoded.startsWith('.'))
            decoded.remove(0, 1);
    }
    QString expected = prepared;
    expected.replace(QLatin1String("\r\n."), QLatin1String("\r\n"));
    if (expected.startsWith(u'.'))
        expected.remove(0, 1);
    const QString back = w.form.utf8 ? QString::fromUtf8(decoded) : QString::fromLatin1(decoded);
    FUZZ_CHECK(back == (w.form.utf8 ? QString::fromUtf8(expected.toUtf8()) : expected),
               visible(back.left(100)) + QLatin1String(" | ") + visible(expected.left(100)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString text;
    if (size > 0 && data[0] == 0xFE) {
        // 0xFE, count, then UTF-16 text repeated count x 8 times, up to 16384 units.
        if (size < 4)
            return 0;
        QString unit(qsizetype((size - 2) / 2), Qt::Uninitialized);
        std::memcpy(unit.data(), data + 2, size_t(unit.size()) * 2);
        text = unit.repeated(std::min(qsizetype(data[1]) * 8, 16384 / unit.size() + 1)).left(16384);
    } else if (size > 0 && data[0] == 0xFF) {
        // 0xFF, count, then a text repeated count x 8 times, up to 16384 characters.
        if (size < 3)
            return 0;
        const QString unit = QString::fromLatin1(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
        text = unit.repeated(std::min(qsizetype(data[1]) * 8, 16384 / unit.size() + 1)).left(16384);
    } else {
        text = QString(qsizetype(size / 2), Qt::Uninitialized);
        std::memcpy(text.data(), data, size_t(text.size()) * 2);
    }

    const QString prepared = PrepareBodyLines(text);
    for (qsizetype i = 0; i < prepared.size(); ++i) {
        if (prepared.at(i) == u'\r')
            FUZZ_CHECK(i + 1 < prepared.size() && prepared.at(i + 1) == u'\n', QStringLiteral("bare CR at %1").arg(i));
        else if (prepared.at(i) == u'\n')
            FUZZ_CHECK(i > 0 && prepared.at(i - 1) == u'\r', QStringLiteral("bare LF at %1").arg(i));
    }

    // Cuts depend on the whole text: one character beyond ISO-8859-1 anywhere stops them.
    const bool cuts = ClassifyText(text) != TextRange::Unicode;
    QString joined;
    const QStringList lines = inputLines(text);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString one = cuts ? PrepareBodyLines(lines.at(i)) : PrepareBodyLines(lines.at(i) + QChar(0x20AC)).chopped(1);
        checkOneLine(lines.at(i), one, cuts);
        if (i > 0)
            joined += QLatin1String("\r\n");
        joined += one;
    }
    FUZZ_CHECK(joined == prepared, QString());

    checkWire(prepared, size % 2 == 1);
    return 0;
}
