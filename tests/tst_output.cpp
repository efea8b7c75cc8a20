// What postrider prints: hostile texts (a server's reply, a DNS label, decoded bytes) never
// reach the terminal with their control characters, and JSON lines give them back intact.

#include "cli/output.h"
#include "support/scriptedserver.h"
#include "text/textutil.h"
#include "support/testenv.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using namespace larkpost::cli;
using larkpost::test::ScriptedServer;

namespace {

// Terminal escapes as a hostile server would send them: clear screen, set the window title,
// colour, bell, a C1 CSI, NUL, backspace and DEL; then text that a terminal shows in another
// order than it came or not at all: a right-to-left override, a zero-width space, an isolate,
// a byte order mark, the line separator and a tag character beyond the BMP.
const QString kHostile = QStringLiteral("a\x1B[2J\x1B]0;owned\x07") + QChar(0x9B) + QStringLiteral("31m")
    + QChar(0) + QStringLiteral("b\x08\x7F\r\nc\td") + QStringLiteral("\u202Etxt.exe\u200B\u2066x\uFEFF\u2028")
    + QString::fromUcs4(U"\U000E0041") + QStringLiteral("end");

// The first character in UTF-8 bytes that may act on a terminal rather than show (a control
// other than the line end, a format character, U+2028 or U+2029): its index among the
// characters, -1 when none.
qsizetype firstControl(const QByteArray &bytes)
{
    const QList<uint> text = QString::fromUtf8(bytes).toUcs4();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char32_t u = text.at(i);
        if (u == u'\n')
            continue;
        if (u < 0x20 || (u >= 0x7F && u < 0xA0) || u == 0x2028 || u == 0x2029
            || QChar::category(u) == QChar::Other_Format)
            return i;
    }
    return -1;
}

using Line = std::function<QString(bool json, const QString &text)>;

} // namespace

Q_DECLARE_METATYPE(Line)

class TestOutput : public QObject {
    Q_OBJECT

private slots:
    void plainText_data();
    void plainText();
    void printable_data();
    void printable();
    void lines_data();
    void lines();
    void appendedStatusLine();
    void program_data();
    void program();
};

void TestOutput::plainText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain text unchanged") << "Sent to mx1.example.org" << "Sent to mx1.example.org";
    QTest::newRow("CR LF as before") << "550 no\r\n" << "550 no\\r\\n";
    QTest::newRow("ESC sequences") << "\x1B[2J\x1B]0;t\x07" << "\\x1b[2J\\x1b]0;t\\x07";
    QTest::newRow("NUL") << QStringLiteral("mx") + QChar(0) + QStringLiteral("evil") << "mx\\x00evil";
    QTest::newRow("TAB, backspace, DEL") << "a\tb\x08" "c\x7F" << "a\\tb\\x08c\\x7f";
    QTest::newRow("C1 controls") << QString(QChar(0x9B)) + QChar(0x85) << "\\x9b\\x85";
    // Format characters (Cf) and the separators: four lower-case hex digits.
    QTest::newRow("right-to-left override") << QStringLiteral("exe.\u202Etxt") << "exe.\\u202etxt";
    QTest::newRow("zero-width space, joiners, marks")
        << QStringLiteral("a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff") << "a\\u200bb\\u200cc\\u200dd\\u200ee\\u200ff";
    QTest::newRow("embeddings and overrides")
        << QStringLiteral("\u202A\u202B\u202C\u202D") << "\\u202a\\u202b\\u202c\\u202d";
    QTest::newRow("isolates") << QStringLiteral("\u2066x\u2067y\u2068z\u2069") << "\\u2066x\\u2067y\\u2068z\\u2069";
    QTest::newRow("byte order mark") << QStringLiteral("\uFEFF220 ok") << "\\ufeff220 ok";
    QTest::newRow("word joiner, invisible operators") << QStringLiteral("\u2060\u2062") << "\\u2060\\u2062";
    QTest::newRow("soft hyphen (Cf in Latin-1)") << QStringLiteral("mx\u00ADevil") << "mx\\u00adevil";
    QTest::newRow("Arabic letter mark") << QStringLiteral("\u061C") << "\\u061c";
    QTest::newRow("line and paragraph separators") << QStringLiteral("a\u2028b\u2029c") << "a\\u2028b\\u2029c";
    QTest::newRow("format characters alone, no control")
        << QStringLiteral("\u202E") << "\\u202e";
    // Beyond the BMP: eight digits.
    QTest::newRow("tag characters") << QString::fromUcs4(U"a\U000E0001\U000E0041\U000E007F")
                                    << "a\\U000e0001\\U000e0041\\U000e007f";
    QTest::newRow("musical format characters") << QString::fromUcs4(U"\U0001D173") << "\\U0001d173";
    QTest::newRow("controls and format characters together")
        << QStringLiteral("\x1B[1m\u202E\r\n") << "\\x1b[1m\\u202e\\r\\n";
    // Only controls and format characters change: backslashes, Latin-1 and beyond stay as they
    // are, letters and emoji beyond the BMP too, and so does a lone surrogate (it is no format
    // character and cannot come from decoded bytes).
    QTest::newRow("other characters kept") << QStringLiteral("C:\\x \u00A0\u00E9\u20AC") << QStringLiteral("C:\\x \u00A0\u00E9\u20AC");
    QTest::newRow("right-to-left script kept") << QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627")
                                               << QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627");
    QTest::newRow("emoji kept") << QString::fromUcs4(U"\U0001F4EE \U0001F600") << QString::fromUcs4(U"\U0001F4EE \U0001F600");
    QTest::newRow("no-break and ideographic space kept") << QStringLiteral("a\u00A0b\u3000c") << QStringLiteral("a\u00A0b\u3000c");
}

