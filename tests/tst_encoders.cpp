// Base64, UUencode, header words and the Date, Message-ID and boundary texts.

#include "text/ansi.h"
#include "mime/encoders.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <ctime>

using namespace larkpost;

namespace {

// Fixed seeds make every run of a row draw the same bytes.
QByteArray randomBytes(QRandomGenerator &rng, qsizetype n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = static_cast<char>(rng.bounded(256));
    return b;
}

// Reference UU decoding of one line: (c - 32) & 63 per character, as uudecode reads it.
QByteArray uuDecodeLine(const QByteArray &line)
{
    if (line.isEmpty())
        return {};
    // The first character carries the byte count: '#' is 35, so (35 - 32) & 63 gives 3.
    const int n = (line[0] - 32) & 63;
    QByteArray out;
    // Each four-character group yields three bytes; at least two characters must remain, and
    // characters missing at the end count as 0.
    for (qsizetype i = 1; i + 1 < line.size() && out.size() < n; i += 4) {
        unsigned v[4] = {0, 0, 0, 0};
        for (int j = 0; j < 4 && i + j < line.size(); ++j)
            v[j] = (static_cast<unsigned char>(line[i + j]) - 32u) & 63u;
        const char b[3] = {char((v[0] << 2) | (v[1] >> 4)), char(((v[1] & 15) << 4) | (v[2] >> 2)),
                           char(((v[2] & 3) << 6) | v[3])};
        out.append(b, 3);
    }
    // Groups always give three bytes, so the count from the first character trims the padding
    // ones.
    return out.left(n);
}

// Sets TZ for the life of the object and puts the old value back.
class ScopedTimeZone {
public:
    // Whether TZ was set is kept apart from its value, so an unset variable is restored as unset
    // rather than empty.
    explicit ScopedTimeZone(const char *tz) : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
    {
        qputenv("TZ", tz);
        // tzset makes the C library read the new TZ before local-time functions use it.
        tzset();
    }
    ~ScopedTimeZone()
    {
        // Puts back the saved value, or removes the variable if it had none, then calls tzset
        // again so later rows see the original zone.
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    QByteArray m_old;
};

} // namespace

// Tests for the encoders: table rows give fixed vectors, while seeded random inputs check line
// layout, round trips and agreement between whole and chunked encoding.
class TestEncoders : public QObject {
    Q_OBJECT

private slots:
    void base64Vectors_data();
    void base64Vectors();
    void base64LineLayout_data();
    void base64LineLayout();
    void base64ChunkedEqualsWhole_data();
    void base64ChunkedEqualsWhole();
    void base64AppendUsesSpareCapacity();
    void base64String_data();
    void base64String();

    void decodeBase64_data();
    void decodeBase64();
    void decodeBase64RoundTrip();

    void uuEncode_data();
    void uuEncode();
    void uuEncodeDecodesBack();

    void headerText_data();
    void headerText();
    void headerTextLongEightBit();

    void timeZoneOffset_data();
    void timeZoneOffset();
    void localTimeZoneOffset_data();
    void localTimeZoneOffset();

    void rfcDate_data();
    void rfcDate();

    void messageIdShape();
    void messageIdDistinctWithinOneMillisecond();

    void boundary_data();
    void boundary();

    void codePage_data();
    void codePage();
};

void TestEncoders::base64Vectors_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    // RFC 4648 section 10.
    QTest::newRow("rfc4648 empty") << QByteArray() << QByteArray();
    // Every output line, the last one included, ends in CR LF; only empty input gives nothing.
    QTest::newRow("rfc4648 f") << QByteArray("f") << QByteArray("Zg==\r\n");
    QTest::newRow("rfc4648 fo") << QByteArray("fo") << QByteArray("Zm8=\r\n");
    QTest::newRow("rfc4648 foo") << QByteArray("foo") << QByteArray("Zm9v\r\n");
    QTest::newRow("rfc4648 foob") << QByteArray("foob") << QByteArray("Zm9vYg==\r\n");
    QTest::newRow("rfc4648 fooba") << QByteArray("fooba") << QByteArray("Zm9vYmE=\r\n");
    QTest::newRow("rfc4648 foobar") << QByteArray("foobar") << QByteArray("Zm9vYmFy\r\n");
    // Every 6-bit value, including the last two alphabet characters.
    QTest::newRow("high bytes") << QByteArray("\xFB\xFF\xBF", 3) << QByteArray("+/+/\r\n");
    QTest::newRow("zero bytes") << QByteArray(4, '\0') << QByteArray("AAAAAA==\r\n");
    // 57 bytes fill exactly one 76-character line; the 58th starts a second one.
    QTest::newRow("57 bytes one line") << QByteArray(57, '\0') << QByteArray(76, 'A') + "\r\n";
    QTest::newRow("58 bytes two lines")
        << QByteArray(58, '\0') << QByteArray(76, 'A') + "\r\nAA==\r\n";
}

