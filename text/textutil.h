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

// Server-supplied text made fit for a status line: control characters shown escaped
// ("\r", "\n", "\t", "\xNN"), and at most maxChars characters kept.
inline QString Printable(const QString &text, qsizetype maxChars = 256)
{
    QString out;
    out.reserve(qMin(text.size(), maxChars) + 8);
    for (const QChar c : text) {
        if (out.size() >= maxChars) {
            out += QLatin1String("...");
            break;
        }
        const char16_t u = c.unicode();
        if (u == u'\r')
            out += QLatin1String("\\r");
        else if (u == u'\n')
            out += QLatin1String("\\n");
        else if (u == u'\t')
            out += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

} // namespace larkpost
