#pragma once

#include <QString>

namespace larkpost {

// Removes leading and trailing space characters only (tabs and line breaks stay).
inline QString TrimBlanks(const QString &text)
{
    qsizetype b = 0, e = text.size();
    while (b < e && text.at(b) == QLatin1Char(' '))
        ++b;
    while (e > b && text.at(e - 1) == QLatin1Char(' '))
        --e;
    return (b == 0 && e == text.size()) ? text : text.mid(b, e - b);
}

// Holds a CR, LF or NUL: such a value must never reach a protocol command line.
inline bool HasLineBreakOrNul(const QString &text)
{
    for (const QChar c : text)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0))
            return true;
    return false;
}

// A character a terminal or a text renderer may act on instead of showing: C0, DEL and C1
// controls, the format characters (general category Cf: bidirectional overrides, embeddings
// and isolates, zero-width characters, the byte order mark, soft hyphen, tag characters)
// and the line and paragraph separators U+2028 and U+2029.
inline bool IsUnprintable(char32_t u)
{
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
        return true;
    if (u == 0x2028 || u == 0x2029)
        return true;
    return u >= 0xA0 && QChar::category(u) == QChar::Other_Format;
}

// Whether Printable would change anything but the length.
inline bool HasUnprintable(const QString &text)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t u = text.at(i).unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            u = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        if (IsUnprintable(u))
            return true;
    }
    return false;
}

// Server-supplied text made fit for a status line: every IsUnprintable character shown
// escaped ("\r", "\n", "\t", "\xNN" for the other controls, "\uNNNN" for format characters
// and the separators, "\UNNNNNNNN" for format characters beyond the BMP; hex digits in lower
// case), and at most maxChars characters kept.
inline QString Printable(const QString &text, qsizetype maxChars = 256)
{
    QString out;
    out.reserve(qMin(text.size(), maxChars) + 8);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (out.size() >= maxChars) {
            out += QLatin1String("...");
            break;
        }
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (u == u'\r') {
            out += QLatin1String("\\r");
        } else if (u == u'\n') {
            out += QLatin1String("\\n");
        } else if (u == u'\t') {
            out += QLatin1String("\\t");
        } else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0)) {
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        } else if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            const char32_t ucs4 = QChar::surrogateToUcs4(c, text.at(i + 1));
            if (IsUnprintable(ucs4)) {
                out += QStringLiteral("\\U%1").arg(uint(ucs4), 8, 16, QLatin1Char('0'));
            } else {
                out += c;
                out += text.at(i + 1);
            }
            ++i;
        } else if (IsUnprintable(u)) {
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace larkpost
