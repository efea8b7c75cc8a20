// The SMTP reply path of clsPostrider as a whole: socket -> reply assembler -> reply parser
// -> waits and failure reporting, driven by a server on loopback that answers with the
// fuzz input.
//
// Input: one flag byte, then the server's chunks separated by "\xFF\xFF" (empty chunks are
// dropped: on the wire they would only be a pause). The first chunk is sent when the client
// connects, the next whenever the client completes a line (the message data counts as one,
// ended by "."), or when the client has said nothing for 2 ms; after the last chunk, once
// the client waits in silence, the server hangs up. QUIT always gets "221 bye" (after lines
// that end any partial reply) and a hang-up. Flags: bit 0 AUTH LOGIN, bit 1 a second Send
// after the first, bit 2 HTML, bit 3 Cc and Bcc recipients, bit 4 an attachment, bit 5
// UUencode.
//
// Invariants: no credential or POP3 line leaves unless that login was asked for and the server
// is in its dialogue; every Send ends in at most one of SendSuccesful and SendFailed, and without
// either only in the documented "Host Login Failed!" case; SendSuccesful only after the
// server received the end of the data; a failure explains itself, each message ended by
// CR LF; progress stays within 0..100; the component takes the next Send.

#include "component/clsPostrider.h"
#include "fuzzcheck.h"
#include "platform/winsock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>
#include <memory>

using larkpost::fuzz::visible;

namespace {

constexpr char kSeparator[] = "\xFF\xFF";

class FakeServer : public QObject {
public:
    FakeServer()
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("fuzz_session: cannot listen on loopback");
        connect(&m_server, &QTcpServer::newConnection, this, &FakeServer::onConnection);
        m_idle.setSingleShot(true);
        m_idle.setTimerType(Qt::PreciseTimer);
        m_idle.setInterval(2);
        connect(&m_idle, &QTimer::timeout, this, &FakeServer::onIdle);
    }

    // The client's own socket, to tell when it has taken in everything sent to it.
    void setClient(QTcpSocket *client) { m_client = client; }

    quint16 port() const { return m_server.serverPort(); }
    QByteArray received() const { return m_received; }

    void start(const QList<QByteArray> &chunks)
    {
        m_chunks = chunks;
        m_next = 0;
        m_received.clear();
        m_line.clear();
        m_inData = false;
    }

    void stop()
    {
        m_idle.stop();
        if (m_peer)
            m_gone.append(m_peer);
        m_peer = nullptr;
        qDeleteAll(m_gone);
        m_gone.clear();
        while (QTcpSocket *s = m_server.nextPendingConnection())
            delete s;
    }

private:
    void onConnection()
    {
        QTcpSocket *s = m_server.nextPendingConnection();
        if (!s)
            return;
        if (m_peer)
            m_gone.append(m_peer);
        m_peer = s;
        // Each chunk leaves at once: Nagle would hold small writes back for the client's
        // delayed acknowledgement.
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_line.clear();
        m_inData = false;
        connect(s, &QTcpSocket::readyRead, this, &FakeServer::onRead);
        sendNext();
    }

    void onRead()
    {
        if (!m_peer)
            return;
        const QByteArray bytes = m_peer->readAll();
        if (qEnvironmentVariableIsSet("FUZZ_TRACE"))
            std::fprintf(stderr, "server got: %s\n", qPrintable(visible(bytes.left(200))));
        m_received += bytes;
        m_line += bytes;
        qsizetype nl;
        while (m_peer && (nl = m_line.indexOf('\n')) >= 0) {
            const QByteArray line = m_line.left(nl + 1);
            m_line.remove(0, nl + 1);
            if (line == "QUIT\r\n") {
                // Answered even inside the data (where it could only come after a failure),
                // after a line end and a last line that complete whatever partial reply came
                // before: a missing goodbye costs the client a fixed 2 s wait, which would
                // leave no time for fuzzing.
                m_peer->write("\r\n000 end\r\n221 bye\r\n");
                hangUp();
                return;
            }
            if (m_inData) {
                if (line == ".\r\n") {
                    m_inData = false;
                    sendNext();
                }
                continue;
            }
            const bool data = line.startsWith("DATA");
            const QByteArray reply = sendNext();
            m_inData = data && reply.startsWith("354");
        }
        if (m_peer)
            m_idle.start();
    }

