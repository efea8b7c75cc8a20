/*
 * Plays a list of script steps against one accepted TCP client at a time: sending lines, checking
 * the client's lines, capturing messages, switching to TLS and pausing. Every entry point ends in
 * run(): a new connection, arriving bytes, a trickle timer, the TLS encrypted signal and
 * release(). run() advances m_step as far as the buffered input allows and returns wherever it
 * must wait. Client bytes collect in m_in and takeLine consumes them line by line. A mismatch or
 * an unknown step sets m_failure, which stops run() for good. Once the steps are used up,
 * scriptDone is emitted once and later client lines go to m_extra.
 */
#include "support/scriptedserver.h"

#include <QRegularExpression>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace larkpost::test {

namespace {

// Hands out QSslSocket connections so a script can switch to TLS at any step.
class TlsCapableServer : public QTcpServer {
public:
    using QTcpServer::QTcpServer;

protected:
    // Each accepted descriptor is wrapped in a QSslSocket owned by the server, so a later TLS step
    // can cast m_client and start server encryption on the same connection.
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (socket->setSocketDescriptor(descriptor))
            addPendingConnection(socket);
        else
            delete socket;
    }
};

} // namespace

// With port 0 the system picks a free port, which port() then reports; whether listen succeeded is
// visible only through listening().
ScriptedServer::ScriptedServer(const QStringList &script, const QHostAddress &address, quint16 port, QObject *parent)
    : QObject(parent), m_server(new TlsCapableServer(this)), m_script(script)
{
    connect(m_server, &QTcpServer::newConnection, this, &ScriptedServer::onNewConnection);
    m_server->listen(address, port);
}

ScriptedServer::~ScriptedServer()
{
    if (m_client)
        m_client->abort();
}

// Only the paths are kept; the files are opened when a TLS step is reached, so they must exist by
// then.
void ScriptedServer::setTlsIdentity(const QString &certificatePem, const QString &keyPem)
{
    m_certPath = certificatePem;
    m_keyPath = keyPem;
}

bool ScriptedServer::listening() const { return m_server->isListening(); }
quint16 ScriptedServer::port() const { return m_server->serverPort(); }

// The text goes through Latin-1 first, and a backslash as the very last character is kept as it
// is. An unknown escape yields its character, so a doubled backslash gives one backslash.
QByteArray ScriptedServer::unescape(const QString &text)
{
    const QByteArray in = text.toLatin1();
    QByteArray out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out += in[i];
            continue;
        }
        const char c = in[++i];
        switch (c) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x':
            // For "\x41", mid(i + 1, 2) is "41", which reads as 65 in base 16 and gives 'A'; i +=
            // 2 skips the two digits and the loop's ++i moves past them.
            out += char(in.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
            break;
        default: out += c;
        }
    }
    return out;
}

bool ScriptedServer::clientGone() const
{
    // True both before any client has connected and after the current one has disconnected.
    return !m_client || m_client->state() == QAbstractSocket::UnconnectedState;
}

void ScriptedServer::release()
{
    // Setting the flag before running lets a WAIT that has already been reached pass now, while a
    // WAIT further on passes when run() gets to it.
    m_released = true;
    run();
}

void ScriptedServer::onNewConnection()
{
    // One client at a time; a new one waits until the script asks for it.
    if (m_client && m_client->state() != QAbstractSocket::UnconnectedState)
        return;
    // A pending ACCEPT step admits the next client; without one, only the very first connection is
    // taken and later ones stay pending.
    const bool accepting = m_step < m_script.size() && m_script.at(m_step) == QLatin1String("ACCEPT");
    if (!accepting && m_connections > 0)
        return;
    QTcpSocket *next = m_server->nextPendingConnection();
    if (!next)
        return;
    if (accepting)
        ++m_step;
    // The old socket is deleted later rather than now, because this function can run from that
    // socket's own disconnected handler.
    if (m_client)
        m_client->deleteLater();
    m_client = next;
    ++m_connections;
    // Leftover bytes and the SILENT and NOREAD modes belonged to the previous connection.
    m_in.clear();
    m_silent = m_noRead = false;
    connect(m_client, &QTcpSocket::readyRead, this, &ScriptedServer::onReadyRead);
    // If the client hangs up while the script stands at ACCEPT, a connection that arrived earlier
    // but was held back is taken now.
    connect(m_client, &QTcpSocket::disconnected, this, [this] {
        if (m_step < m_script.size() && m_script.at(m_step) == QLatin1String("ACCEPT"))
            onNewConnection();
    });
    // Runs at once because a script usually opens with the server speaking first, for example a
    // greeting.
    run();
}

void ScriptedServer::onReadyRead()
{
    // Under NOREAD nothing is taken from the socket, so the client's data stays queued below it.
    if (!m_client || m_noRead)
        return;
    m_in += m_client->readAll();
    run();
}

// Only CR LF ends a line. For example, "EHLO a\r\nMAIL" yields "EHLO a" and leaves "MAIL" buffered
// for later.
bool ScriptedServer::takeLine(QByteArray &line)
{
    const qsizetype nl = m_in.indexOf("\r\n");
    if (nl < 0)
        return false;
    line = m_in.left(nl);
    m_in.remove(0, nl + 2);
    return true;
}

