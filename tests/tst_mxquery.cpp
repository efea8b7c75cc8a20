// The MX lookup against a scripted DNS server and against dnsmasq, both on loopback.

#include "resolver/dnsmessage.h"
#include "resolver/mxquery.h"
#include "support/fakedns.h"

#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using namespace larkpost;
using namespace larkpost::test;
namespace mx = larkpost::modMXQuery;

using Script = FakeDns::Script;
Q_DECLARE_METATYPE(Script)

namespace {

const QString kNoServers = QStringLiteral("No DNS entries found, MX Query cannot contine.");
const QString kNoDomain = QStringLiteral("No Valid Domain Specified");
const QString kReceiveFailed = QStringLiteral("Problem receiving MX query");
const QString kMalformed = QStringLiteral("Malformed DNS reply: ");

QList<FakeDns::Datagram> send(const QByteArray &bytes, FakeDns::From from = FakeDns::From::Server)
{
    return {FakeDns::Datagram{bytes, from}};
}

// Answers every name in withMx with "mx.<name>", every other one with an empty reply.
Script mxFor(const QStringList &withMx)
{
    return [withMx](const QByteArray &q) {
        const QString name = QueryName(q);
        if (withMx.contains(name))
            return send(MxReply(q, {{10, "mx." + name.toLatin1()}}));
        return send(EmptyReply(q));
    };
}

// Stops the child by its own PID whichever way the test ends.
struct ProcessGuard {
    QProcess &process;
    ~ProcessGuard()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

} // namespace

class tst_MxQuery : public QObject {
    Q_OBJECT

private:
    // Points the lookup at endpoint through a fresh resolver file ending in extraLines.
    void useServer(const DnsEndpoint &endpoint, const QString &extraLines);
    void writeResolvConf(const QString &text);

