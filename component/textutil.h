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

} // namespace larkpost