void TestEncoders::base64Vectors()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(EncodeBase64(input), expected);

    // The append form must add to what the buffer already holds without touching "prefix".
    QByteArray appended("prefix");
    EncodeBase64Append(input.constData(), input.size(), appended);
    QCOMPARE(appended, QByteArray("prefix") + expected);
}

void TestEncoders::base64LineLayout_data()
{
    QTest::addColumn<int>("size");
    // The sizes sit on either side of one, two and 200 lines of 57 bytes; 11400 is 200 × 57.
    for (int n : {1, 2, 3, 56, 57, 58, 113, 114, 115, 1000, 11399, 11400, 11401})
        QTest::addRow("%d bytes", n) << n;
}

void TestEncoders::base64LineLayout()
{
    QFETCH(int, size);
    QRandomGenerator rng{quint32(size)};
    const QByteArray input = randomBytes(rng, size);
    const QByteArray out = EncodeBase64(input);

    QVERIFY(out.endsWith("\r\n"));
    // Dropping the final CR LF and splitting on LF leaves each inner line with its CR still
    // attached.
    const QList<QByteArray> lines = out.chopped(2).split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const bool last = i == lines.size() - 1;
        const QByteArray line = last ? lines[i] : lines[i].chopped(1);
        if (!last) {
            QVERIFY2(lines[i].endsWith('\r'), "line break is not CR LF");
            QCOMPARE(line.size(), 76);
        } else {
            QVERIFY(line.size() >= 4 && line.size() <= 76);
            QCOMPARE(line.size() % 4, 0);
        }
        QVERIFY(!line.contains('\r'));
    }
    // One line per started 57 bytes: 58 bytes give (58 + 56) / 57 = 2 lines.
    QCOMPARE(lines.size(), (size + 56) / 57);
    // Qt's own decoder is the reference.
    QCOMPARE(QByteArray::fromBase64(QByteArray(out).replace("\r\n", "")), input);
}

void TestEncoders::base64ChunkedEqualsWhole_data()
{
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("total");
    // Each chunk size is a multiple of 57, so every chunk but the last ends on a full line and
    // full groups, and encoding piece by piece must equal encoding the whole.
    QTest::newRow("file pieces of 11400") << 11400 << 11400 * 7 + 4321;
    QTest::newRow("one line per piece") << 57 << 57 * 40 + 1;
    QTest::newRow("pieces of 570, exact multiple") << 570 << 570 * 9;
    QTest::newRow("last piece of two bytes") << 11400 << 11400 * 2 + 2;
}

void TestEncoders::base64ChunkedEqualsWhole()
{
    QFETCH(int, chunk);
    QFETCH(int, total);
    QRandomGenerator rng(quint32(chunk) * 31u + quint32(total));
    const QByteArray input = randomBytes(rng, total);

    QByteArray pieces;
    for (qsizetype off = 0; off < input.size(); off += chunk)
        pieces += EncodeBase64(input.mid(off, chunk));
    QCOMPARE(pieces, EncodeBase64(input));

    QByteArray appended;
    for (qsizetype off = 0; off < input.size(); off += chunk)
        EncodeBase64Append(input.constData() + off, qMin<qsizetype>(chunk, total - off), appended);
    QCOMPARE(appended, pieces);
}

