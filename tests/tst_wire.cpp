// Pure texts of the wire: body line rules, header value safety, and reply assembly from a
// byte stream.

#include "mime/messagewriter.h"
#include "smtp/replyassembler.h"
#include "smtp/request.h"

#include <QtTest>

using namespace larkpost;

// Every slot calls the wire helpers directly on strings or bytes, with no socket; most are
// table-driven.
class TestWire : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void prepareBodyLines_data();
    void prepareBodyLines();
    void bodyInvariants();
    void headerSafe_data();
    void headerSafe();
    void addressEntries();
    void assembler_data();
    void assembler();
    void assemblerEveryByteSplit();
    void assemblerCap();
    void assemblerCapWholeLine();
    void replyCode_data();
    void replyCode();
    void enhancedCode_data();
    void enhancedCode();
};

void TestWire::prepareBodyLines_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    // 998 is the longest body line allowed without its CR LF, and the boundary the rows below
    // test.
    const QString a998(998, QLatin1Char('a'));
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("one line") << QStringLiteral("hello") << QStringLiteral("hello");
    QTest::newRow("crlf kept") << QStringLiteral("a\r\nb") << QStringLiteral("a\r\nb");
    QTest::newRow("lone lf is a break") << QStringLiteral("a\nb") << QStringLiteral("a\r\nb");
    QTest::newRow("lone cr is a break") << QStringLiteral("a\rb") << QStringLiteral("a\r\nb");
    QTest::newRow("mixed breaks") << QStringLiteral("a\r\nb\nc\rd") << QStringLiteral("a\r\nb\r\nc\r\nd");
    // The first CR is a lone break and CR LF is another, which leaves an empty line between a and
    // b.
    QTest::newRow("cr cr lf is two breaks") << QStringLiteral("a\r\r\nb") << QStringLiteral("a\r\n\r\nb");
    // Dot-stuffing: a line starting with "." gets a second one, so a lone "." in the text cannot
    // end DATA early.
    QTest::newRow("lone dot") << QStringLiteral("a\r\n.\r\nb") << QStringLiteral("a\r\n..\r\nb");
    QTest::newRow("leading dot") << QStringLiteral(".hidden") << QStringLiteral("..hidden");
    // A bare LF before "." still counts as a line start, so an end-of-data marker followed by a
    // command is stuffed and stays harmless.
    QTest::newRow("dot after lf") << QStringLiteral("x\n.\nMAIL FROM:<a@b>") << QStringLiteral("x\r\n..\r\nMAIL FROM:<a@b>");
    QTest::newRow("trailing break") << QStringLiteral("a\n") << QStringLiteral("a\r\n");
    QTest::newRow("998 stays") << a998 << a998;
    // 999 characters with no blank: cut after 998, and the one left over starts a new line.
    QTest::newRow("999 is cut") << a998 + QLatin1Char('b') << a998 + QStringLiteral("\r\nb");
    // 2000 characters split as 998 + 998 + 4.
    QTest::newRow("2000 without blanks")
        << QString(2000, QLatin1Char('x'))
        << QString(998, QLatin1Char('x')) + QStringLiteral("\r\n") + QString(998, QLatin1Char('x')) + QStringLiteral("\r\n")
               + QString(4, QLatin1Char('x'));
    // With a blank under the limit, the cut comes after the blank: 500 a plus the blank make a
    // 501-character first line, then 600 b.
    QTest::newRow("cut after last blank")
        << QString(500, QLatin1Char('a')) + QLatin1Char(' ') + QString(600, QLatin1Char('b'))
        << QString(500, QLatin1Char('a')) + QStringLiteral(" \r\n") + QString(600, QLatin1Char('b'));
    // 997 a plus the blank fill exactly 998, so the blank still ends the first line.
    QTest::newRow("blank at 998 stays with first piece")
        << QString(997, QLatin1Char('a')) + QLatin1Char(' ') + QString(10, QLatin1Char('b'))
        << QString(997, QLatin1Char('a')) + QStringLiteral(" \r\n") + QString(10, QLatin1Char('b'));
    // The piece after a cut is a new line, so its leading dot is stuffed like any other.
    QTest::newRow("piece starting with dot is stuffed")
        << a998 + QStringLiteral(".tail") << a998 + QStringLiteral("\r\n..tail");
    // Text beyond ISO-8859-1 goes quoted-printable, which carries long lines whole.
    QTest::newRow("UTF-8 text is not cut")
        << QStringLiteral(".Ж") + QString(2000, QLatin1Char('x')) + QStringLiteral("\n.")
        << QStringLiteral("..Ж") + QString(2000, QLatin1Char('x')) + QStringLiteral("\r\n..");
    // 1000 euro signs are beyond ISO-8859-1, so the line is left whole.
    QTest::newRow("euro makes it UTF-8") << QString(1000, QChar(0x20AC)) << QString(1000, QChar(0x20AC));
    // Stuffing counts toward the limit: 1 dot plus 998 z becomes 1000 characters. The first line
    // takes 2 dots and 996 z (998), and the last 2 z move to the next line.
    QTest::newRow("stuffed long line stays within 998")
        << QLatin1Char('.') + QString(998, QLatin1Char('z'))
        << QStringLiteral("..") + QString(996, QLatin1Char('z')) + QStringLiteral("\r\n") + QString(2, QLatin1Char('z'));
}

