// The socket control's event contract: SendData hands bytes to the kernel at once but never
// raises an event from inside the call; every byte written is reported exactly once, and the
// report for bytes that went out comes before the data that answers them.

#include "platform/winsock.h"
#include "support/testpki.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>

using larkpost::Winsock;
using larkpost::test::TestPki;

namespace {

// Accepts one connection, optionally as the TLS side, and answers "250 ok\r\n" once it has
// read `expect` bytes.
class Peer : public QTcpServer {
public:
    QSslSocket *client = nullptr;
    qint64 expect = 0;
    qint64 received = 0;
    QString cert, key;   // TLS when set

protected:
    void incomingConnection(qintptr descriptor) override
    {
        client = new QSslSocket(this);
        client->setSocketDescriptor(descriptor);
        connect(client, &QIODevice::readyRead, this, [this] {
            received += client->readAll().size();
            if (expect > 0 && received >= expect) {
                expect = 0;
                client->write("250 ok\r\n");
            }
        });
        if (!cert.isEmpty()) {
            QFile c(cert), k(key);
            QVERIFY(c.open(QIODevice::ReadOnly) && k.open(QIODevice::ReadOnly));
            client->setLocalCertificate(QSslCertificate(&c, QSsl::Pem));
            client->setPrivateKey(QSslKey(&k, QSsl::Rsa, QSsl::Pem));
            client->setPeerVerifyMode(QSslSocket::VerifyNone);
            client->startServerEncryption();
        }
    }
};

struct Recorder {
    bool inside = false;
    int raisedInside = 0;
    qint64 progressTotal = 0;
    qint64 progressBeforeData = -1;   // progress total when the first data arrived
    QByteArray data;
    bool closed = false;

    void attach(Winsock &s)
    {
        QObject::connect(&s, &Winsock::SendProgress, [this](qint64 n, qint64) {
            raisedInside += inside;
            progressTotal += n;
        });
        QObject::connect(&s, &Winsock::DataArrival, [this, &s](qint64) {
            raisedInside += inside;
            if (progressBeforeData < 0)
                progressBeforeData = progressTotal;
            data += s.GetData();
        });
        QObject::connect(&s, &Winsock::Closed, [this] {
            raisedInside += inside;
            closed = true;
        });
        QObject::connect(&s, &Winsock::Error, [this] { raisedInside += inside; });
    }
    void send(Winsock &s, const QByteArray &bytes)
    {
        inside = true;
        s.SendData(bytes);
        inside = false;
    }
};

// Connects and pumps until the control says so (TLS settings are made by the caller).
bool connectTo(Winsock &socket, const QString &host, quint16 port)
{
    bool connected = false;
    const auto c = QObject::connect(&socket, &Winsock::Connected, [&] { connected = true; });
    socket.setRemoteHost(host);
    socket.setRemotePort(port);
    socket.Connect();
    const bool ok = QTest::qWaitFor([&] { return connected; }, 10000);
    QObject::disconnect(c);
    return ok && socket.State() == Winsock::sckConnected;
}

} // namespace

class TestWinsock : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void eventsOnlyFromTheDispatcher_data();
    void eventsOnlyFromTheDispatcher();
    void writeToAClosedPeer();
    void startTlsWithoutTlsSupport();
    void readAfterClose();

private:
    TestPki m_pki;
};

void TestWinsock::initTestCase()
{
    QString why;
    QVERIFY2(m_pki.make(&why), qPrintable(why));
}

void TestWinsock::eventsOnlyFromTheDispatcher_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("pieces");
    QTest::newRow("plain, one command") << false << 6 << 1;
    QTest::newRow("plain, many small writes") << false << 28 << 50;
    // More than the kernel takes at once: the rest waits in the socket's queue.
    QTest::newRow("plain, 8 MB") << false << 8 * 1024 * 1024 << 1;
    QTest::newRow("TLS, one command") << true << 6 << 1;
    QTest::newRow("TLS, 8 MB") << true << 8 * 1024 * 1024 << 1;
}

