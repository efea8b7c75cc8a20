// What postrider prints: hostile texts (a server's reply, a DNS label, decoded bytes) never
// reach the terminal with their control characters, and JSON lines give them back intact.

#include "cli/output.h"
#include "support/scriptedserver.h"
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
// colour, bell, a C1 CSI, NUL, backspace and DEL.
const QString kHostile = QStringLiteral("a\x1B[2J\x1B]0;owned\x07") + QChar(0x9B) + QStringLiteral("31m")
    + QChar(0) + QStringLiteral("b\x08\x7F\r\nc\td");

// The first control character in bytes (C0 but the line ends, DEL, or C1 in UTF-8), -1 when none.
qsizetype firstControl(const QByteArray &bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes.at(i));
        if ((b < 0x20 && b != '\n') || b == 0x7F)
            return i;
        if (b == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes.at(i + 1)) < 0xA0
            && static_cast<unsigned char>(bytes.at(i + 1)) >= 0x80)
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
    // Only controls change: backslashes, Latin-1 and beyond stay as they are.
    QTest::newRow("other characters kept") << QStringLiteral("C:\\x \u00A0\u00E9\u20AC") << QStringLiteral("C:\\x \u00A0\u00E9\u20AC");
}

void TestOutput::plainText()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(PlainText(text), shown);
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

// The real program against a server whose replies carry terminal escapes, with an operation
// result that decodes to them as well.
void TestOutput::program()
{
    QFETCH(bool, json);

    ScriptedServer server({
        QStringLiteral("W: 554 \\x1b]0;owned\\x07\\x1b[2J\\0 denied\\r\\n"),
        QStringLiteral("C: QUIT"),
        QStringLiteral("W: 221 \\x1b[31mbye\\x9b\\r\\n"),
        QStringLiteral("CLOSE"),
    });
    QVERIFY(server.listening());

    const QByteArray decoded = QByteArray("\x1B[2J\x1B]0;t\x07x\0y\x7F", 14);
    QStringList args = {
        QStringLiteral("--SMTPHost=127.0.0.1"), QStringLiteral("--SMTPPort=%1").arg(server.port()),
        QStringLiteral("--from=a@example.org"), QStringLiteral("--Recipient=b@example.org"),
        QStringLiteral("--trace"), QStringLiteral("Send"),
        QStringLiteral("DecodeBase64String"), QString::fromLatin1(decoded.toBase64()),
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
        QJsonObject failed, result;
        for (const QByteArray &l : lines) {
            const QJsonObject o = QJsonDocument::fromJson(l).object();
            QVERIFY2(!o.isEmpty(), l.constData());
            if (o.value(QLatin1String("event")) == QLatin1String("SendFailed"))
                failed = o;
            if (o.value(QLatin1String("operation")) == QLatin1String("DecodeBase64String"))
                result = o;
        }
        QVERIFY2(failed.value(QLatin1String("Explanation")).toString().contains(QStringLiteral("\x1B]0;owned\x07")),
                 out.constData());
        QCOMPARE(result.value(QLatin1String("result")).toString(), QString::fromLatin1(decoded));
    } else {
        QVERIFY2(out.contains("SendFailed: 554 \\x1b]0;owned\\x07\\x1b[2J\\x00 denied\\r\\n"), out.constData());
        QVERIFY2(lines.contains("DecodeBase64String: \\x1b[2J\\x1b]0;t\\x07x\\x00y\\x7f"), out.constData());
    }
}

QTEST_GUILESS_MAIN(TestOutput)
#include "tst_output.moc"
