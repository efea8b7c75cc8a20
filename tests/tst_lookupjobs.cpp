// Lookups that do not hold their caller: the host lookup with a time limit, the MX query on a
// worker thread, and the component's host checks built on them. The fake services wait at a
// gate the test opens, so every "gave up" is shown by order of events, never by a clock.

#include "component/clsPostrider_p.h"
#include "resolver/lookupjobs.h"
#include "support/blockingservices.h"
#include "support/fakedns.h"
#include "support/harness.h"

#include <QFile>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>

using namespace larkpost;
using larkpost::test::BlockingServices;
using larkpost::test::FakeDns;
using larkpost::test::Harness;
using larkpost::test::LookupGate;

namespace {

const QString kAddress = QStringLiteral("192.0.2.7");
const QString kHost = QStringLiteral("mail.example.test");

// Runs one of the component's operations that look a host name up; what it filed or returned.
QString runOperation(clsPostrider &postrider, const QString &operation)
{
    QString name = kHost;
    if (operation == QLatin1String("setSMTPHost")) {
        postrider.setSMTPHost(name);
        return postrider.SMTPHost();
    }
    if (operation == QLatin1String("setPOP3Host")) {
        postrider.setPOP3Host(name);
        return postrider.POP3Host();
    }
    if (operation == QLatin1String("GetIPAddress"))
        return postrider.GetIPAddress(name);
    QString rtt, size;
    bool match = false;
    return postrider.Ping(name, rtt, size, match) ? QStringLiteral("true") : QString();
}

} // namespace

class tst_LookupJobs : public QObject {
    Q_OBJECT

private slots:
    void hostAddressWithin_data();
    void hostAddressWithin();
    void componentGivesUp_data();
    void componentGivesUp();
    void storedConnectTimeoutOutOfRange();
    void mxQueryAsync_data();
    void mxQueryAsync();
    void mxQueryAsyncDropped();
    void mxQueryAsyncOwnServers();
};

void tst_LookupJobs::hostAddressWithin_data()
{
    QTest::addColumn<bool>("openFirst");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<QString>("nameAfter");

    QTest::newRow("answered in time: name trimmed")
        << true << LookupGate::kSafetyMs << kAddress << false << kHost;
    QTest::newRow("no answer: gives up, name untouched")
        << false << 100 << QString() << true << QStringLiteral("  mail.example.test ");
}

void tst_LookupJobs::hostAddressWithin()
{
    QFETCH(bool, openFirst);
    QFETCH(int, timeoutMs);
    QFETCH(QString, address);
    QFETCH(bool, timedOut);
    QFETCH(QString, nameAfter);

    auto gate = std::make_shared<LookupGate>();
    if (openFirst)
        gate->open();
    QString name = QStringLiteral("  mail.example.test ");
    bool gaveUp = !timedOut;
    QCOMPARE(HostAddressWithin(std::make_shared<BlockingServices>(gate, kAddress), name, timeoutMs, &gaveUp), address);
    QCOMPARE(gaveUp, timedOut);
    QCOMPARE(name, nameAfter);
    // Returned while the lookup was still waiting: the caller did not wait for it.
    if (timedOut)
        QVERIFY(!gate->finished());

    gate->open();
    QVERIFY(gate->waitGone());
    QCOMPARE(name, nameAfter);
}

void tst_LookupJobs::componentGivesUp_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("filed");

    QTest::newRow("setSMTPHost") << "setSMTPHost" << "Invalid or Missing SMTP Host Name";
    QTest::newRow("setPOP3Host") << "setPOP3Host" << "Invalid or Missing POP3 Host Name";
    QTest::newRow("GetIPAddress") << "GetIPAddress" << "";
    QTest::newRow("Ping") << "Ping" << "";
}

void tst_LookupJobs::componentGivesUp()
{
    QFETCH(QString, operation);
    QFETCH(QString, filed);

    auto gate = std::make_shared<LookupGate>();
    {
        Harness h;
        h.postrider.setSMTPHostValidation(3);
        h.postrider.setConnectTimeout(1);
        clsPostriderPrivate::get(&h.postrider)->setNameServices(std::make_shared<BlockingServices>(gate, kAddress));

        QCOMPARE(runOperation(h.postrider, operation), QString());
        QVERIFY(gate->waitEntered(0));
        QVERIFY(!gate->finished());
        QCOMPARE(h.postrider.ErrorList(), filed.isEmpty() ? QStringList() : QStringList{filed});
        QCOMPARE(h.statuses, QStringList{QStringLiteral("No answer for host mail.example.test within 1 s")});

        // The late answer changes nothing.
        gate->open();
        clsPostriderPrivate::get(&h.postrider)->setNameServices(nullptr);
        QVERIFY(gate->waitGone());
        QCOMPARE(h.postrider.SMTPHost(), QString());
        QCOMPARE(h.postrider.POP3Host(), QString());
        QCOMPARE(h.postrider.ErrorList(), filed.isEmpty() ? QStringList() : QStringList{filed});
    }
}