void TestWire::prepareBodyLines()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(PrepareBodyLines(in), out);
}

void TestWire::bodyInvariants()
{
    // Random bodies of dots, blanks, letters and every kind of break: the prepared text has
    // only CR LF breaks, no line over 998, and no line that a server would unstuff wrongly.
    QRandomGenerator rng(4242);
    // The ten characters weigh the draw: two of ten are dots and five are break characters, so
    // dots after breaks are common.
    const QString alphabet = QStringLiteral(".. ab\r\n\r\n\n");
    for (int round = 0; round < 300; ++round) {
        QString in;
        const int len = int(rng.bounded(3000));
        for (int i = 0; i < len; ++i)
            in += alphabet.at(int(rng.bounded(int(alphabet.size()))));
        // One round in four appends up to 2499 dots, forcing long dot lines that must be cut and
        // stuffed.
        if (rng.bounded(4) == 0)
            in += QString(int(rng.bounded(2500)), QLatin1Char('.'));
        const QString out = PrepareBodyLines(in);
        // After splitting on CR LF, any CR or LF left inside a piece would be a bare break.
        const QStringList lines = out.split(QLatin1String("\r\n"));
        for (const QString &l : lines) {
            QVERIFY(!l.contains(QLatin1Char('\r')) && !l.contains(QLatin1Char('\n')));
            QVERIFY2(l.size() <= 998, qPrintable(QString::number(l.size())));
        }
        // Unstuffing every line and joining the pieces gives back the text with CR LF breaks.
        QString unstuffed;
        for (const QString &l : lines)
            unstuffed += (l.startsWith(QLatin1Char('.')) ? l.mid(1) : l) + QLatin1Char('\n');
        QString expected = in;
        expected.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        QString joined = unstuffed;
        joined.chop(1);
        // Breaks are removed on both sides because cuts add breaks the input lacked. What is
        // checked is that no character is lost, added or left stuffed.
        QCOMPARE(joined.remove(QLatin1Char('\n')), QString(expected).remove(QLatin1Char('\n')));
    }
}