    // Bytes in the kernel: received but not read (FIONREAD), or written but not yet sent
    // (SIOCOUTQNSD).
    static qint64 kernelQueue(const QTcpSocket *s, unsigned long request)
    {
        int n = 0;
        if (s->socketDescriptor() < 0 || ::ioctl(int(s->socketDescriptor()), request, &n) != 0)
            return 0;
        return n;
    }
    static qint64 unread(const QTcpSocket *s) { return s->bytesAvailable() + kernelQueue(s, FIONREAD); }
    static qint64 unsent(const QTcpSocket *s) { return s->bytesToWrite() + kernelQueue(s, SIOCOUTQNSD); }

    // Nothing in flight either way: the client has read every reply and sent every line.
    // Only then is its silence a wait for a reply that will not come, and a hang-up ends
    // that wait; earlier, it could be about to say QUIT, and a hang-up then costs it the
    // fixed 2 s wait for the goodbye.
    bool clientIdle() const
    {
        return !m_client
            || (unsent(m_peer) == 0 && unread(m_client) == 0 && unsent(m_client) == 0 && unread(m_peer) == 0);
    }

    void onIdle()
    {
        if (!m_peer)
            return;

        if (m_next < m_chunks.size()) {
            sendNext();
        } else if (clientIdle()) {
            hangUp();
        } else {
            m_idle.start();
        }
    }

    void hangUp()
    {
        if (qEnvironmentVariableIsSet("FUZZ_TRACE"))
            std::fprintf(stderr, "server hangs up\n");
        m_idle.stop();
        // Written out now: deleting a socket that still holds data would reset the
        // connection and lose the last reply.
        m_peer->flush();
        m_peer->disconnectFromHost();
        m_gone.append(m_peer);
        m_peer = nullptr;
    }

    // Sends the next chunk, if any; when there is none, the idle timer hangs up.
    QByteArray sendNext()
    {
        if (!m_peer)
            return QByteArray();
        m_idle.start();
        if (m_next >= m_chunks.size())
            return QByteArray();
        const QByteArray chunk = m_chunks.at(m_next++);
        m_peer->write(chunk);
        return chunk;
    }

    QTcpServer m_server;
    QTcpSocket *m_peer = nullptr;
    QTcpSocket *m_client = nullptr;
    QList<QTcpSocket *> m_gone;   // connections that ended, deleted by stop()
    QTimer m_idle;
    QList<QByteArray> m_chunks;
    qsizetype m_next = 0;
    QByteArray m_received;
    QByteArray m_line;
    bool m_inData = false;
};

FakeServer *g_server = nullptr;
QString g_attachment;

struct Outcome {
    int successes = 0;
    QStringList failures;
    QStringList statuses;
    QList<int> progress;
};

// Credentials leave only inside a login the component began because one was asked for: no
// POP3 line ever, and without a login no AUTH and neither Base64 answer; with one, the
// answers only after "AUTH LOGIN", the user name before the password.
void checkCredentials(const QByteArray &received, bool loginAsked)
{
    const QList<QByteArray> lines = received.split('\n');
    bool authSent = false, userSent = false;
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        FUZZ_CHECK(!line.startsWith("USER ") && !line.startsWith("PASS "), visible(line));
        if (line.startsWith("AUTH ")) {
            FUZZ_CHECK(loginAsked, visible(line));
            authSent = true;
        } else if (line == "dXNlcg==") {   // "user"
            FUZZ_CHECK(loginAsked && authSent, visible(received.right(300)));
            userSent = true;
        } else if (line == "c2VjcmV0") {   // "secret"
            FUZZ_CHECK(loginAsked && authSent && userSent, visible(received.right(300)));
        }
    }
}

