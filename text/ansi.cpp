#include "text/ansi.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace larkpost {

namespace {

// 0x80..0x9F of Windows-1252; the five unassigned bytes map to the C1 control of the same value.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char encodeOne(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return char(c);
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] == c)
            return char(0x80 + i);
    return '?';
}

// True when every unit is below 0x80 or in 0xA0..0xFF: there the code page and Latin-1 agree.
bool sameAsLatin1(const char16_t *s, qsizetype n)
{
    qsizetype i = 0;
#ifdef __SSE2__
    // Eight units per step: a unit fails when its high byte is set or when u - 0x80 < 0x20.
    const __m128i c80 = _mm_set1_epi16(0x80);
    const __m128i c1f = _mm_set1_epi16(0x1F);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const __m128i high = _mm_srli_epi16(v, 8);
        const __m128i c1 = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(v, c80), c1f), zero);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(high, c1), zero)) != 0xFFFF)
            return false;
    }
#endif
    for (; i < n; ++i)
        if (s[i] > 0xFF || (s[i] >= 0x80 && s[i] < 0xA0))
            return false;
    return true;
}

} // namespace

QByteArray toAnsi(const QString &text)
{
    // Most text needs no table; Qt's vectorised conversion then does the work.
    if (sameAsLatin1(reinterpret_cast<const char16_t *>(text.constData()), text.size()))
        return text.toLatin1();
    QByteArray out(text.size(), Qt::Uninitialized);
    const char16_t *s = reinterpret_cast<const char16_t *>(text.constData());
    char *d = out.data();
    for (qsizetype i = 0, n = text.size(); i < n; ++i)
        d[i] = encodeOne(s[i]);
    return out;
}

QString fromAnsi(const char *bytes, qsizetype n)
{
    QString out(n, Qt::Uninitialized);
    char16_t *d = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        d[i] = (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : char16_t(b);
    }
    return out;
}

QString fromAnsi(const QByteArray &bytes) { return fromAnsi(bytes.constData(), bytes.size()); }

} // namespace larkpost
