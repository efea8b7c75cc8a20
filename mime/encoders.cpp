#include "mime/encoders.h"

#include "text/ansi.h"
#include "mime/headertext.h"

#include <QDate>
#include <QTime>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

namespace larkpost {

namespace {

// Value order, then the pad character; the Message-ID draws from the first 61.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr int kPadIndex = 64;
constexpr int kMessageIdChars = 61;

constexpr int kGroupsPerLine = 19; // 19 x 4 = 76 characters
constexpr qsizetype kBytesPerLine = kGroupsPerLine * 3;

// Two output characters per 12 bits of input, so a group of three bytes takes two loads.
struct PairTable {
    std::array<std::uint16_t, 4096> pair{};
    constexpr PairTable()
    {
        for (unsigned v = 0; v < 4096; ++v) {
            const auto hi = static_cast<unsigned char>(kAlphabet[v >> 6]);
            const auto lo = static_cast<unsigned char>(kAlphabet[v & 63]);
            // Stored in memory order, whatever the machine's byte order.
            if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)
                pair[v] = static_cast<std::uint16_t>(hi | (lo << 8));
            else
                pair[v] = static_cast<std::uint16_t>((hi << 8) | lo);
        }
    }
};
constexpr PairTable kPairs;

// value + 1 for alphabet characters (the pad gives 65), 0 for everything else.
struct DecodeTable {
    std::array<unsigned char, 128> pos{};
    constexpr DecodeTable()
    {
        for (int i = 0; i < 65; ++i)
            pos[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i + 1);
    }
};
constexpr DecodeTable kDecode;

inline char *putGroup(char *d, const unsigned char *s)
{
    const std::uint32_t v = (std::uint32_t(s[0]) << 16) | (std::uint32_t(s[1]) << 8) | s[2];
    std::memcpy(d, &kPairs.pair[v >> 12], 2);
    std::memcpy(d + 2, &kPairs.pair[v & 0xFFF], 2);
    return d + 4;
}

// entry 0 is the backtick so a zero value never turns into a trailing blank.
inline char uuChar(unsigned v) { return v == 0 ? '`' : static_cast<char>(32 + v); }

const char kHexDigits[] = "0123456789ABCDEF";

const char *const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// These run for every message; QString::arg would cost more than the rest of the header.
QString twoDigits(int v)
{
    if (v < 0 || v > 99)
        return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
    const char digits[2] = {char('0' + v / 10), char('0' + v % 10)};
    return QString::fromLatin1(digits, 2);
}

// The last `width` decimal digits of v (v >= 0), zero-padded; returns the end.
char *putDigits(char *p, int v, int width)
{
    for (int i = width - 1; i >= 0; --i, v /= 10)
        p[i] = char('0' + v % 10);
    return p + width;
}

char *putText(char *p, const char *text)
{
    while (*text)
        *p++ = *text++;
    return p;
}

QString hex8(quint32 v)
{
    char digits[8];
    for (int i = 7; i >= 0; --i, v >>= 4)
        digits[i] = kHexDigits[v & 0xF];
    return QString::fromLatin1(digits, 8);
}

} // namespace