void TestEncoders::base64AppendUsesSpareCapacity()
{
    QRandomGenerator rng(7);
    const QByteArray input = randomBytes(rng, 11400);
    QByteArray out;
    out.reserve(20000);
    out.append("x");
    const char *before = out.constData();
    EncodeBase64Append(input.constData(), input.size(), out);
    // 11400 bytes make 200 lines of 76 characters plus CR LF, 78 bytes each, after the one-byte
    // prefix.
    QCOMPARE(out.size(), 1 + 200 * 78);
    // 20000 reserved bytes hold all 15601, so an unchanged data pointer shows the output went into
    // spare capacity without a reallocation.
    QCOMPARE(out.constData(), before);

    // An empty piece adds nothing, not even a line end.
    EncodeBase64Append(input.constData(), 0, out);
    QCOMPARE(out.size(), 1 + 200 * 78);
}

void TestEncoders::base64String_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("abc") << "abc" << "YWJj\r\n";
    QTest::newRow("empty has no line end") << "" << "";
    // ANSI bytes, not UTF-8: "ü" is one byte FC.
    QTest::newRow("latin letters") << QStringLiteral("Grüße") << "R3L832U=\r\n";
    QTest::newRow("euro sign is byte 80") << QStringLiteral("€") << "gA==\r\n";
    // 58 one-byte characters encode to 80 characters, broken after the 76th.
    QTest::newRow("user name of 58 bytes breaks after 76")
        << QString(58, QLatin1Char('u'))
        << QString::fromLatin1(QByteArray(58, 'u').toBase64().insert(76, "\r\n") + "\r\n");
}

void TestEncoders::base64String()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(EncodeBase64String(text), expected);
}

void TestEncoders::decodeBase64_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("three bytes") << "YWJj" << "abc";
    QTest::newRow("two pads") << "YQ==" << "a";
    QTest::newRow("one pad") << "YWI=" << "ab";
    // An "=" does not end decoding; groups after a padded one still count.
    QTest::newRow("padding does not end decoding") << "YQ==YWJj" << "aabc";
    QTest::newRow("empty") << "" << "";
    // Positions past the end read as "A".
    QTest::newRow("short group fills with zero bytes") << "YQ" << QStringLiteral("a") + QChar(0) + QChar(0);
    // The missing fourth character reads as "A": 'J' is 9, and (9 & 3) << 6 gives 64, which is
    // '@'.
    QTest::newRow("three of four") << "YWJ" << "ab@";
    // A group with padding in its first or second position yields no bytes, and decoding continues
    // with the next group.
    QTest::newRow("pad in the first position gives nothing") << "=AAAYWJj" << "abc";
    QTest::newRow("pad in the second position gives nothing") << "Y===YWJj" << "abc";
    // With padding in the third position and no fourth character, the group gives only the one
    // byte its first two characters hold.
    QTest::newRow("pad in the third position, group not filled") << "YQ=" << "a";
    // Bytes come back through the ANSI code page.
    QTest::newRow("byte 80 is the euro sign") << "gA==" << QStringLiteral("€");
    QTest::newRow("byte FF") << "/w==" << QStringLiteral("ÿ");
    QTest::newRow("plus and slash") << "+/+/" << QString::fromLatin1("\xFB\xFF\xBF");

    // Anything outside the 65 characters voids the whole result, good groups included.
    QTest::newRow("trailing CR LF") << "YWJj\r\n" << "";
    QTest::newRow("line break inside") << "YWJj\r\nYWJj" << "";
    QTest::newRow("space") << "YW Jj" << "";
    QTest::newRow("url-safe minus") << "YWJj-w==" << "";
    QTest::newRow("url-safe underscore") << "_w==" << "";
    QTest::newRow("non-ASCII letter") << QStringLiteral("YWJé") << "";
    QTest::newRow("nul character") << QStringLiteral("YW") + QChar(0) + "j" << "";
    QTest::newRow("fullwidth A") << QStringLiteral("YWJ\uFF21") << "";
}

void TestEncoders::decodeBase64()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(DecodeBase64String(input), expected);
}

void TestEncoders::decodeBase64RoundTrip()
{
    QRandomGenerator rng(1234);
    for (int n = 1; n <= 200; ++n) {
        // The text comes from ANSI bytes so every character maps back to one byte through the code
        // page.
        const QString text = fromAnsi(randomBytes(rng, n));
        // Line breaks are removed because the decoder rejects CR and LF.
        const QString encoded = EncodeBase64String(text).remove(QStringLiteral("\r\n"));
        QCOMPARE(DecodeBase64String(encoded), text);
    }
}