void tst_LookupJobs::storedConnectTimeoutOutOfRange()
{
    // Stored settings are taken unchecked; a huge ConnectTimeout must still give a sane wait
    // (seconds times 1000 would overflow into no wait at all).
    auto gate = std::make_shared<LookupGate>();
    gate->open();
    Harness h;
    h.postrider.setSMTPHostValidation(3);
    clsPostriderPrivate *d = clsPostriderPrivate::get(&h.postrider);
    d->setNameServices(std::make_shared<BlockingServices>(gate, kAddress));
    d->connection.connectTimeout = std::numeric_limits<int>::max();

    h.postrider.setSMTPHost(kHost);
    QCOMPARE(h.postrider.SMTPHost(), kHost);
    QCOMPARE(h.postrider.ErrorList(), QStringList());
}

void tst_LookupJobs::mxQueryAsync_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error");

    QTest::newRow("exchanger") << "mx.example.test" << "";
    QTest::newRow("failure") << "" << "DNS server answered: server failure";
}

void tst_LookupJobs::mxQueryAsync()
{
    QFETCH(QString, host);
    QFETCH(QString, error);

    auto gate = std::make_shared<LookupGate>();
    QFuture<MxAnswer> future = MXQueryAsync(std::make_shared<BlockingServices>(gate, QString(), MxAnswer{host, error}),
                                            QStringLiteral("example.test"));
    QFutureWatcher<MxAnswer> watcher;
    QSignalSpy finished(&watcher, &QFutureWatcherBase::finished);
    watcher.setFuture(future);

    // Returned while the query still waits.
    QVERIFY(gate->waitEntered());
    QVERIFY(!future.isFinished());

    gate->open();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, LookupGate::kSafetyMs);
    QCOMPARE(future.resultCount(), 1);
    QCOMPARE(future.result().host, host);
    QCOMPARE(future.result().error, error);
    // The worker lets go of the services once done.
    QVERIFY(gate->waitGone());
}

void tst_LookupJobs::mxQueryAsyncDropped()
{
    // Caller, future and watcher all go while the query waits; the worker finishes on its
    // own (ASan shows any use of what the caller freed).
    auto gate = std::make_shared<LookupGate>();
    {
        auto services = std::make_shared<BlockingServices>(gate, QString(), MxAnswer{QStringLiteral("mx.example.test"), QString()});
        QFutureWatcher<MxAnswer> watcher;
        watcher.setFuture(MXQueryAsync(services, QStringLiteral("example.test")));
        QVERIFY(gate->waitEntered());
    }
    QVERIFY(!gate->finished());
    gate->open();
    QVERIFY(gate->waitGone());
    QCoreApplication::processEvents();
}

void tst_LookupJobs::mxQueryAsyncOwnServers()
{
    // Two name services, each pointed at its own DNS server, asked at once: each answer comes
    // from its own server, with nothing process-wide in between.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::unique_ptr<FakeDns> servers[2];
    std::shared_ptr<NameServices> services[2];
    for (int i = 0; i < 2; ++i) {
        const QByteArray exchange = "mx" + QByteArray::number(i) + ".example.test";
        servers[i] = std::make_unique<FakeDns>([exchange](const QByteArray &q) {
            return QList<FakeDns::Datagram>{{test::MxReply(q, {{10, exchange}}), FakeDns::From::Server}};
        });
        QString why;
        QVERIFY2(servers[i]->start(&why), qPrintable(why));
        const QString path = dir.filePath(QStringLiteral("resolv%1.conf").arg(i));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("nameserver " + servers[i]->endpoint().address.toLatin1() + "\ndomain example.test\n");
        file.close();
        modMXQuery::QueryOptions options;
        options.resolvConfPath = path;
        options.port = servers[i]->endpoint().port;
        options.reverseLookup = [](const QString &) { return QString(); };
        services[i] = std::make_shared<NameServices>(options);
    }

    QFuture<MxAnswer> futures[2] = {MXQueryAsync(services[0], QStringLiteral("example.test")),
                                    MXQueryAsync(services[1], QStringLiteral("example.test"))};
    for (int i = 0; i < 2; ++i) {
        futures[i].waitForFinished();
        QCOMPARE(futures[i].result().error, QString());
        QCOMPARE(futures[i].result().host, QStringLiteral("mx%1.example.test").arg(i));
        QCOMPARE(servers[i]->askedNames(), QStringList{QStringLiteral("example.test")});
    }
}

QTEST_GUILESS_MAIN(tst_LookupJobs)
#include "tst_lookupjobs.moc"
