#include "smtp/request.h"

namespace larkpost {

// RFC 3463: class "." subject "." detail after the code on the last line, class 2, 4 or 5
// and the same class as the reply's code.
QString EnhancedStatusCode(const Reply &reply)
{
    if (reply.code < 200)
        return QString();
    const QList<QByteArray> lines = reply.lines();
    if (lines.isEmpty())
        return QString();
    const QByteArray text = lines.constLast().trimmed();
    const qsizetype blank = text.indexOf(' ');
    const QByteArray word = blank < 0 ? text : text.left(blank);
    const QList<QByteArray> parts = word.split('.');
    if (parts.size() != 3 || word.size() > 11)
        return QString();
    for (int i = 0; i < 3; ++i) {
        const QByteArray &p = parts.at(i);
        if (p.isEmpty() || p.size() > (i == 0 ? 1 : 3))
            return QString();
        for (char c : p)
            if (c < '0' || c > '9')
                return QString();
    }
    if (parts.at(0).at(0) - '0' != reply.code / 100 || parts.at(0).at(0) == '3')
        return QString();
    return QString::fromLatin1(word);
}

} // namespace larkpost