void TestWire::headerSafe_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("plain") << QStringLiteral("Hello") << QStringLiteral("Hello");
    // CR LF is one break and becomes one blank; the rows below show that LF CR and NUL take one
    // blank per character.
    QTest::newRow("crlf") << QStringLiteral("a\r\nb") << QStringLiteral("a b");
    QTest::newRow("lf") << QStringLiteral("a\nb") << QStringLiteral("a b");
    QTest::newRow("cr") << QStringLiteral("a\rb") << QStringLiteral("a b");
    QTest::newRow("lf cr is two") << QStringLiteral("a\n\rb") << QStringLiteral("a  b");
    // Folding the break into a blank keeps the value on one header line, so no Bcc header can be
    // started.
    QTest::newRow("injection") << QStringLiteral("Hi\r\nBcc: x@y") << QStringLiteral("Hi Bcc: x@y");
    // Each NUL becomes a blank, the trailing one too.
    QTest::newRow("NUL") << QStringLiteral("a\0b\0") << QStringLiteral("a b ");
    QTest::newRow("CR NUL LF is three") << QStringLiteral("a\r\0\nb") << QStringLiteral("a   b");
}

void TestWire::headerSafe()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(HeaderSafe(in), out);
}

void TestWire::addressEntries()
{
    // A plain display name is quoted and the address follows in angle brackets.
    QCOMPARE(AddressEntryText(QStringLiteral("Anna"), QStringLiteral("a@example.org")),
             QStringLiteral("\"Anna\" <a@example.org>"));
    // With no name, the address stands in as the name, trimmed inside the quotes, while the
    // bracketed address keeps its blanks.
    QCOMPARE(AddressEntryText(QString(), QStringLiteral(" a@example.org ")),
             QStringLiteral("\"a@example.org\" < a@example.org >"));
    // A name beyond ASCII is sent as an RFC 2047 B encoded word in ISO-8859-1 instead of quoted.
    QCOMPARE(AddressEntryText(QStringLiteral("Jürgen"), QStringLiteral("j@example.org")),
             QStringLiteral("=?ISO-8859-1?B?SvxyZ2Vu?= <j@example.org>"));
    // Quotes inside the name are escaped with backslashes within the quoted string.
    QCOMPARE(AddressEntryText(QStringLiteral("Say \"hi\""), QStringLiteral("s@example.org")),
             QStringLiteral("\"Say \\\"hi\\\"\" <s@example.org>"));
    // A name of blanks only counts as empty, so the address is used as the name.
    QCOMPARE(FromHeaderText(QStringLiteral("  "), QStringLiteral("me@example.org")),
             QStringLiteral("\"me@example.org\" <me@example.org>"));
    QCOMPARE(FromHeaderText(QStringLiteral("Me"), QStringLiteral("me@example.org")), QStringLiteral("\"Me\" <me@example.org>"));
}

void TestWire::assembler_data()
{
    // Each row feeds its arrivals in order and expects exactly the complete replies, in order; a
    // partial line is held for the next feed.
    QTest::addColumn<QByteArrayList>("arrivals");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::newRow("one line") << QByteArrayList{"250 ok\r\n"} << QByteArrayList{"250 ok\r\n"};
    QTest::newRow("split mid-line") << QByteArrayList{"25", "0 ok\r\n"} << QByteArrayList{"250 ok\r\n"};
    // A CR at the end of one read and its LF in the next still make one line end.
    QTest::newRow("split before lf") << QByteArrayList{"250 ok\r", "\n"} << QByteArrayList{"250 ok\r\n"};
    QTest::newRow("multi-line in one") << QByteArrayList{"250-a\r\n250-b\r\n250 c\r\n"}
                                       << QByteArrayList{"250-a\r\n250-b\r\n250 c\r\n"};
    // The reply is held until a line whose code is followed by a blank instead of a hyphen.
    QTest::newRow("multi-line over arrivals") << QByteArrayList{"250-a\r\n", "250-AUTH LOGIN\r\n", "250 c\r\n"}
                                              << QByteArrayList{"250-a\r\n250-AUTH LOGIN\r\n250 c\r\n"};
    QTest::newRow("two replies in one") << QByteArrayList{"220 hi\r\n250 ok\r\n"} << QByteArrayList{"220 hi\r\n", "250 ok\r\n"};
    QTest::newRow("code alone") << QByteArrayList{"250\r\n"} << QByteArrayList{"250\r\n"};
    QTest::newRow("bare lf ends a line") << QByteArrayList{"250-a\n250 b\n"} << QByteArrayList{"250-a\n250 b\n"};
    // Lines not in the SMTP code form each end a reply at once, as the POP3 and garbage rows show.
    QTest::newRow("pop3 is one line") << QByteArrayList{"+OK ready\r\n-ERR x\r\n"} << QByteArrayList{"+OK ready\r\n", "-ERR x\r\n"};
    QTest::newRow("garbage line ends a reply") << QByteArrayList{QByteArray("\0\x01zz\r\n", 6)}
                                               << QByteArrayList{QByteArray("\0\x01zz\r\n", 6)};
    // Without a line end nothing comes out, and that is not an overflow.
    QTest::newRow("incomplete waits") << QByteArrayList{"250-a\r\n250 b"} << QByteArrayList{};
}