void TestEncoders::uuEncode_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    // The line starts with a length character, 32 plus the byte count, followed by four characters
    // per three bytes.
    QTest::newRow("three characters") << QByteArray("abc") << QByteArray("#86)C");
    // Short last slice: only the needed characters, then "=" or "==".
    QTest::newRow("two characters") << QByteArray("ab") << QByteArray("\"86(=");
    QTest::newRow("one character") << QByteArray("a") << QByteArray("!80==");
    // Zero is written as a backtick, never as a blank.
    QTest::newRow("empty is the zero length alone") << QByteArray() << QByteArray("`");
    // The length character holds only 6 bits, so 63 bytes is the most one line can carry; longer
    // input gives an empty result.
    QTest::newRow("64 characters are refused") << QByteArray(64, 'x') << QByteArray();
    // 63 zero bytes give the length character '_' (32 + 63) and 84 backticks, 21 groups of four.
    QTest::newRow("63 characters still fit")
        << QByteArray(63, '\0') << QByteArray("_") + QByteArray(84, '`');
    // binascii.b2a_uu(bytes(range(45)), backtick=True) without its newline.
    QByteArray counting(45, Qt::Uninitialized);
    for (int i = 0; i < 45; ++i)
        counting[i] = char(i);
    QTest::newRow("45 bytes 0..44 as binascii")
        << counting << QByteArray("M``$\"`P0%!@<(\"0H+#`T.#Q`1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL");
    // binascii.b2a_uu(data, backtick=True) for 45 high and mixed bytes.
    QTest::newRow("45 mixed bytes as binascii")
        << QByteArray::fromHex("c8ed12375c81a6cbf0153a5f84a9cef3183d6287acd1f61b40658aafd4f91e43688db2d7fc"
                               "21466b90b5daff24")
        << QByteArray("MR.T2-UR!ILOP%3I?A*G.\\Q@]8H>LT?8;0&6*K]3Y'D-HC;+7_\"%&:Y\"UVO\\D");
}

void TestEncoders::uuEncode()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(UUEncodeLineBytes(input.constData(), input.size()), expected);
    // The string form runs its text through the ANSI code page and must give the same characters.
    QCOMPARE(UUEncodeLine(fromAnsi(input)), QString::fromLatin1(expected));
}

void TestEncoders::uuEncodeDecodesBack()
{
    QRandomGenerator rng(99);
    // Every length a line allows, 0 through 63, must decode back through the reference decoder.
    for (int n = 0; n <= 63; ++n) {
        const QByteArray input = randomBytes(rng, n);
        const QByteArray line = UUEncodeLineBytes(input.constData(), input.size());
        QCOMPARE(uuDecodeLine(line), input);
        // A blank never appears: value 0 is the backtick.
        for (char c : line)
            QVERIFY2(c > ' ' && c <= '`', line.constData());
    }
}

