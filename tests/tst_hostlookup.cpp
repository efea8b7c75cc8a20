// Host-name lookups, the address packing and the ICMP echo, all on this machine.

#include "resolver/hostlookup.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

using namespace larkpost::resolver;

namespace {

// Copies v's bytes as they lie in memory, so the tests compare byte order in memory, whatever the
// host's endianness.
QByteArray memoryBytes(quint32 v)
{
    char bytes[4];
    std::memcpy(bytes, &v, 4);
    return QByteArray(bytes, 4);
}

// Whether this process may open an ICMP socket of either kind.
bool icmpPermitted()
{
    // Tries a datagram socket and then a raw one; the first that opens is closed again at once.
    for (int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

// 32 bytes of 1..255, as an echo request carries.
QByteArray echoData()
{
    QByteArray data(32, '\0');
    for (char &c : data)
        c = static_cast<char>(QRandomGenerator::global()->bounded(1, 256));
    return data;
}

} // namespace

class tst_HostLookup : public QObject {
    Q_OBJECT

private slots:
    void getIPAddress_data();
    void getIPAddress();
    void emptyNameMeansThisHost();
    void ipToLong_data();
    void ipToLong();
    void getHostFromIP_data();
    void getHostFromIP();
    void echoLoopback_data();
    void echoLoopback();
    void echoWithoutPermission();
};

void tst_HostLookup::getIPAddress_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("trimmed");
    QTest::addColumn<QString>("address");

    QTest::newRow("blanks around localhost") << "  localhost " << "localhost" << "127.0.0.1";
    QTest::newRow("dotted address") << "127.0.0.1" << "127.0.0.1" << "127.0.0.1";
    QTest::newRow("other loopback address") << " 127.1.2.3\t" << "127.1.2.3" << "127.1.2.3";
}

// GetIPAddress takes the name by reference and trims it in place; the second compare checks that.
void tst_HostLookup::getIPAddress()
{
    QFETCH(QString, name);
    QFETCH(QString, trimmed);
    QFETCH(QString, address);

    QCOMPARE(GetIPAddress(name), address);
    QCOMPARE(name, trimmed); // the caller's text, without any terminating NUL
}

// An empty name is filled with this host's name. The address must parse as IPv4, and looking up
// that name again must give the same address.
void tst_HostLookup::emptyNameMeansThisHost()
{
    const QString host = GetIPHost();
    QVERIFY(!host.isEmpty());
    QVERIFY(!host.contains(QChar(0)));

    QString name;
    const QString address = GetIPAddress(name);
    QCOMPARE(name, host);
    QHostAddress parsed;
    QVERIFY2(parsed.setAddress(address) && parsed.protocol() == QAbstractSocket::IPv4Protocol,
             qPrintable(address));
    QString again = host;
    QCOMPARE(GetIPAddress(again), address);
}

void tst_HostLookup::ipToLong_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("first part lowest in memory") << "1.2.3.4" << QByteArray("\x01\x02\x03\x04", 4);
    QTest::newRow("loopback") << "127.0.0.1" << QByteArray("\x7F\x00\x00\x01", 4);
    QTest::newRow("all ones") << "255.255.255.255" << QByteArray("\xFF\xFF\xFF\xFF", 4);
    // only the last two hexadecimal digits of each part count
    QTest::newRow("part above 255 keeps its low byte") << "256.1.2.300" << QByteArray("\x00\x01\x02\x2C", 4);
    // Text without exactly four dotted numeric parts packs to four zero bytes.
    QTest::newRow("three parts") << "1.2.3" << QByteArray(4, '\0');
    QTest::newRow("five parts") << "1.2.3.4.5" << QByteArray(4, '\0');
    QTest::newRow("not numbers") << "a.b.c.d" << QByteArray(4, '\0');
    QTest::newRow("empty") << "" << QByteArray(4, '\0');
}

void tst_HostLookup::ipToLong()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(memoryBytes(IpToLong(text)), bytes);
}

void tst_HostLookup::getHostFromIP_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");

    // Only a dotted address of four parts is looked up; other text gives an empty host.
    QTest::newRow("host name, not an address") << "localhost" << "";
    QTest::newRow("three parts") << "127.0.1" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("loopback from the hosts file") << "127.0.0.1" << "localhost";
}

void tst_HostLookup::getHostFromIP()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QCOMPARE(GetHostFromIP(text), host);
}

void tst_HostLookup::echoLoopback_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("answered");

    // A 255 ms limit expects an answer from loopback, while 0 ms expects EchoTimedOut with no
    // address and no data.
    QTest::newRow("within the usual limit") << 255 << true;
    QTest::newRow("no time to wait") << 0 << false;
}

void tst_HostLookup::echoLoopback()
{
    QFETCH(int, timeoutMs);
    QFETCH(bool, answered);
    if (!icmpPermitted())
        QSKIP("this process may open neither an ICMP datagram socket (net.ipv4.ping_group_range) nor a raw one (CAP_NET_RAW)");

    const QByteArray data = echoData();
    const EchoReply reply = IcmpEcho(IpToLong(QStringLiteral("127.0.0.1")), data, timeoutMs);
    if (!answered) {
        QCOMPARE(reply.status, EchoTimedOut);
        QCOMPARE(reply.address, 0u);
        QVERIFY(reply.data.isEmpty());
        return;
    }
    QCOMPARE(reply.status, 0u);
    QCOMPARE(memoryBytes(reply.address), QByteArray("\x7F\x00\x00\x01", 4));
    QCOMPARE(reply.dataSize, quint16(32));
    QCOMPARE(reply.data, data);
    QVERIFY(reply.roundTripMs <= quint32(timeoutMs));
}

// Without an ICMP socket of either kind the echo reports failure instead of crashing. As root
// a child process gives up its privileges to get there.
void tst_HostLookup::echoWithoutPermission()
{
    // Without root the case can be tested only if ICMP sockets are already forbidden. Otherwise
    // the test is skipped, since the process cannot give the permission up.
    const quint32 loopback = IpToLong(QStringLiteral("127.0.0.1"));
    if (::geteuid() != 0) {
        if (icmpPermitted())
            QSKIP("ICMP sockets are permitted and this process cannot drop the permission");
        const EchoReply reply = IcmpEcho(loopback, echoData(), 255);
        QCOMPARE(reply.status, EchoGeneralFailure);
        QVERIFY(reply.data.isEmpty());
        return;
    }

    const QByteArray data = echoData();
    // As root, the privilege drop happens in a forked child so the test process keeps its own
    // rights.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The child's exit codes: 3 means it could not drop privileges, 2 means ICMP is still
    // permitted, 1 means a wrong reply and 0 means a pass. _exit skips the atexit handlers that
    // the parent's test framework set up.
    if (child == 0) {
        // nobody: no capabilities left
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        if (icmpPermitted())
            ::_exit(2);
        const EchoReply reply = IcmpEcho(loopback, data, 255);
        ::_exit(reply.status == EchoGeneralFailure && reply.data.isEmpty() ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status), "the child did not exit normally");
    if (WEXITSTATUS(status) == 2)
        QSKIP("net.ipv4.ping_group_range admits the unprivileged user, so the echo is permitted");
    // Exit codes 1 and 3 fail here; 2 has already been turned into a skip.
    QCOMPARE(WEXITSTATUS(status), 0);
}

QTEST_GUILESS_MAIN(tst_HostLookup)
#include "tst_hostlookup.moc"