void TestWire::assembler()
{
    QFETCH(QByteArrayList, arrivals);
    QFETCH(QByteArrayList, replies);
    ReplyAssembler a;
    QByteArrayList got;
    for (const QByteArray &b : arrivals)
        got += a.feed(b);
    QCOMPARE(got, replies);
    QVERIFY(!a.overflowed());
}

void TestWire::assemblerEveryByteSplit()
{
    // Three replies; every cut from 0 to the full size, empty pieces included, must give the same
    // list.
    const QByteArray stream = "220-x\r\n220 y\r\n250-SIZE\r\n250 AUTH LOGIN\r\n334 VXNlcg==\r\n";
    const QByteArrayList whole{"220-x\r\n220 y\r\n", "250-SIZE\r\n250 AUTH LOGIN\r\n", "334 VXNlcg==\r\n"};
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        ReplyAssembler a;
        QByteArrayList got = a.feed(stream.left(cut));
        got += a.feed(stream.mid(cut));
        QCOMPARE(got, whole);
    }
    ReplyAssembler bytewise;
    QByteArrayList got;
    // One byte per feed, the finest split there is.
    for (const char c : stream)
        got += bytewise.feed(QByteArray(1, c));
    QCOMPARE(got, whole);
}

void TestWire::assemblerCap()
{
    ReplyAssembler a;
    const QByteArray chunk(8192, 'x');
    // "220-" opens a continuation line that never ends, so the reply can never complete.
    QByteArrayList got = a.feed("220-");
    int fed = 0;
    // 1000 chunks of 8192 bytes bound the loop in case the cap never triggers.
    while (!a.overflowed() && fed < 1000) {
        got += a.feed(chunk);
        ++fed;
    }
    QVERIFY(a.overflowed());
    QVERIFY(got.isEmpty());
    // Overflow must be flagged within two chunks past MaxReplyBytes.
    QVERIFY(fed * chunk.size() <= ReplyAssembler::MaxReplyBytes + 2 * chunk.size());

    // An endless multi-line reply is capped the same way.
    ReplyAssembler b;
    fed = 0;
    // Each 10-byte line is complete but a continuation, so only the cap ends the reply; 100000
    // rounds bound the loop.
    while (!b.overflowed() && fed < 100000) {
        got += b.feed("250-more\r\n");
        ++fed;
    }
    QVERIFY(b.overflowed());
    QVERIFY(got.isEmpty());
}

// A last line whose end arrives in the same read as its start was once handed out whole,
// however long.
void TestWire::assemblerCapWholeLine()
{
    // 4 + (MaxReplyBytes - 6) + 2 is exactly MaxReplyBytes, and a reply of that size must still be
    // accepted.
    const QByteArray atCap = "250 " + QByteArray(ReplyAssembler::MaxReplyBytes - 6, 'x') + "\r\n";
    ReplyAssembler a;
    QCOMPARE(a.feed(atCap), QByteArrayList{atCap});
    QVERIFY(!a.overflowed());

    ReplyAssembler b;
    // The 11-byte first line pushes the total over the cap: nothing comes out, overflow is set and
    // no partial data is kept.
    QVERIFY(b.feed("250-first\r\n" + atCap).isEmpty());
    QVERIFY(b.overflowed());
    QVERIFY(!b.hasPartial());

    ReplyAssembler c;
    // The first reply is complete and handed out; the 70000-byte line after it, ended by a bare
    // LF, is over the cap and sets overflow.
    QCOMPARE(c.feed("220 hi\r\n" + QByteArray(70000, 'x') + "\n").size(), 1);
    QVERIFY(c.overflowed());
}