    QTemporaryDir m_dir;

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void reply_data();
    void reply();
    void queryIdsDiffer();
    void parentDomainRetry_data();
    void parentDomainRetry();
    void emptyDomainTakesDefault();
    void refusedDomain_data();
    void refusedDomain();
    void discoveryRepeatsWhileNoServer();
    void dnsmasq_data();
    void dnsmasq();
};

void tst_MxQuery::writeResolvConf(const QString &text)
{
    QFile file(m_dir.filePath(QStringLiteral("resolv.conf")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toLatin1());
}

void tst_MxQuery::useServer(const DnsEndpoint &endpoint, const QString &extraLines)
{
    writeResolvConf(QStringLiteral("# test resolver\nnameserver %1\n%2").arg(endpoint.address, extraLines));
    mx::SetResolvConfPathForTests(m_dir.filePath(QStringLiteral("resolv.conf")));
    // On port 53 the production port is used as is.
    mx::SetDnsPortForTests(endpoint.port == 53 ? 0 : endpoint.port);
}

void tst_MxQuery::initTestCase()
{
    DnsEndpoint endpoint;
    QString why;
    QVERIFY2(PickLoopbackDnsEndpoint(endpoint, &why), qPrintable(why));
    if (endpoint.port == 53)
        qInfo("test DNS servers listen on port 53 of %s", qPrintable(endpoint.address));
    else
        qInfo("port 53 cannot be bound here; test DNS servers use ephemeral ports (%u now)", endpoint.port);
}

void tst_MxQuery::init()
{
    QVERIFY(m_dir.isValid());
    // No test may depend on the machine's reverse DNS.
    mx::SetReverseLookupForTests([](const QString &) { return QString(); });
}

void tst_MxQuery::cleanupTestCase()
{
    mx::SetResolvConfPathForTests(QString());
    mx::SetDnsPortForTests(0);
    mx::SetReverseLookupForTests({});
}

void tst_MxQuery::reply_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error"); // ending in ": " means a prefix

    QTest::newRow("lowest preference wins") << Script([](const QByteArray &q) {
        return send(MxReply(q, {{20, "mx2.example.test"}, {10, "mx1.example.test"}, {10, "mx3.example.test"}}));
    }) << "mx1.example.test" << "";

    QTest::newRow("wrong ID ignored, then the right one taken") << Script([](const QByteArray &q) {
        return send(MxReply(q, {{1, "forged.example.org"}}, QueryId(q) ^ 0x0100))
            + send(MxReply(q, {{10, "mx1.example.test"}}));
    }) << "mx1.example.test" << "";

    QTest::newRow("wrong source port ignored") << Script([](const QByteArray &q) {
        return send(MxReply(q, {{1, "forged.example.org"}}), FakeDns::From::OtherPort)
            + send(MxReply(q, {{10, "mx1.example.test"}}));
    }) << "mx1.example.test" << "";

    QTest::newRow("only forged replies: wait runs out") << Script([](const QByteArray &q) {
        return send(MxReply(q, {{1, "forged.example.org"}}, QueryId(q) ^ 0xFFFF))
            + send(MxReply(q, {{1, "forged.example.org"}}), FakeDns::From::OtherPort);
    }) << "" << kReceiveFailed;

    QTest::newRow("silent server") << Script([](const QByteArray &) { return QList<FakeDns::Datagram>(); })
                                   << "" << kReceiveFailed;

    QTest::newRow("reply shorter than a header") << Script([](const QByteArray &q) {
        return send(q.left(2) + QByteArray("\x81\x80\x00", 3));
    }) << "" << kMalformed;

    QTest::newRow("answer count beyond the records") << Script([](const QByteArray &q) {
        QByteArray r = MxReply(q, {{10, "mx1.example.test"}});
        r[7] = 2; // ANCOUNT 2, one record present
        return send(r);
    }) << "" << kMalformed;

    QTest::newRow("CNAME only: no exchange") << Script([](const QByteArray &q) {
        QByteArray r = MxReply(q, {{10, "alias.example.test"}});
        r[EmptyReply(q).size() + 3] = 5; // low byte of the record's TYPE: CNAME
        return send(r);
    }) << "" << "";
}

void tst_MxQuery::reply()
{
    QFETCH(Script, script);
    QFETCH(QString, host);
    QFETCH(QString, error);

    FakeDns server(script);
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    useServer(server.endpoint(), QStringLiteral("domain example.test\n"));

    QString got = QStringLiteral("untouched");
    const QString result = mx::DnsMXQuery(QStringLiteral("example.test"), &got);
    QCOMPARE(result, host);
    if (error.endsWith(QLatin1String(": ")))
        QVERIFY2(got.startsWith(error) && got.size() > error.size(), qPrintable(got));
    else
        QCOMPARE(got, error);
    QCOMPARE(mx::State().BestMXHost, host);
    QCOMPARE(mx::State().CurrentDomain, QStringLiteral("example.test"));

    // One question, for MX of the domain, under a fresh ID.
    const QList<QByteArray> queries = server.queries();
    QCOMPARE(queries.size(), 1);
    QCOMPARE(queries.first().mid(2), dns::BuildMXQuery(0, "example.test").mid(2));
}

void tst_MxQuery::queryIdsDiffer()
{
    FakeDns server(mxFor({QStringLiteral("example.test")}));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    useServer(server.endpoint(), QStringLiteral("domain example.test\n"));

    for (int i = 0; i < 3; ++i) {
        QString error;
        QCOMPARE(mx::DnsMXQuery(QStringLiteral("example.test"), &error), QStringLiteral("mx.example.test"));
        QCOMPARE(error, QString());
    }
    QSet<quint16> ids;
    for (const QByteArray &q : server.queries())
        ids.insert(QueryId(q));
    // Three equal random IDs would happen once in 2^32 runs.
    QVERIFY(ids.size() > 1);
}

void tst_MxQuery::parentDomainRetry_data()
{
    QTest::addColumn<QString>("localDomain");
    QTest::addColumn<QStringList>("withMx");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QString>("host");

    QTest::newRow("chain ends at the base domain")
        << "example.test" << QStringList() << "a.b.example.test"
        << QStringList{"a.b.example.test", "b.example.test", "example.test"} << "";
    QTest::newRow("parent's exchange found")
        << "corp.example.test" << QStringList{"example.test"} << "host.corp.example.test"
        << QStringList{"host.corp.example.test", "corp.example.test", "example.test"} << "mx.example.test";
    QTest::newRow("answer stops the chain")
        << "example.test" << QStringList{"b.example.test", "example.test"} << "a.b.example.test"
        << QStringList{"a.b.example.test", "b.example.test"} << "mx.b.example.test";
    QTest::newRow("outside the base domain: one query")
        << "example.test" << QStringList() << "mail.example.org"
        << QStringList{"mail.example.org"} << "";
    QTest::newRow("base domain at the start: no retry")
        << "example.test" << QStringList() << "example.test.org"
        << QStringList{"example.test.org"} << "";
    // Dropping the first label of a name without "." leaves it as it was.
    QTest::newRow("single-label base inside a single label")
        << "test" << QStringList() << "mytest" << QStringList{"mytest"} << "";
}

void tst_MxQuery::parentDomainRetry()
{
    QFETCH(QString, localDomain);
    QFETCH(QStringList, withMx);
    QFETCH(QString, domain);
    QFETCH(QStringList, asked);
    QFETCH(QString, host);

    FakeDns server(mxFor(withMx));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    useServer(server.endpoint(), QStringLiteral("domain %1\n").arg(localDomain));

    QString error;
    QCOMPARE(mx::DnsMXQuery(domain, &error), host);
    QCOMPARE(error, QString());
    QCOMPARE(server.askedNames(), asked);
}

void tst_MxQuery::emptyDomainTakesDefault()
{
    FakeDns server(mxFor({QStringLiteral("example.test")}));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    useServer(server.endpoint(), QStringLiteral("search example.test other.test\n"));

    QString error;
    QCOMPARE(mx::DnsMXQuery(QString(), &error), QStringLiteral("mx.example.test"));
    QCOMPARE(error, QString());
    QCOMPARE(server.askedNames(), QStringList{QStringLiteral("example.test")});
}

void tst_MxQuery::refusedDomain_data()
{
    QTest::addColumn<QString>("localDomain");
    QTest::addColumn<QString>("domain");

    QTest::newRow("four characters") << "example.test" << "a.bc";
    QTest::newRow("no domain anywhere") << "" << "";
    QTest::newRow("label over 63 bytes") << "example.test" << QString(64, QLatin1Char('x')) + ".test";
    QTest::newRow("empty label") << "example.test" << "mail..example.test";
}

void tst_MxQuery::refusedDomain()
{
    QFETCH(QString, localDomain);
    QFETCH(QString, domain);

    FakeDns server(mxFor({domain}));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    useServer(server.endpoint(), localDomain.isEmpty() ? QString() : QStringLiteral("domain %1\n").arg(localDomain));

    QString error;
    QCOMPARE(mx::DnsMXQuery(domain, &error), QString());
    QCOMPARE(error, kNoDomain);
    QVERIFY(server.queries().isEmpty());
}

void tst_MxQuery::discoveryRepeatsWhileNoServer()
{
    FakeDns server(mxFor({QStringLiteral("example.test")}));
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    useServer(server.endpoint(), QString());
    writeResolvConf(QStringLiteral("domain example.test\n")); // no server yet

    QString error;
    QCOMPARE(mx::DnsMXQuery(QStringLiteral("example.test"), &error), QString());
    QCOMPARE(error, kNoServers);
    QCOMPARE(mx::State().DnsServerCount, 0);

    // The next query looks again, without any reset.
    writeResolvConf(QStringLiteral("domain example.test\nnameserver %1\n").arg(server.endpoint().address));
    QCOMPARE(mx::DnsMXQuery(QStringLiteral("example.test"), &error), QStringLiteral("mx.example.test"));
    QCOMPARE(error, QString());
    QCOMPARE(mx::State().DnsServerCount, 1);
}

void tst_MxQuery::dnsmasq_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("host");