void TestEncoders::headerText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("quote");
    QTest::addColumn<QString>("expected");

    // Quoting wraps plain ASCII in double quotes and escapes quote and backslash; without quoting
    // the text passes unchanged.
    QTest::newRow("ascii quoted") << "Hello" << true << "\"Hello\"";
    QTest::newRow("ascii plain") << "Hello" << false << "Hello";
    QTest::newRow("empty plain") << "" << false << "";
    QTest::newRow("empty quoted") << "" << true << "\"\"";
    QTest::newRow("quote and backslash escaped")
        << "Say \"hi\" \\ bye" << true << "\"Say \\\"hi\\\" \\\\ bye\"";
    QTest::newRow("plain leaves quotes alone") << "Say \"hi\"" << false << "Say \"hi\"";
    // Text needing encoding becomes one base64 encoded word whether quoting was asked for or not.
    QTest::newRow("8-bit quoted") << QStringLiteral("Grüße") << true << "=?ISO-8859-1?B?R3L832U=?=";
    QTest::newRow("8-bit plain") << QStringLiteral("Grüße") << false << "=?ISO-8859-1?B?R3L832U=?=";
    // 127 counts as 8-bit; control characters below 32 do not.
    QTest::newRow("DEL is encoded") << QStringLiteral("abc\x7F") << false << "=?ISO-8859-1?B?YWJjfw==?=";
    QTest::newRow("tab is not encoded") << "a\tb" << true << "\"a\tb\"";
    // ISO-8859-1 has no euro sign: its Windows-1252 byte would read as a C1 control.
    QTest::newRow("euro goes as UTF-8") << QStringLiteral("€") << false << "=?UTF-8?B?4oKs?=";
    QTest::newRow("C1 control goes as UTF-8") << QStringLiteral("\u0085") << false << "=?UTF-8?B?woU=?=";
    QTest::newRow("beyond the code page goes as UTF-8") << QStringLiteral("Ω") << true << "=?UTF-8?B?zqk=?=";
    // One character outside Latin-1 switches the whole text to UTF-8, the umlaut included.
    QTest::newRow("umlaut with a euro: all UTF-8") << QStringLiteral("ü€") << true << "=?UTF-8?B?w7zigqw=?=";
}

void TestEncoders::headerText()
{
    QFETCH(QString, text);
    QFETCH(bool, quote);
    QFETCH(QString, expected);
    QCOMPARE(EncodeHeaderText(text, quote), expected);
}

void TestEncoders::headerTextLongEightBit()
{
    // Each encoded word carries 42 bytes, which fill 56 base64 characters without padding: 43
    // characters need two words, 85 need three, and 130 need four.
    for (int length : {42, 43, 84, 85, 130}) {
        const QString text = QStringLiteral("ü") + QString(length - 1, QLatin1Char('a'));
        const QStringList words = EncodeHeaderText(text, true).split(QStringLiteral("\r\n\t"));
        QCOMPARE(words.size(), (length + 41) / 42);

        QByteArray decoded;
        for (qsizetype i = 0; i < words.size(); ++i) {
            const QString &w = words[i];
            QVERIFY(w.startsWith(QLatin1String("=?ISO-8859-1?B?")) && w.endsWith(QLatin1String("?=")));
            // The prefix "=?ISO-8859-1?B?" is 15 characters and the suffix "?=" 2, hence the 17
            // cut from the word's length.
            const QByteArray b64 = w.mid(15, w.size() - 17).toLatin1();
            QVERIFY(!b64.contains('\r') && !b64.contains('\n'));
            if (i + 1 < words.size()) {
                QCOMPARE(b64.size(), 56); // full slice: no padding
                QVERIFY(!b64.contains('='));
            }
            decoded += QByteArray::fromBase64(b64);
        }
        QCOMPARE(decoded, toAnsi(text));
        // The first word takes 42 bytes, or all of them when the text is shorter.
        QCOMPARE(QByteArray::fromBase64(words[0].mid(15, 56).toLatin1()).size(), qMin(42, length));
    }
}

void TestEncoders::timeZoneOffset_data()
{
    QTest::addColumn<int>("minutesEast");
    QTest::addColumn<QString>("expected");
    // The offset is a sign and two digits each for hours and minutes: 825 minutes east gives 13 h
    // 45 min, "+1345".
    QTest::newRow("CET") << 60 << "+0100";
    QTest::newRow("EST") << -300 << "-0500";
    QTest::newRow("India") << 330 << "+0530";
    QTest::newRow("Newfoundland") << -210 << "-0330";
    QTest::newRow("UTC") << 0 << "+0000";
    // A zone under an hour behind keeps its minus sign even though the hour digits are zero.
    QTest::newRow("half an hour behind") << -30 << "-0030";
    QTest::newRow("Chatham daylight") << 825 << "+1345";
}

void TestEncoders::timeZoneOffset()
{
    QFETCH(int, minutesEast);
    QFETCH(QString, expected);
    QCOMPARE(TimeZoneOffsetText(minutesEast), expected);
}