void EncodeBase64Append(const char *data, qsizetype n, QByteArray &out)
{
    if (n <= 0)
        return;
    const qsizetype groups = (n + 2) / 3;
    const qsizetype lines = (groups + kGroupsPerLine - 1) / kGroupsPerLine;
    const qsizetype start = out.size();
    out.resize(start + groups * 4 + lines * 2);

    char *d = out.data() + start;
    auto s = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *const end = s + n;

    // Whole lines: the line breaks follow from the group count alone, which is what lets
    // pieces of a multiple of 57 bytes encode to the same text as the whole.
    while (end - s >= kBytesPerLine) {
        for (int g = 0; g < kGroupsPerLine; ++g, s += 3)
            d = putGroup(d, s);
        *d++ = '\r';
        *d++ = '\n';
    }

    const qsizetype rest = end - s;
    if (rest > 0) {
        for (; end - s >= 3; s += 3)
            d = putGroup(d, s);
        const qsizetype tail = end - s;
        if (tail > 0) {
            const unsigned b0 = s[0];
            const unsigned b1 = tail == 2 ? s[1] : 0u;
            d[0] = kAlphabet[b0 >> 2];
            d[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
            d[2] = tail == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
            d[3] = '=';
            d += 4;
        }
        *d++ = '\r';
        *d++ = '\n';
    }
    Q_ASSERT(d == out.data() + out.size());
}

QByteArray EncodeBase64(const QByteArray &bytes)
{
    QByteArray out;
    EncodeBase64Append(bytes.constData(), bytes.size(), out);
    return out;
}

QString EncodeBase64String(const QString &text)
{
    if (text.isEmpty())
        return QString();
    return QString::fromLatin1(EncodeBase64(toAnsi(text)));
}

QString DecodeBase64String(const QString &str2Decode)
{
    const qsizetype len = str2Decode.size();
    const char16_t *in = reinterpret_cast<const char16_t *>(str2Decode.constData());
    QByteArray bytes;
    bytes.reserve(len / 4 * 3 + 3);

    // A group cut short by "=" keeps the previous group's later values; the byte count
    // below never lets them out.
    unsigned s[4] = {0, 0, 0, 0};
    for (qsizetype i = 0; i < len; i += 4) {
        int k = 4;
        for (int j = 0; j < 4; ++j) {
            if (i + j >= len) {
                s[j] = 0; // past the end reads as "A"
                continue;
            }
            const char16_t c = in[i + j];
            const int pos = c < 128 ? kDecode.pos[c] : 0;
            if (pos == 0)
                return QString();
            if (pos - 1 == kPadIndex) {
                k = j;
                break;
            }
            s[j] = static_cast<unsigned>(pos - 1);
        }
        const char b[3] = {static_cast<char>((s[0] << 2) | (s[1] >> 4)),
                           static_cast<char>(((s[1] & 15) << 4) | (s[2] >> 2)),
                           static_cast<char>(((s[2] & 3) << 6) | s[3])};
        if (k > 1)
            bytes.append(b, k - 1);
    }
    return fromAnsi(bytes);
}

void UUEncodeLineAppend(const char *data, qsizetype n, QByteArray &out)
{
    // One length character can count no further than 63.
    if (n > 63 || n < 0)
        return;
    // Written in place: a file is a million of these lines, so no per-character appends.
    const qsizetype start = out.size();
    out.resize(start + 1 + (n + 2) / 3 * 4);
    char *o = out.data() + start;
    *o++ = uuChar(static_cast<unsigned>(n));

    auto s = reinterpret_cast<const unsigned char *>(data);
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned b0 = s[i], b1 = s[i + 1], b2 = s[i + 2];
        *o++ = uuChar(b0 >> 2);
        *o++ = uuChar(((b0 & 3u) << 4) | (b1 >> 4));
        *o++ = uuChar(((b1 & 15u) << 2) | (b2 >> 6));
        *o++ = uuChar(b2 & 63u);
    }
    // A short last group gives its characters, then "=" padding up to four.
    const qsizetype last = n - i;
    if (last > 0) {
        const unsigned b0 = s[i], b1 = last > 1 ? s[i + 1] : 0u;
        *o++ = uuChar(b0 >> 2);
        *o++ = uuChar(((b0 & 3u) << 4) | (b1 >> 4));
        *o++ = last > 1 ? uuChar((b1 & 15u) << 2) : '=';
        *o++ = '=';
    }
}

QByteArray UUEncodeLineBytes(const char *data, qsizetype n)
{
    QByteArray out;
    if (n <= 63 && n >= 0)
        out.reserve(1 + (n + 2) / 3 * 4);
    UUEncodeLineAppend(data, n, out);
    return out;
}

QString UUEncodeLine(const QString &text)
{
    if (text.size() > 63)
        return QString();
    const QByteArray bytes = toAnsi(text);
    return QString::fromLatin1(UUEncodeLineBytes(bytes.constData(), bytes.size()));
}

void QuoteUULineTail(QByteArray &line, qsizetype from)
{
    for (qsizetype i = line.indexOf('=', from); i >= 0; i = line.indexOf('=', i + 3))
        line.insert(i + 1, "3D", 2);
}

QString EncodeHeaderText(const QString &text, bool quote)
{
    try {
        // Column 9 is where "Subject: " ends.
        return QString::fromLatin1(EncodeHeaderValue(text, quote, 9).text);
    } catch (const std::exception &) {
        return text;
    }
}