    QTest::newRow("lowest preference") << "example.test" << "mx1.example.test";
    QTest::newRow("no MX: parent asked") << "www.example.test" << "mx1.example.test";
    QTest::newRow("empty domain: local one") << "" << "mx1.example.test";
}

void tst_MxQuery::dnsmasq()
{
    QFETCH(QString, domain);
    QFETCH(QString, host);

    const QString program = QStringLiteral("/usr/sbin/dnsmasq");
    if (!QFile::exists(program))
        QSKIP("dnsmasq is not installed (Debian package dnsmasq-base)");

    DnsEndpoint endpoint;
    QString why;
    QVERIFY2(PickLoopbackDnsEndpoint(endpoint, &why), qPrintable(why));

    QProcess process;
    ProcessGuard guard{process};
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, {
        QStringLiteral("--no-daemon"), QStringLiteral("--conf-file=/dev/null"), QStringLiteral("--pid-file="),
        QStringLiteral("--port=%1").arg(endpoint.port), QStringLiteral("--listen-address=%1").arg(endpoint.address),
        QStringLiteral("--bind-interfaces"), QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"),
        QStringLiteral("--local=/example.test/"),
        // listed highest preference first, so the order alone would pick the wrong one
        QStringLiteral("--mx-host=example.test,mx2.example.test,20"),
        QStringLiteral("--mx-host=example.test,mx1.example.test,10"),
    });
    QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
    if (!WaitForDnsServer(endpoint, 5000))
        QFAIL(qPrintable(QStringLiteral("dnsmasq did not answer on %1:%2: %3")
                             .arg(endpoint.address).arg(endpoint.port)
                             .arg(QString::fromLocal8Bit(process.readAll()))));

    useServer(endpoint, QStringLiteral("domain example.test\n"));
    QString error;
    QCOMPARE(mx::DnsMXQuery(domain, &error), host);
    QCOMPARE(error, QString());
}

QTEST_GUILESS_MAIN(tst_MxQuery)
#include "tst_mxquery.moc"