void ScriptedServer::run()
{
    // Each branch either completes its step and falls through to ++m_step, or returns with m_step
    // unchanged so the next call retries the same step once input, a timer, the handshake or
    // release() arrives.
    while (m_client && m_step < m_script.size() && m_failure.isEmpty()) {
        const QString &s = m_script.at(m_step);
        if (s.startsWith(QLatin1String("S: "))) {
            m_client->write(s.mid(3).toLatin1() + "\r\n");
            m_client->flush();
        } else if (s.startsWith(QLatin1String("W: "))) {
            m_client->write(unescape(s.mid(3)));
            m_client->flush();
        } else if (s.startsWith(QLatin1String("T: "))) {
            // The first visit loads the text. Each timer visit sends one byte, and the step stays
            // put until the buffer is empty. Clearing m_trickling afterwards lets a later "T:"
            // step load its own text.
            if (!m_trickling) {
                m_trickling = true;
                m_trickle = unescape(s.mid(3));
            }
            if (!m_trickle.isEmpty()) {
                m_client->write(m_trickle.left(1));
                m_client->flush();
                m_trickle.remove(0, 1);
                QTimer::singleShot(100, this, [this] { run(); });
                return;
            }
            m_trickling = false;
        } else if (s.startsWith(QLatin1String("C: ")) || s.startsWith(QLatin1String("C~ "))) {
            QByteArray line;
            // With no complete line yet, the step waits; onReadyRead calls run() again when more
            // bytes come.
            if (!takeLine(line))
                return;
            const QString got = QString::fromLatin1(line);
            // The line is recorded before the comparison, so clientLines() also shows a line that
            // failed.
            m_lines.append(got);
            const QString want = s.mid(3);
            // "C~ EHLO .*" matches "EHLO example.org" but not "XEHLO a", because the anchored
            // pattern has to cover the whole line.
            const bool ok = s.at(1) == QLatin1Char(':')
                                ? got == want
                                : QRegularExpression(QRegularExpression::anchoredPattern(want)).match(got).hasMatch();
            if (!ok) {
                m_failure = QStringLiteral("step %1: expected \"%2\", got \"%3\"").arg(m_step).arg(s, got);
                return;
            }
        } else if (s == QLatin1String("DATA")) {
            // Take m_in = "Body\r\n.\r\nQUIT\r\n": end is 4 and take is 6, so "Body\r\n" is
            // stored. Removing 9 bytes leaves "QUIT\r\n". A message that starts with ".\r\n" is
            // stored empty.
            qsizetype end = m_in.startsWith(".\r\n") ? 0 : m_in.indexOf("\r\n.\r\n");
            if (end < 0)
                return;
            const qsizetype take = end == 0 ? 0 : end + 2;
            m_messages.append(m_in.left(take));
            m_in.remove(0, take + 3);
        } else if (s == QLatin1String("CLOSE")) {
            // The step advances before the disconnect, so the disconnected handler, which checks
            // for ACCEPT at m_step, already sees the following step.
            ++m_step;
            m_client->disconnectFromHost();
            return;
        } else if (s == QLatin1String("ACCEPT")) {
            // onNewConnection advances past ACCEPT and runs the script itself. If the current
            // client is still connected, nothing happens until its disconnected handler runs.
            if (m_server->hasPendingConnections())
                onNewConnection();
            return;
        } else if (s == QLatin1String("TLS")) {
            auto *ssl = qobject_cast<QSslSocket *>(m_client);
            // TLS takes two visits: the first sets up and starts the handshake, and the encrypted
            // signal calls run() again to finish the step.
            if (m_handshaking) {
                if (!ssl->isEncrypted())
                    return;
                m_handshaking = false;
            } else {
                QFile cert(m_certPath), key(m_keyPath);
                if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
                    m_failure = QStringLiteral("TLS step without a usable identity");
                    return;
                }
                ssl->setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
                ssl->setPrivateKey(QSslKey(&key, QSsl::Rsa, QSsl::Pem));
                ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
                // Plain bytes received before the handshake are discarded, both those in m_in and
                // those still in the socket, so they cannot be read as lines after TLS.
                m_in.clear();
                ssl->readAll();
                m_handshaking = true;
                connect(ssl, &QSslSocket::encrypted, this, [this] { run(); });
                connect(ssl, &QSslSocket::sslErrors, this,
                        [this](const QList<QSslError> &e) { m_tlsError = e.value(0).errorString(); });
                connect(ssl, &QAbstractSocket::errorOccurred, this,
                        [this, ssl] { if (m_tlsError.isEmpty()) m_tlsError = ssl->errorString(); });
                ssl->startServerEncryption();
                return;
            }
        } else if (s == QLatin1String("WAIT")) {
            if (!m_released)
                return;
            m_released = false;
        } else if (s == QLatin1String("SILENT")) {
            m_silent = true;
        } else if (s == QLatin1String("NOREAD")) {
            m_noRead = true;
            // The 16-byte read buffer limits how much Qt takes in, so the client's further data
            // backs up in the kernel.
            m_client->setReadBufferSize(16);
        } else {
            m_failure = QStringLiteral("bad script line: ") + s;
            return;
        }
        ++m_step;
    }
    // The flag makes scriptDone fire once, however often run() is called afterwards.
    if (m_step >= m_script.size() && !m_doneSignalled) {
        m_doneSignalled = true;
        Q_EMIT scriptDone();
    }
    // After the last step, complete lines go to extraLines(). Under SILENT they stay in m_in and
    // show up in unread().
    if (m_client && m_step >= m_script.size() && !m_noRead) {
        QByteArray line;
        while (!m_silent && takeLine(line))
            m_extra.append(QString::fromLatin1(line));
    }
}

} // namespace larkpost::test
