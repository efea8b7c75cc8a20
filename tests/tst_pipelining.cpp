// PIPELINING against scripted servers. The scripts read a whole group before answering
// anything, so a client that waits for each reply between the commands of a group never
// gets an answer and fails: a passing row shows the group went out together.

#include "support/harness.h"
#include "support/scriptedserver.h"

#include <QtTest>

using larkpost::test::Harness;
using larkpost::test::ScriptedServer;

namespace {

QStringList pipelinedStart()
{
    return {QStringLiteral("S: 220 fake ESMTP"), QStringLiteral("C: EHLO example.org"),
            QStringLiteral("W: 250-fake\\r\\n250 PIPELINING\\r\\n")};
}

// The three-recipient group.
QStringList group()
{
    return {QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("C: RCPT TO: <a@example.net>"),
            QStringLiteral("C: RCPT TO: <b@example.net>"), QStringLiteral("C: RCPT TO: <c@example.net>"),
            QStringLiteral("C: DATA")};
}

void prepare(Harness &h, quint16 port)
{
    h.useServer(port);
    h.postrider.setRecipient(QStringLiteral("a@example.net;b@example.net;c@example.net"));
    // EHLO (and so pipelining) comes with a login request; the server offers none usable.
    h.postrider.setUseAuthentication(true);
}

} // namespace

class TestPipelining : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refusals_data();
    void refusals();
    void accepted_data();
    void accepted();
    void keptConnection();
};

void TestPipelining::refusals_data()
{
    QTest::addColumn<QString>("answers");     // the server's answers to the group, escaped
    QTest::addColumn<QString>("explanation");
    QTest::addColumn<bool>("dataAccepted");   // DATA got 354: the client must hang up silently

    QTest::newRow("MAIL refused") << QStringLiteral("550 sender\\r\\n503 a\\r\\n503 b\\r\\n503 c\\r\\n503 data\\r\\n")
                                  << QStringLiteral("550 sender\r\n\r\n") << false;
    QTest::newRow("second of three RCPTs refused")
        << QStringLiteral("250 ok\\r\\n250 ok\\r\\n550 no such user\\r\\n250 ok\\r\\n554 no valid recipients\\r\\n")
        << QStringLiteral("550 no such user\r\n\r\n") << false;
    QTest::newRow("DATA refused") << QStringLiteral("250 ok\\r\\n250 ok\\r\\n250 ok\\r\\n250 ok\\r\\n554 not now\\r\\n")
                                  << QStringLiteral("554 not now\r\n\r\n") << false;
    QTest::newRow("RCPT refused, DATA accepted")
        << QStringLiteral("250 ok\\r\\n250 ok\\r\\n550 no such user\\r\\n250 ok\\r\\n354 go ahead\\r\\n")
        << QStringLiteral("550 no such user\r\n\r\n") << true;
    QTest::newRow("answers split across reads")
        << QStringLiteral("250 ok\\r\\n25") << QStringLiteral("") << false;   // completed below
}

void TestPipelining::refusals()
{
    QFETCH(QString, answers);
    QFETCH(QString, explanation);
    QFETCH(bool, dataAccepted);

    QStringList script = pipelinedStart() + group();
    if (explanation.isEmpty()) {
        // The same refusal as a row above, with replies cut in the middle of a code.
        script << QStringLiteral("T: 250 ok\\r\\n25") << QStringLiteral("T: 0 ok\\r\\n550 no\\r\\n2")
               << QStringLiteral("T: 50 ok\\r\\n554 no valid recipients\\r\\n");
        explanation = QStringLiteral("550 no\r\n\r\n");
    } else {
        script << QStringLiteral("W: ") + answers;
    }
    if (!dataAccepted)
        script << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye");
    else
        script << QStringLiteral("SILENT");
    ScriptedServer server(script);
    Harness h;
    prepare(h, server.port());
    h.postrider.Send();

    QCOMPARE(h.successes, 0);
    QCOMPARE(h.failures, QStringList{explanation});
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QVERIFY(server.finished());
    // Never a message to the accepted recipients, not even an empty one.
    QVERIFY(server.messages().isEmpty());
    if (dataAccepted) {
        QTRY_VERIFY(server.extraLines().isEmpty());
        QVERIFY(!server.clientLines().contains(QStringLiteral(".")));
        QVERIFY(!server.clientLines().contains(QStringLiteral("QUIT")));
    }
}

void TestPipelining::accepted_data()
{
    QTest::addColumn<bool>("allAtOnce");
    QTest::newRow("answers all at once") << true;
    QTest::newRow("answers one by one") << false;
}

void TestPipelining::accepted()
{
    QFETCH(bool, allAtOnce);
    QStringList script = pipelinedStart() + group();
    if (allAtOnce)
        script << QStringLiteral("W: 250 ok\\r\\n250 ok\\r\\n250 ok\\r\\n250 ok\\r\\n354 go\\r\\n");
    else
        script << QStringLiteral("S: 250 ok") << QStringLiteral("S: 250 ok") << QStringLiteral("S: 250 ok")
               << QStringLiteral("S: 250 ok") << QStringLiteral("S: 354 go");
    // The goodbye rides with the final dot: the server answers only once both are in.
    script << QStringLiteral("DATA") << QStringLiteral("C: QUIT") << QStringLiteral("W: 250 queued\\r\\n221 bye\\r\\n");
    ScriptedServer server(script);
    Harness h;
    prepare(h, server.port());
    h.postrider.Send();

    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QCOMPARE(h.failures, QStringList());
    QCOMPARE(h.successes, 1);
    QCOMPARE(server.messages().size(), 1);
    // The same events in the same order as one command at a time.
    const QStringList expected{QStringLiteral("Sending Sender Information..."), QStringLiteral("Sending Recipient Information..."),
                               QStringLiteral("Sending Message..."), QStringLiteral("Transmission Complete..."),
                               QStringLiteral("Closing Connection...")};
    QCOMPARE(h.statuses.mid(h.statuses.indexOf(expected.first())), expected);
    QCOMPARE(h.progress.last(), 100);
}

// Connect, Send, Send, Disconnect: each further message is the group, then the message.
void TestPipelining::keptConnection()
{
    QStringList script = pipelinedStart();
    const QStringList twoStep{QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("C: RCPT TO: <a@example.net>"),
                              QStringLiteral("C: DATA"), QStringLiteral("W: 250 ok\\r\\n250 ok\\r\\n354 go\\r\\n"),
                              QStringLiteral("DATA"), QStringLiteral("S: 250 queued")};
    script << twoStep << twoStep << QStringLiteral("C: QUIT") << QStringLiteral("S: 221 bye");
    ScriptedServer server(script);
    Harness h;
    prepare(h, server.port());
    h.postrider.setRecipient(QStringLiteral("a@example.net"));
    QVERIFY(h.postrider.Connect());
    h.postrider.Send();
    h.postrider.Send();
    h.postrider.Disconnect();
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    QVERIFY(server.finished());
    QCOMPARE(h.successes, 2);
    QCOMPARE(server.messages().size(), 2);
}

QTEST_GUILESS_MAIN(TestPipelining)
#include "tst_pipelining.moc"