void QuotedPrintableLineAppend(const char *data, qsizetype n, bool utf8, QByteArray &out)
{
    constexpr int kLine = 76;
    auto s = reinterpret_cast<const unsigned char *>(data);
    int col = 0;
    char token[12];
    for (qsizetype i = 0; i < n;) {
        // One token: a character's octets, all encoded, or one octet.
        qsizetype len = 1;
        if (utf8 && s[i] >= 0xC0) {
            const qsizetype want = s[i] >= 0xF0 ? 4 : s[i] >= 0xE0 ? 3 : 2;
            while (len < want && i + len < n && (s[i + len] & 0xC0) == 0x80)
                ++len;
        }
        const bool last = i + len == n;
        auto build = [&](int column) {
            const unsigned b = s[i];
            // RFC 2045 6.7 rules 2 and 3: printable octets but "=" as they are, blank and tab
            // unless they end the line; a leading "." would need SMTP's extra dot.
            const bool literal = len == 1
                                 && ((b >= 33 && b <= 126 && b != '=' && !(b == '.' && column == 0))
                                     || ((b == ' ' || b == '\t') && !last));
            if (literal) {
                token[0] = char(b);
                return 1;
            }
            int k = 0;
            for (qsizetype j = 0; j < len; ++j) {
                token[k++] = '=';
                token[k++] = kHexDigits[s[i + j] >> 4];
                token[k++] = kHexDigits[s[i + j] & 15];
            }
            return k;
        };
        int size = build(col);
        // A soft break needs one column for its "="; the last token may use column 76.
        if (col + size > (last ? kLine : kLine - 1)) {
            out.append("=\r\n", 3);
            col = 0;
            size = build(col);
        }
        out.append(token, size);
        col += size;
        i += len;
    }
}

QString TimeZoneOffsetText(int minutesEastOfUtc)
{
    const qint64 a = minutesEastOfUtc < 0 ? -qint64(minutesEastOfUtc) : qint64(minutesEastOfUtc);
    return QLatin1String(minutesEastOfUtc < 0 ? "-" : "+") + twoDigits(int(a / 60))
        + twoDigits(int(a % 60));
}

QString LocalTimeZoneOffset()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (!localtime_r(&now, &parts))
        return TimeZoneOffsetText(0);
    return TimeZoneOffsetText(static_cast<int>(parts.tm_gmtoff / 60));
}

QString GetRFCDate(const QDateTime &local, const QString &timeZoneOffset)
{
    const QDate date = local.date();
    const QTime time = local.time();
    // Qt counts Monday as 1 and Sunday as 7.
    const int weekday = date.dayOfWeek() % 7;
    int year = 0, month = 0, day = 0;
    date.getDate(&year, &month, &day);
    if (date.isValid() && year >= 0 && year <= 9999) {
        // Written by hand: this runs for every message, and printf costs more than the rest.
        char text[40];
        char *p = putText(text, kDayNames[weekday]);
        p = putText(p, ", ");
        p = putDigits(p, day, day < 10 ? 1 : 2);
        *p++ = ' ';
        p = putText(p, kMonthNames[month - 1]);
        *p++ = ' ';
        p = putDigits(p, year, 4);
        *p++ = ' ';
        p = putDigits(p, time.hour(), 2);
        *p++ = ':';
        p = putDigits(p, time.minute(), 2);
        *p++ = ':';
        p = putDigits(p, time.second(), 2);
        *p++ = ' ';
        return QString::fromLatin1(text, p - text) + timeZoneOffset;
    }
    return QStringLiteral("%1, %2 %3 %4 %5:%6:%7 %8")
        .arg(QLatin1String(kDayNames[weekday]))
        .arg(date.day())
        .arg(QLatin1String(kMonthNames[date.month() - 1]))
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(twoDigits(time.hour()), twoDigits(time.minute()), twoDigits(time.second()),
             timeZoneOffset);
}

QString GetMessageID(const QDateTime &utc, QRandomGenerator &random, const QString &host)
{
    const QDateTime t = utc.toUTC();
    const QDate date = t.date();
    const QTime time = t.time();
    int year = 0, month = 0, day = 0;
    date.getDate(&year, &month, &day);
    char text[64];
    int n = 0;
    if (year >= 1000 && year <= 9999 && time.isValid()) {
        char *p = putDigits(text, year, 4);
        p = putDigits(p, month, 2);
        p = putDigits(p, day, 2);
        p = putDigits(p, time.hour(), 2);
        p = putDigits(p, time.minute(), 2);
        p = putDigits(p, time.second(), 2);
        p = putDigits(p, time.msec(), 3);
        *p++ = '.';
        n = int(p - text);
    } else {
        n = std::snprintf(text, 40, "%d%02d%02d%02d%02d%02d%03d.", year, month, day, time.hour(), time.minute(),
                          time.second(), time.msec());
        if (n < 0 || n >= 40)
            n = 0;
    }
    // One draw of 20 values is the same sequence as 20 single draws; each maps to a
    // character as QRandomGenerator::bounded() would.
    quint32 draws[20];
    random.fillRange(draws);
    for (const quint32 v : draws)
        text[n++] = kAlphabet[quint64(v) * kMessageIdChars >> 32];
    text[n++] = '@';
    return QString::fromLatin1(text, n) + host;
}

QString BoundaryText(quint32 first, quint32 second)
{
    return QLatin1String("----_=_NextPart_000_") + hex8(first) + QLatin1Char('.') + hex8(second);
}

} // namespace larkpost
