// The body line rules of PrepareBodyLines on any text.
//
// Input: UTF-16 code units (pairs of bytes), so long lines, lone CRs and every character
// are reachable; a leading 0xFF byte instead repeats the following text to pass 998
// characters cheaply.
//
// Invariants: only CR LF line ends; no line over 998 characters; no line is a lone ".";
// every line that starts with "." starts with "..", and removing that one stuffed "."
// and joining the pieces of each input line gives the input line back; a cut falls after
// the last blank within the limit (or at the limit when there is none); a text is the
// input lines prepared one by one and joined by CR LF.

#include "component/messagewriter.h"
#include "fuzzcheck.h"

#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstring>

using larkpost::PrepareBodyLines;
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
void checkOneLine(const QString &line, const QString &prepared)
{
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString text;
    if (size > 0 && data[0] == 0xFF) {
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

    QString joined;
    const QStringList lines = inputLines(text);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString one = PrepareBodyLines(lines.at(i));
        checkOneLine(lines.at(i), one);
        if (i > 0)
            joined += QLatin1String("\r\n");
        joined += one;
    }
    FUZZ_CHECK(joined == prepared, QString());
    return 0;
}
