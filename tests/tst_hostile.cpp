// Hostile servers: whatever a server does, a send ends in exactly one SendFailed within its
// time limits, memory stays bounded, and the component can send again afterwards.

#include "support/harness.h"
#include "support/scriptedserver.h"

#include <QtTest>

using larkpost::test::Harness;
using larkpost::test::ScriptedServer;

namespace {

const QStringList kGood{QStringLiteral("S: 220 fake"), QStringLiteral("C: HELO example.org"), QStringLiteral("S: 250 hello"),
                        QStringLiteral("C: MAIL FROM: <me@example.org>"), QStringLiteral("S: 250 ok"),
                        QStringLiteral("C: RCPT TO: <you@example.net>"), QStringLiteral("S: 250 ok"), QStringLiteral("C: DATA"),
                        QStringLiteral("S: 354 go"), QStringLiteral("DATA"), QStringLiteral("S: 250 queued"),
                        QStringLiteral("C: QUIT"), QStringLiteral("S: 221 bye")};

} // namespace

class TestHostile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void oneFailureThenUsable_data();
    void oneFailureThenUsable();
    void statusTextsArePrintable();
};

void TestHostile::oneFailureThenUsable_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("explanation");   // empty: any single failure

    // The server hangs up right after each of its replies.
    for (int step : {1, 3, 5, 7, 9}) {
        QStringList s = kGood.mid(0, step);
        s << QStringLiteral("CLOSE");
        QTest::newRow(qPrintable(QStringLiteral("closes after step %1").arg(step))) << s << QString();
    }
    QTest::newRow("closes before greeting") << QStringList{QStringLiteral("CLOSE")} << QString();
    QTest::newRow("354 then close") << (kGood.mid(0, 9) << QStringLiteral("CLOSE")) << QString();
    QTest::newRow("10 MB reply line") << QStringList{QStringLiteral("W: 220 ") + QString(10 * 1024 * 1024, QLatin1Char('a'))}
                                      << QStringLiteral("Reply from the server exceeds 65536 bytes\r\n");
    QStringList endless{QStringLiteral("S: 220 fake"), QStringLiteral("C: HELO example.org")};
    for (int i = 0; i < 9000; ++i)
        endless << QStringLiteral("S: 250-and more");
    QTest::newRow("endless multi-line reply") << endless << QStringLiteral("Reply from the server exceeds 65536 bytes\r\n");
    QTest::newRow("garbage with NUL") << QStringList{QStringLiteral("W: \\0\\x01\\xff\\x1b[31m\\r\\n")}
                                      << QString::fromLatin1("\0\x01\xff\x1b[31m\r\n\r\n", 12);
    QTest::newRow("trickles the greeting") << QStringList{QStringLiteral("T: 220 slowly greeting you\\r\\n")}
                                           << QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request\r\n");
    QTest::newRow("silent after DATA") << (kGood.mid(0, 9) << QStringLiteral("SILENT"))
                                       << QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request\r\n");
}

void TestHostile::oneFailureThenUsable()
{
    QFETCH(QStringList, script);
    QFETCH(QString, explanation);
    Harness h;
    {
        ScriptedServer bad(script);
        h.useServer(bad.port());
        h.postrider.setConnectTimeout(1);
        h.postrider.setMessageTimeout(1);
        h.postrider.Send();
        QCOMPARE(h.failures.size(), 1);
        QCOMPARE(h.successes, 0);
        if (!explanation.isEmpty())
            QCOMPARE(h.failures.first(), explanation);
        QVERIFY(h.postrider.ErrorList().isEmpty());
    }
    ScriptedServer good(kGood);
    h.postrider.setSMTPPort(good.port());
    h.postrider.Send();
    QVERIFY2(good.failure().isEmpty(), qPrintable(good.failure()));
    QCOMPARE(h.successes, 1);
    QCOMPARE(h.failures.size(), 1);
}

void TestHostile::statusTextsArePrintable()
{
    Harness h;
    h.postrider.setSMTPHostValidation(0);
    h.postrider.setSMTPHost(QStringLiteral("evil\r\nhost\x1b[2J") + QString(1000, QLatin1Char('x')));
    h.postrider.setSMTPPort(1);
    h.postrider.setFrom(QStringLiteral("a@example.org"));
    h.postrider.setRecipient(QStringLiteral("b@example.org"));
    h.postrider.setConnectTimeout(1);
    h.postrider.Send();
    QVERIFY(!h.statuses.isEmpty());
    for (const QString &s : std::as_const(h.statuses)) {
        QVERIFY(s.size() < 400);
        for (const QChar c : s)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f, qPrintable(s));
    }
    QVERIFY(h.statuses.first().startsWith(QLatin1String("Connecting to SMTP Server (evil\\r\\nhost\\x1b[2Jxxx")));
    QCOMPARE(h.failures.size(), 1);
}

QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
