#pragma once
// What every fuzz target shares: a failed invariant aborts with a message, which libFuzzer
// records as a crash together with the input that caused it.

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace larkpost::fuzz {

[[noreturn]] inline void fail(const char *file, int line, const char *what, const QString &detail)
{
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    if (!detail.isEmpty())
        std::fprintf(stderr, "  %s\n", detail.left(2000).toUtf8().constData());
    std::abort();
}

// Shows control characters, so a message about line breaks can be read.
inline QString visible(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c == u'\r')
            out += QLatin1String("\\r");
        else if (c == u'\n')
            out += QLatin1String("\\n");
        else if (c.unicode() < 0x20)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

inline QString visible(const QByteArray &bytes) { return visible(QString::fromLatin1(bytes)); }

} // namespace larkpost::fuzz

#define FUZZ_CHECK(cond, detail)                                                       \
    do {                                                                               \
        if (!(cond))                                                                   \
            ::larkpost::fuzz::fail(__FILE__, __LINE__, #cond, (detail));               \
    } while (0)