void checkSend(const Outcome &o, const QByteArray &receivedDuringSend)
{
    FUZZ_CHECK(o.successes + o.failures.size() <= 1,
               QStringLiteral("%1 successes, %2 failures").arg(o.successes).arg(o.failures.size()));
    if (o.successes + o.failures.size() == 0)
        FUZZ_CHECK(!o.statuses.isEmpty() && o.statuses.last() == QLatin1String("Host Login Failed!"),
                   visible(o.statuses.join(QLatin1String(" | "))));
    if (o.successes == 1)
        FUZZ_CHECK(receivedDuringSend.contains("\r\n.\r\n"), visible(receivedDuringSend.right(200)));
    for (const QString &f : o.failures) {
        FUZZ_CHECK(!f.isEmpty() && f.endsWith(QLatin1String("\r\n")), visible(f.right(200)));
    }
    for (const int p : o.progress)
        FUZZ_CHECK(p >= 0 && p <= 100, QString::number(p));
    for (const QString &s : o.statuses)
        FUZZ_CHECK(!s.startsWith(QLatin1String("Send refused")), s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QTemporaryDir dir;
    // Settings stay in a folder of their own, never the user's.
    qputenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit());
    static QCoreApplication app(*argc, *argv);
    g_server = new FakeServer;
    g_attachment = dir.filePath(QStringLiteral("picture.gif"));
    QFile f(g_attachment);
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(3000, 'x')) != 3000)
        qFatal("fuzz_session: cannot write the attachment");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned flags = data[0];
    const QByteArray script(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QList<QByteArray> chunks;
    for (qsizetype start = 0;;) {
        const qsizetype sep = script.indexOf(kSeparator, start);
        const QByteArray chunk = script.mid(start, sep < 0 ? -1 : sep - start);
        if (!chunk.isEmpty())
            chunks.append(chunk);
        if (sep < 0)
            break;
        start = sep + 2;
    }
    g_server->start(chunks);

    {
        larkpost::Winsock socket;
        clsPostrider postrider(&socket);
        QTcpSocket *client = socket.findChild<QTcpSocket *>();
        FUZZ_CHECK(client, QStringLiteral("the socket control has no QTcpSocket inside"));
        g_server->setClient(client);
        Outcome outcome;
        QObject::connect(&postrider, &clsPostrider::SendSuccesful, [&] { ++outcome.successes; });
        QObject::connect(&postrider, &clsPostrider::SendFailed, [&](const QString &e) { outcome.failures.append(e); });
        QObject::connect(&postrider, &clsPostrider::Status, [&](const QString &s) { outcome.statuses.append(s); });
        // FUZZ_TRACE=1 shows the events with their times, for a slow or failing input.
        static const bool trace = qEnvironmentVariableIsSet("FUZZ_TRACE");
        QElapsedTimer clock;
        clock.start();
        if (trace) {
            QObject::connect(&postrider, &clsPostrider::Status, [&](const QString &s) {
                std::fprintf(stderr, "%6lld ms Status: %s\n", clock.elapsed(), qPrintable(visible(s)));
            });
            QObject::connect(&postrider, &clsPostrider::SendFailed, [&](const QString &e) {
                std::fprintf(stderr, "%6lld ms SendFailed: %s\n", clock.elapsed(), qPrintable(visible(e)));
            });
            QObject::connect(&socket, &larkpost::Winsock::Closed, [&] {
                std::fprintf(stderr, "%6lld ms client Closed\n", clock.elapsed());
            });
            QObject::connect(&postrider, &clsPostrider::SendSuccesful,
                             [&] { std::fprintf(stderr, "%6lld ms SendSuccesful\n", clock.elapsed()); });
        }
        QObject::connect(&postrider, &clsPostrider::Progress, [&](int p) { outcome.progress.append(p); });

        postrider.setSMTPHostValidation(0);
        postrider.setSMTPHost(QStringLiteral("127.0.0.1"));
        postrider.setSMTPPort(g_server->port());
        postrider.setFrom(QStringLiteral("me@example.org"));
        postrider.setRecipient(QStringLiteral("you@example.net"));
        if (flags & 8) {
            postrider.setCcRecipient(QStringLiteral("cc@example.net"));
            postrider.setBccRecipient(QStringLiteral("bcc@example.net"));
        }
        postrider.setUseAuthentication(flags & 1);
        postrider.setUsername(QStringLiteral("user"));
        postrider.setPassword(QStringLiteral("secret"));
        postrider.setAsHTML((flags & 4) && !(flags & 32));
        postrider.setEncodeType((flags & 32) ? 1 : 0);
        postrider.setSubject(QStringLiteral("Hello"));
        postrider.setMessage((flags & 4) ? QStringLiteral("<p><img src=\"picture.gif\"></p>\n.\nend")
                                         : QStringLiteral("Body line\n.\nend"));
        if (flags & 16)
            postrider.setAttachment(g_attachment);
        postrider.setConnectTimeout(5);
        postrider.setMessageTimeout(5);

        const int sends = (flags & 2) ? 2 : 1;
        for (int i = 0; i < sends; ++i) {
            outcome = Outcome();
            const qsizetype before = g_server->received().size();
            postrider.Send();
            checkSend(outcome, g_server->received().mid(before));
            checkCredentials(g_server->received(), flags & 1);
        }
    }
    g_server->setClient(nullptr);
    g_server->stop();
    QCoreApplication::processEvents();
    return 0;
}