void TestEncoders::localTimeZoneOffset_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<QString>("expected");
    // POSIX TZ strings: the offset is given west of UTC.
    QTest::newRow("UTC") << QByteArray("UTC0") << "+0000";
    QTest::newRow("India") << QByteArray("IST-5:30") << "+0530";
    QTest::newRow("Newfoundland, no daylight rule") << QByteArray("NST3:30") << "-0330";
    // 30 minutes west of UTC gives "-0030".
    QTest::newRow("half an hour behind") << QByteArray("XXX0:30") << "-0030";
}

void TestEncoders::localTimeZoneOffset()
{
    QFETCH(QByteArray, tz);
    QFETCH(QString, expected);
    // The zone applies only to this row; the destructor restores TZ afterwards.
    ScopedTimeZone zone(tz.constData());
    QCOMPARE(LocalTimeZoneOffset(), expected);
}

void TestEncoders::rfcDate_data()
{
    QTest::addColumn<QDateTime>("local");
    QTest::addColumn<QString>("offset");
    QTest::addColumn<QString>("expected");
    // The day has no leading zero, the year has at least four digits and is never truncated, and
    // milliseconds are dropped. The offset text comes from the caller, not from the QDateTime.
    QTest::newRow("Sunday, one-digit day")
        << QDateTime(QDate(2026, 12, 6), QTime(3, 2, 9)) << "+0100" << "Sun, 6 Dec 2026 03:02:09 +0100";
    QTest::newRow("Saturday before midnight")
        << QDateTime(QDate(2026, 12, 12), QTime(23, 59, 59)) << "-0330" << "Sat, 12 Dec 2026 23:59:59 -0330";
    QTest::newRow("Monday in January")
        << QDateTime(QDate(2024, 1, 1), QTime(0, 0, 0)) << "+0530" << "Mon, 1 Jan 2024 00:00:00 +0530";
    QTest::newRow("leap day, milliseconds dropped")
        << QDateTime(QDate(2024, 2, 29), QTime(12, 30, 5, 999)) << "-0030" << "Thu, 29 Feb 2024 12:30:05 -0030";
    QTest::newRow("three-digit year padded")
        << QDateTime(QDate(999, 3, 4), QTime(5, 6, 7)) << "+0000" << "Mon, 4 Mar 0999 05:06:07 +0000";
    QTest::newRow("five-digit year")
        << QDateTime(QDate(10000, 1, 1), QTime(0, 0, 0)) << "+0000" << "Sat, 1 Jan 10000 00:00:00 +0000";
}

void TestEncoders::rfcDate()
{
    QFETCH(QDateTime, local);
    QFETCH(QString, offset);
    QFETCH(QString, expected);
    QCOMPARE(GetRFCDate(local, offset), expected);
}

void TestEncoders::messageIdShape()
{
    const QDateTime utc(QDate(2026, 12, 6), QTime(2, 2, 9, 45), Qt::UTC);
    QRandomGenerator rng(42);
    // Seventeen digits of UTC time down to milliseconds, a dot, 20 characters drawn from letters
    // and the digits 0 to 8, then "@" and the host.
    const QRegularExpression shape(QStringLiteral("^\\d{17}\\.[A-Za-z0-8]{20}@mail\\.example\\.org$"));
    const QString id = GetMessageID(utc, rng, QStringLiteral("mail.example.org"));
    QVERIFY2(shape.match(id).hasMatch(), qPrintable(id));
    QVERIFY(id.startsWith(QLatin1String("20261206020209045.")));

    // The digits are UTC even when the time arrives with an offset.
    const QDateTime shifted = utc.toOffsetFromUtc(3600);
    QVERIFY(GetMessageID(shifted, rng, QString()).startsWith(QLatin1String("20261206020209045.")));
    // An empty host still leaves the "@" at the end.
    QVERIFY(GetMessageID(utc, rng, QString()).endsWith(QLatin1Char('@')));

    // All 61 characters are drawn, and none beyond them.
    QSet<QChar> seen;
    for (int i = 0; i < 2000; ++i) {
        // Position 18 skips the 17 digits and the dot, leaving the 20 random characters.
        const QString r = GetMessageID(utc, rng, QString()).mid(18, 20);
        for (QChar c : r)
            seen.insert(c);
    }
    // 26 capitals, 26 small letters and the nine digits 0 to 8 make 61.
    QCOMPARE(seen.size(), 61);
    QVERIFY(!seen.contains(QLatin1Char('9')) && !seen.contains(QLatin1Char('+')));
}

