// Discovery of the DNS servers and the local domain from the resolver file.

#include "resolver/dnsconfig.h"
#include "resolver/mxquery.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace mx = larkpost::modMXQuery;

// Each data function fills a table whose columns the following test slot reads back by name with
// QFETCH, one run per row. The parse slot feeds ParseResolvConf in-memory text. The getDnsInfo
// slot writes a real file and stubs the reverse lookup.
class tst_DnsConfig : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void getDnsInfo_data();
    void getDnsInfo();
};

void tst_DnsConfig::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QString>("domain");

    // Servers keep the order of their lines, and a `domain` line sets the domain outright.
    QTest::newRow("servers in file order")
        << QByteArray("nameserver 10.0.0.1\nnameserver 10.0.0.2\ndomain corp.example.com\n")
        << QStringList{"10.0.0.1", "10.0.0.2"} << "corp.example.com";
    // Servers are not deduplicated, so the same address twice gives two entries.
    QTest::newRow("duplicates kept")
        << QByteArray("nameserver 10.0.0.1\nnameserver 10.0.0.1\n") << QStringList{"10.0.0.1", "10.0.0.1"} << "";
    // Once a `domain` line is seen, a later `search` line does not replace it.
    QTest::newRow("domain line beats a later search line")
        << QByteArray("domain a.example\nsearch b.example c.example\n") << QStringList() << "a.example";
    QTest::newRow("last domain line wins")
        << QByteArray("domain a.example\ndomain z.example\n") << QStringList() << "z.example";
    // With only `search` lines, the last line counts and only its first entry is taken, so
    // "b.example" and not "c.example".
    QTest::newRow("first entry of the last search line")
        << QByteArray("search x.example\nsearch b.example c.example\n") << QStringList() << "b.example";
    // Lines opening with '#' or ';' are skipped whole, and tabs and surrounding blanks around a
    // value are trimmed.
    QTest::newRow("comments, blanks and tabs")
        << QByteArray("# nameserver 1.1.1.1\n; domain commented.example\n\n  nameserver\t 10.1.1.1  \n")
        << QStringList{"10.1.1.1"} << "";
    QTest::newRow("IPv6 servers left out")
        << QByteArray("nameserver ::1\nnameserver 10.0.0.9\nnameserver fe80::1%eth0\n")
        << QStringList{"10.0.0.9"} << "";
    // A trailing CR must not end up inside the address or the domain.
    QTest::newRow("CRLF line ends") << QByteArray("nameserver 10.0.0.1\r\ndomain x.example\r\n")
                                    << QStringList{"10.0.0.1"} << "x.example";
    // A final dot is stripped, so "example.com." and "example.com" read the same; a search list of
    // just "." therefore leaves no domain.
    QTest::newRow("root dot dropped") << QByteArray("domain example.com.\n") << QStringList() << "example.com";
    QTest::newRow("search for the root only") << QByteArray("search .\n") << QStringList() << "";
    QTest::newRow("keywords without values") << QByteArray("nameserver\ndomain\nsearch\n") << QStringList() << "";
    // Keywords match whole words only: "nameservers" is not "nameserver", and options and sortlist
    // lines add nothing.
    QTest::newRow("other lines ignored")
        << QByteArray("options ndots:2 timeout:1\nsortlist 10.0.0.0\nnameservers 1.2.3.4\n") << QStringList() << "";
}

void tst_DnsConfig::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, servers);
    QFETCH(QString, domain);

    // The parser takes bytes directly, so these rows need no file on disk.
    const mx::ResolverConfig config = mx::ParseResolvConf(text);
    QCOMPARE(config.servers, servers);
    QCOMPARE(config.domain, domain);
}

void tst_DnsConfig::getDnsInfo_data()
{
    // The "(missing)" marker makes the test skip writing the file, so GetDnsInfo meets a path that
    // does not exist.
    QTest::addColumn<QString>("resolvConf");  // "(missing)": no file
    QTest::addColumn<QString>("reverseName"); // what the first server's reverse lookup gives
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QString>("defaultDomain");
    QTest::addColumn<QString>("baseDomain");
    QTest::addColumn<QStringList>("reverseAsked");

    // With a configured domain the reverse lookup is never asked, and the base domain keeps the
    // last two labels: corp.example.com gives example.com.
    QTest::newRow("configured domain")
        << "nameserver 10.0.0.1\nnameserver 10.0.0.2\ndomain corp.example.com\n" << "ns1.elsewhere.example"
        << QStringList{"10.0.0.1", "10.0.0.2"} << "corp.example.com" << "example.com" << QStringList();
    // Without a domain line, the first server's reverse name supplies it by dropping the first
    // label: ns1.isp.example.net gives isp.example.net, then example.net as the base. Only the
    // first server is asked.
    QTest::newRow("domain from the first server's name")
        << "nameserver 10.0.0.1\nnameserver 10.0.0.2\n" << "ns1.isp.example.net"
        << QStringList{"10.0.0.1", "10.0.0.2"} << "isp.example.net" << "example.net" << QStringList{"10.0.0.1"};
    // An empty reverse answer leaves both domains empty, though the lookup still happened.
    QTest::newRow("reverse lookup fails")
        << "nameserver 10.0.0.1\n" << "" << QStringList{"10.0.0.1"} << "" << "" << QStringList{"10.0.0.1"};
    // A one-label name has no label left after the first is dropped, so the default domain is
    // empty while the base domain becomes "router" itself.
    QTest::newRow("server name of one label")
        << "nameserver 10.0.0.1\n" << "router" << QStringList{"10.0.0.1"} << "" << "router" << QStringList{"10.0.0.1"};
    QTest::newRow("single-label domain")
        << "nameserver 10.0.0.1\ndomain lan\n" << "" << QStringList{"10.0.0.1"} << "lan" << "lan" << QStringList();
    // With no server there is nothing to look up, so the stub is never called even though it would
    // answer.
    QTest::newRow("no server: no reverse lookup")
        << "domain example.com\n" << "ns.example.org" << QStringList() << "example.com" << "example.com" << QStringList();
    QTest::newRow("missing file") << "(missing)" << "ns.example.org" << QStringList() << "" << "" << QStringList();
}

void tst_DnsConfig::getDnsInfo()
{
    QFETCH(QString, resolvConf);
    QFETCH(QString, reverseName);
    QFETCH(QStringList, servers);
    QFETCH(QString, defaultDomain);
    QFETCH(QString, baseDomain);
    QFETCH(QStringList, reverseAsked);

    // The temporary directory and the file in it are removed when `dir` goes out of scope at the
    // end of each row.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("resolv.conf"));
    if (resolvConf != QLatin1String("(missing)")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(resolvConf.toLatin1());
    }
    QStringList asked;
    mx::QueryOptions options;
    options.resolvConfPath = path;
    // `asked` is captured by reference so every address handed to the stub is recorded;
    // `reverseName` is copied in as the row's fixed answer.
    options.reverseLookup = [&asked, reverseName](const QString &address) {
        asked << address;
        return reverseName;
    };

    const mx::DnsInfo st = mx::GetDnsInfo(options);
    QCOMPARE(st.DnsServers, servers);
    QCOMPARE(st.DefaultDomain, defaultDomain);
    QCOMPARE(st.BaseDomain, baseDomain);
    QCOMPARE(asked, reverseAsked);
    // ConfigPath reports the configured path even in the missing-file row.
    QCOMPARE(st.ConfigPath, path);
}

QTEST_APPLESS_MAIN(tst_DnsConfig)
#include "tst_dnsconfig.moc"