void TestWire::replyCode_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("code");
    // A code of -1 means MakeReply found no valid reply code.
    QTest::newRow("one line") << QByteArray("250 ok\r\n") << 250;
    QTest::newRow("code and blank") << QByteArray("250 \r\n") << 250;
    QTest::newRow("code alone") << QByteArray("250\r\n") << 250;
    QTest::newRow("code alone, bare lf") << QByteArray("250\n") << 250;
    QTest::newRow("multi-line, one code") << QByteArray("250-a\r\n250-b\r\n250 c\r\n") << 250;
    // A reply whose lines disagree has no code: "250-ok" must not make "554" a success.
    QTest::newRow("mixed codes") << QByteArray("250-ok\r\n554 rejected\r\n") << -1;
    QTest::newRow("mixed codes, refusal first") << QByteArray("554-no\r\n250 ok\r\n") << -1;
    QTest::newRow("mixed in the middle") << QByteArray("250-a\r\n251-b\r\n250 c\r\n") << -1;
    // After the code only a blank or a hyphen may follow.
    QTest::newRow("last line malformed") << QByteArray("250-a\r\n250x c\r\n") << -1;
    QTest::newRow("last line too short") << QByteArray("250-a\r\n25\r\n") << -1;
    QTest::newRow("first line malformed") << QByteArray("25o ok\r\n") << -1;
    QTest::newRow("letters after code") << QByteArray("250ok\r\n") << -1;
    // A reply whose last line is a continuation is incomplete and has no code.
    QTest::newRow("continuation last") << QByteArray("250-a\r\n") << -1;
    // 650 fails the range check on the code.
    QTest::newRow("code out of range") << QByteArray("650 ok\r\n") << -1;
    QTest::newRow("pop3") << QByteArray("+OK ready\r\n") << -1;
}

void TestWire::replyCode()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, code);
    QCOMPARE(larkpost::MakeReply(raw).code, code);
}

void TestWire::enhancedCode_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("enhanced");
    // The enhanced code follows the reply code and is taken from the last line.
    QTest::newRow("refusal") << QByteArray("550 5.7.1 relaying denied\r\n") << QStringLiteral("5.7.1");
    QTest::newRow("on the last line") << QByteArray("550-5.7.26 a\r\n550 5.7.26 unauthenticated\r\n") << QStringLiteral("5.7.26");
    QTest::newRow("success") << QByteArray("250 2.0.0 ok queued\r\n") << QStringLiteral("2.0.0");
    QTest::newRow("none") << QByteArray("550 no such user\r\n") << QString();
    // Its class digit must match the reply code's first digit, so 550 with 2.0.0 gives none.
    QTest::newRow("class differs from code") << QByteArray("550 2.0.0 odd\r\n") << QString();
    // Three dot-separated numeric parts are required, each of limited length; the rows below break
    // one rule each.
    QTest::newRow("too many digits") << QByteArray("550 5.1234.1 x\r\n") << QString();
    QTest::newRow("two parts") << QByteArray("550 5.1 x\r\n") << QString();
    QTest::newRow("letters") << QByteArray("550 5.a.1 x\r\n") << QString();
    // Without a valid reply code there is no enhanced code either.
    QTest::newRow("no code") << QByteArray("+OK 5.1.1\r\n") << QString();
}

void TestWire::enhancedCode()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, enhanced);
    QCOMPARE(larkpost::EnhancedStatusCode(larkpost::MakeReply(raw)), enhanced);
}

QTEST_GUILESS_MAIN(TestWire)
#include "tst_wire.moc"