void TestOutput::plainText()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(PlainText(text), shown);
}

// The shared helper behind PlainText (and the component's status texts): the same escapes,
// and the length bound counts what is shown.
void TestOutput::printable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<QString>("shown");

    QTest::newRow("override") << QStringLiteral("550 \u202Egnp.exe") << 256 << "550 \\u202egnp.exe";
    QTest::newRow("separator, BOM, control") << QStringLiteral("\uFEFFa\u2029\x1B") << 256 << "\\ufeffa\\u2029\\x1b";
    QTest::newRow("beyond the BMP") << QString::fromUcs4(U"\U000E0020x") << 256 << "\\U000e0020x";
    QTest::newRow("cut after the limit") << QStringLiteral("abcdef") << 3 << "abc...";
    QTest::newRow("an escape is never cut") << QStringLiteral("ab\u202Ecd") << 3 << "ab\\u202e...";
    QTest::newRow("a pair is never cut") << QString::fromUcs4(U"ab\U0001F600cd") << 3
                                         << QString::fromUcs4(U"ab\U0001F600...");
}

void TestOutput::printable()
{
    QFETCH(QString, text);
    QFETCH(int, maxChars);
    QFETCH(QString, shown);
    QCOMPARE(larkpost::Printable(text, maxChars), shown);
    QCOMPARE(larkpost::HasUnprintable(text), larkpost::Printable(text, text.size() * 10) != text);
}

void TestOutput::lines_data()
{
    QTest::addColumn<Line>("line");
    QTest::addColumn<QString>("jsonField"); // where the text sits in the JSON object

    QTest::newRow("Status event") << Line(StatusLine) << "Status";
    QTest::newRow("SendFailed event") << Line(SendFailedLine) << "Explanation";
    QTest::newRow("MXQuery result") << Line([](bool json, const QString &t) { return TextResultLine(json, QStringLiteral("MXQuery"), t); })
                                    << "result";
    QTest::newRow("Get of a text property") << Line([](bool json, const QString &t) { return GetLine(json, QStringLiteral("Subject"), t); })
                                            << "result";
    QTest::newRow("Ping address") << Line([](bool json, const QString &t) {
        return PingLine(json, false, t, QStringLiteral("0"), QStringLiteral("0 bytes"), false);
    }) << "Address";
}

void TestOutput::lines()
{
    QFETCH(Line, line);
    QFETCH(QString, jsonField);

    const QByteArray plain = line(false, kHostile).toUtf8();
    QCOMPARE(firstControl(plain), qsizetype(-1));
    QVERIFY2(plain.contains("\\x1b[2J") && plain.contains("\\x00") && plain.contains("\\x9b"), plain.constData());
    QVERIFY2(plain.contains("\\u202etxt.exe\\u200b\\u2066x\\ufeff\\u2028\\U000e0041end"), plain.constData());

    // JSON escapes them too, and a JSON reader gets the text back as it was.
    const QByteArray json = line(true, kHostile).toUtf8();
    QCOMPARE(firstControl(json), qsizetype(-1));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    QVERIFY2(doc.isObject(), qPrintable(error.errorString() + QLatin1String(": ") + QString::fromUtf8(json)));
    QCOMPARE(doc.object().value(jsonField).toString(), kHostile);
}