void TestEncoders::messageIdDistinctWithinOneMillisecond()
{
    const QDateTime utc = QDateTime::currentDateTimeUtc();
    // Seeded from the global generator so each run draws different IDs; with one shared timestamp,
    // only the random part can keep the 10000 apart.
    QRandomGenerator rng(QRandomGenerator::global()->generate());
    QSet<QString> ids;
    for (int i = 0; i < 10000; ++i)
        ids.insert(GetMessageID(utc, rng, QStringLiteral("host")));
    QCOMPARE(ids.size(), 10000);
}

void TestEncoders::boundary_data()
{
    QTest::addColumn<quint32>("first");
    QTest::addColumn<quint32>("second");
    QTest::addColumn<QString>("expected");
    // Both values are written as eight upper-case hex digits with leading zeros kept.
    QTest::newRow("example") << 0xB51Au << 0xC1035Au << "----_=_NextPart_000_0000B51A.00C1035A";
    QTest::newRow("zeros keep eight digits") << 0u << 0u << "----_=_NextPart_000_00000000.00000000";
    QTest::newRow("all bits") << 0xFFFFFFFFu << 0x80000001u << "----_=_NextPart_000_FFFFFFFF.80000001";
    QTest::newRow("hex in upper case") << 0xABCDEF01u << 0x0A0B0C0Du << "----_=_NextPart_000_ABCDEF01.0A0B0C0D";
}

void TestEncoders::boundary()
{
    QFETCH(quint32, first);
    QFETCH(quint32, second);
    QFETCH(QString, expected);
    QCOMPARE(BoundaryText(first, second), expected);
}

// Windows-1252, one byte per character: the fast path (eight units at a time) and the table
// must agree at every position, so each special character is tried at every offset of
// strings up to three blocks long.
void TestEncoders::codePage_data()
{
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("expected");
    QTest::newRow("DEL") << 0x7F << 0x7F;
    QTest::newRow("NUL") << 0x00 << 0x00;
    QTest::newRow("euro") << 0x20AC << 0x80;
    // An unassigned position such as 0x81 maps to the same byte, while U+0080 and U+009F, having
    // no place in the page, become '?'.
    QTest::newRow("unassigned 0x81 kept") << 0x81 << 0x81;
    QTest::newRow("C1 0x80 not in the page") << 0x80 << int('?');
    QTest::newRow("C1 0x9F not in the page") << 0x9F << int('?');
    QTest::newRow("no-break space") << 0xA0 << 0xA0;
    QTest::newRow("y with diaeresis") << 0xFF << 0xFF;
    // U+0178 is one of the characters the page places in the 0x80–0x9F range, here at 0x9F.
    QTest::newRow("Y with diaeresis (0x178)") << 0x178 << 0x9F;
    QTest::newRow("dotless i (0x131)") << 0x131 << int('?');
    QTest::newRow("0x100") << 0x100 << int('?');
    QTest::newRow("0x8000 (sign bit)") << 0x8000 << int('?');
    QTest::newRow("0xFFFF") << 0xFFFF << int('?');
    QTest::newRow("lone surrogate") << 0xD800 << int('?');
}

void TestEncoders::codePage()
{
    QFETCH(int, unit);
    QFETCH(int, expected);
    // Lengths 1 to 24 cover up to three blocks of eight units, and the special unit is placed at
    // each position in turn.
    for (int length = 1; length <= 24; ++length) {
        for (int at = 0; at < length; ++at) {
            QString text(length, QLatin1Char('a'));
            text[at] = QChar(char16_t(unit));
            QByteArray want(length, 'a');
            want[at] = char(expected);
            QCOMPARE(toAnsi(text), want);
            // Decoding turns each byte into exactly one character.
            QCOMPARE(fromAnsi(want).size(), length);
        }
    }
    // Decoding gives back every character the page has.
    if (expected != '?')
        QCOMPARE(fromAnsi(QByteArray(1, char(expected))), QString(QChar(char16_t(unit))));
}

QTEST_APPLESS_MAIN(TestEncoders)
#include "tst_encoders.moc"