void TestWinsock::eventsOnlyFromTheDispatcher()
{
    QFETCH(bool, tls);
    QFETCH(int, size);
    QFETCH(int, pieces);

    Peer peer;
    if (tls) {
        peer.cert = m_pki.serverCert;
        peer.key = m_pki.serverKey;
    }
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    Winsock socket;
    Recorder rec;
    rec.attach(socket);
    socket.setImplicitTls(tls);
    if (tls) {
        const auto ca = QSslCertificate::fromPath(m_pki.caCert);
        QVERIFY(!ca.isEmpty());
        socket.setExtraCaCertificates(ca);
    }
    QVERIFY(connectTo(socket, QStringLiteral("localhost"), peer.serverPort()));

    const qint64 total = qint64(size) * pieces;
    peer.expect = total;
    for (int i = 0; i < pieces; ++i)
        rec.send(socket, QByteArray(size, char('a' + i % 26)));
    QCOMPARE(rec.raisedInside, 0);

    QTRY_COMPARE_WITH_TIMEOUT(rec.data, QByteArray("250 ok\r\n"), 30000);
    QCOMPARE(rec.raisedInside, 0);
    QCOMPARE(rec.progressTotal, total);
    QCOMPARE(rec.progressBeforeData, total);
    QCOMPARE(socket.bytesQueued(), qint64(0));
    QCOMPARE(peer.received, total);
}

void TestWinsock::writeToAClosedPeer()
{
    Peer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    Winsock socket;
    Recorder rec;
    rec.attach(socket);
    QVERIFY(connectTo(socket, QStringLiteral("127.0.0.1"), peer.serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(peer.client, 10000);
    // A reset rather than an orderly close, so a write can fail in the kernel.
    peer.client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    peer.client->abort();
    for (int i = 0; i < 20 && !rec.closed; ++i) {
        rec.send(socket, QByteArray(64 * 1024, 'x'));
        QTest::qWait(20);
    }
    QTRY_VERIFY_WITH_TIMEOUT(rec.closed || socket.State() == Winsock::sckError, 10000);
    QCOMPARE(rec.raisedInside, 0);
    rec.send(socket, QByteArrayLiteral("QUIT\r\n"));   // dropped, no crash
    QCOMPARE(rec.raisedInside, 0);
}

// A connection opened as plain TCP cannot be upgraded; the attempt fails like a handshake,
// from the dispatcher, and leaves the control in its error state.
void TestWinsock::startTlsWithoutTlsSupport()
{
    Peer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    Winsock socket;
    Recorder rec;
    rec.attach(socket);
    QString error;
    connect(&socket, &Winsock::Error, this, [&](int, const QString &d) { error = d; });
    QVERIFY(connectTo(socket, QStringLiteral("127.0.0.1"), peer.serverPort()));
    rec.inside = true;
    socket.StartClientEncryption();
    rec.inside = false;
    QCOMPARE(rec.raisedInside, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!error.isEmpty(), 10000);
    QVERIFY2(error.startsWith(QLatin1String("TLS handshake failed: ")), qPrintable(error));
    QCOMPARE(socket.State(), int(Winsock::sckError));
    QVERIFY(!socket.IsEncrypted());
}

// The reply that came with a peer's hang-up is still there in the Closed event; after a
// local Close() there is nothing to read, and asking says nothing on the log either.
void TestWinsock::readAfterClose()
{
    Peer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    Winsock socket;
    QByteArray atClose;
    bool closed = false;
    connect(&socket, &Winsock::Closed, this, [&] {
        closed = true;
        atClose = socket.GetData();
    });
    QVERIFY(connectTo(socket, QStringLiteral("127.0.0.1"), peer.serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(peer.client, 10000);
    peer.client->write("221 bye\r\n");
    peer.client->disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(closed, 10000);
    QCOMPARE(atClose, QByteArray("221 bye\r\n"));

    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QVERIFY(connectTo(socket, QStringLiteral("127.0.0.1"), peer.serverPort()));
    socket.Close();
    QCOMPARE(socket.GetData(), QByteArray());
    QCOMPARE(socket.State(), int(Winsock::sckClosed));
}

QTEST_GUILESS_MAIN(TestWinsock)
#include "tst_winsock.moc"