// The status line appended for printing is StatusLine's text, UTF-8, with one line end.
void TestOutput::appendedStatusLine()
{
    const QStringList texts{QString(), QStringLiteral("Sending Message..."), QStringLiteral("Grüße € 😀"), kHostile};
    for (const bool json : {false, true}) {
        QByteArray out("before\n");
        QByteArray expected = out;
        for (const QString &t : texts) {
            larkpost::cli::AppendStatusLine(out, json, t);
            expected += StatusLine(json, t).toUtf8() + '\n';
        }
        QCOMPARE(out, expected);
    }
}

void TestOutput::program_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("plain") << false;
    QTest::newRow("json") << true;
}

// The real program against a server whose replies carry terminal escapes and a soft hyphen
// (the one format character of the code page), with an operation result that decodes to
// escapes as well and a property holding format characters beyond it.
void TestOutput::program()
{
    QFETCH(bool, json);

    ScriptedServer server({
        QStringLiteral("W: 554 \\x1b]0;owned\\x07\\x1b[2J\\0 denied\\xad\\r\\n"),
        QStringLiteral("C: QUIT"),
        QStringLiteral("W: 221 \\x1b[31mbye\\x9b\\r\\n"),
        QStringLiteral("CLOSE"),
    });
    QVERIFY(server.listening());

    const QByteArray decoded = QByteArray("\x1B[2J\x1B]0;t\x07x\0y\x7F", 14);
    const QString subject = QStringLiteral("invoice\u202Efdp.exe\u200B\u2028") + QString::fromUcs4(U"\U000E0001");
    QStringList args = {
        QStringLiteral("--SMTPHost=127.0.0.1"), QStringLiteral("--SMTPPort=%1").arg(server.port()),
        QStringLiteral("--from=a@example.org"), QStringLiteral("--Recipient=b@example.org"),
        QStringLiteral("--Subject=") + subject,
        QStringLiteral("--trace"), QStringLiteral("Send"),
        QStringLiteral("DecodeBase64String"), QString::fromLatin1(decoded.toBase64()),
        QStringLiteral("Get"), QStringLiteral("Subject"),
    };
    if (json)
        args.prepend(QStringLiteral("--json"));

    larkpost::test::IsolatedConfig config;
    QProcess process;
    process.start(larkpost::test::postriderPath(), args);
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    // The scripted server runs on this thread: keep it going while the program talks to it.
    const QDeadlineTimer deadline(60000);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        process.waitForFinished(10);
    }
    QVERIFY2(process.state() == QProcess::NotRunning, "postrider did not end");
    QCOMPARE(process.exitCode(), 1); // the send failed

    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(firstControl(out) < 0, out.toPercentEncoding(" :\\\n").constData());
    QVERIFY2(firstControl(err) < 0, err.toPercentEncoding(" :\\\n").constData());
    QVERIFY2(err.contains("S: 554"), err.constData()); // the trace did show the reply

    const QList<QByteArray> lines = out.trimmed().split('\n');
    if (json) {
        QJsonObject failed, result, get;
        for (const QByteArray &l : lines) {
            const QJsonObject o = QJsonDocument::fromJson(l).object();
            QVERIFY2(!o.isEmpty(), l.constData());
            if (o.value(QLatin1String("event")) == QLatin1String("SendFailed"))
                failed = o;
            if (o.value(QLatin1String("operation")) == QLatin1String("DecodeBase64String"))
                result = o;
            if (o.value(QLatin1String("operation")) == QLatin1String("Get"))
                get = o;
        }
        QVERIFY2(failed.value(QLatin1String("Explanation")).toString().contains(QStringLiteral("\x1B]0;owned\x07")),
                 out.constData());
        QVERIFY2(failed.value(QLatin1String("Explanation")).toString().contains(QStringLiteral("denied\u00AD")),
                 out.constData());
        QCOMPARE(result.value(QLatin1String("result")).toString(), QString::fromLatin1(decoded));
        QCOMPARE(get.value(QLatin1String("result")).toString(), subject);
    } else {
        QVERIFY2(out.contains("SendFailed: 554 \\x1b]0;owned\\x07\\x1b[2J\\x00 denied\\u00ad\\r\\n"), out.constData());
        QVERIFY2(lines.contains("DecodeBase64String: \\x1b[2J\\x1b]0;t\\x07x\\x00y\\x7f"), out.constData());
        QVERIFY2(lines.contains("Get Subject: invoice\\u202efdp.exe\\u200b\\u2028\\U000e0001"), out.constData());
    }
}

QTEST_GUILESS_MAIN(TestOutput)
#include "tst_output.moc"
