#include "platform/winsock.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

namespace larkpost {

namespace {

// Winsock error numbers where one fits, so callers that know the classic control see the
// numbers they expect; anything else is offset so it never collides with them.
int winsockErrorNumber(QAbstractSocket::SocketError e)
{
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError: return 10061;
    case QAbstractSocket::RemoteHostClosedError: return 10053;
    case QAbstractSocket::HostNotFoundError: return 11001;
    case QAbstractSocket::SocketTimeoutError: return 10060;
    case QAbstractSocket::NetworkError: return 10050;
    case QAbstractSocket::SocketAccessError: return 10013;
    case QAbstractSocket::SocketResourceError: return 10055;
    case QAbstractSocket::AddressInUseError: return 10048;
    default: return 40000 + int(e);
    }
}

} // namespace

Winsock::Winsock(QObject *parent) : QObject(parent)
{
    makeSocket(false);
    // A zero timer needs no wake-up of the dispatcher, unlike a posted event.
    m_deliverHeld.setSingleShot(true);
    m_deliverHeld.setInterval(0);
    connect(&m_deliverHeld, &QTimer::timeout, this, &Winsock::deliverHeld);
}

// A plain QTcpSocket unless TLS may be needed: the TLS socket loads the TLS library and the
// system's certificates when created, and relays every event through a second socket.
void Winsock::makeSocket(bool tls)
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
    }
    const quint64 generation = ++m_generation;
    m_ssl = tls ? new QSslSocket(this) : nullptr;
    m_socket = m_ssl ? m_ssl : new QTcpSocket(this);
    QTcpSocket *const s = m_socket;
    // Queued: the receiver sees events only while it pumps, never inside its own calls.
    auto current = [this, generation] { return generation == m_generation; };
    connect(s, &QTcpSocket::connected, this, [this, current] { if (current()) onConnected(); }, Qt::QueuedConnection);
    connect(s, &QTcpSocket::disconnected, this, [this, current] { if (current()) onDisconnected(); },
            Qt::QueuedConnection);
    connect(s, &QTcpSocket::errorOccurred, this, [this, current] { if (current()) onError(); }, Qt::QueuedConnection);
    if (m_ssl)
        connect(m_ssl, &QSslSocket::encrypted, this, [this, current] { if (current()) onEncrypted(); },
                Qt::QueuedConnection);
    // Data and progress come only from the dispatcher (SendData holds back what its flush
    // reports), so they need no queue; that saves a wake-up per reply and per write.
    connect(s, &QTcpSocket::readyRead, this, &Winsock::onReadyRead);
    connect(s, &QTcpSocket::bytesWritten, this, &Winsock::onBytesWritten);
    // A hostile peer cannot make the socket buffer more than this between two reads.
    s->setReadBufferSize(1024 * 1024);
    // Small command lines must not wait for delayed ACKs (Nagle), set as soon as the socket exists.
    connect(s, &QTcpSocket::connected, s, [s] { s->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
}

Winsock::~Winsock()
{
    m_socket->abort();
}

int Winsock::State() const
{
    switch (m_socket->state()) {
    case QAbstractSocket::UnconnectedState: return m_failed ? sckError : sckClosed;
    case QAbstractSocket::HostLookupState: return sckResolvingHost;
    case QAbstractSocket::ConnectingState: return sckConnecting;
    case QAbstractSocket::ConnectedState:
        if (m_failed)
            return sckError;
        // Implicit TLS: not usable until the handshake is done.
        return (m_implicitTls && !IsEncrypted()) ? sckConnecting : sckConnected;
    case QAbstractSocket::BoundState: return sckOpen;
    case QAbstractSocket::ListeningState: return sckListening;
    case QAbstractSocket::ClosingState: return sckClosing;
    }
    return sckClosed;
}

static QString dottedIPv4(const QHostAddress &a)
{
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : QString();
}

QString Winsock::RemoteHostIP() const { return dottedIPv4(m_socket->peerAddress()); }
QString Winsock::LocalIP() const { return dottedIPv4(m_socket->localAddress()); }

void Winsock::Connect()
{
    m_failed = false;
    m_heldWritten = 0;
    m_heldReadyRead = false;
    m_deliverHeld.stop();
    const bool tls = m_implicitTls || m_tlsCapable;
    if (tls != (m_ssl != nullptr))
        makeSocket(tls);
    if (!m_ssl) {
        m_socket->connectToHost(m_remoteHost, quint16(m_remotePort));
        return;
    }
    applyTlsConfiguration();
    if (m_implicitTls)
        m_ssl->connectToHostEncrypted(m_remoteHost, quint16(m_remotePort));
    else
        m_ssl->connectToHost(m_remoteHost, quint16(m_remotePort));
}

void Winsock::setExtraCaCertificates(const QList<QSslCertificate> &certificates) { m_extraCa = certificates; }

void Winsock::applyTlsConfiguration()
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_extraCa.isEmpty())
        conf.setCaCertificates(conf.caCertificates() + m_extraCa);
    m_ssl->setSslConfiguration(conf);
}

void Winsock::StartClientEncryption()
{
    m_socket->readAll();
    if (m_ssl) {
        m_ssl->startClientEncryption();
        return;
    }
    // Connected without TLS in mind: report it like any failed handshake.
    QTimer::singleShot(0, this, [this, generation = m_generation] {
        if (generation != m_generation)
            return;
        m_failed = true;
        Q_EMIT Error(40000 + int(QAbstractSocket::SslInternalError),
                         QStringLiteral("TLS handshake failed: the connection was opened without TLS support"));
    });
}

bool Winsock::IsEncrypted() const { return m_ssl && m_ssl->isEncrypted(); }

void Winsock::SendData(const QByteArray &bytes)
{
    // Like the classic control, nothing is queued on a socket that is not connected; the
    // caller learns of the close through its Close event.
    if (bytes.isEmpty() || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Straight to the kernel rather than on the next dispatcher turn: a command costs no
    // extra poll, and the server sees it sooner. What the kernel does not take now stays
    // queued and goes out as the socket becomes writable.
    m_inSendData = true;
    m_socket->write(bytes);
    m_socket->flush();
    m_inSendData = false;
}

QByteArray Winsock::GetData() { return m_socket->readAll(); }

void Winsock::Close()
{
    m_failed = false;
    m_socket->abort();
    m_heldWritten = 0;
    m_heldReadyRead = false;
    m_deliverHeld.stop();
}

qint64 Winsock::bytesQueued() const { return m_socket->bytesToWrite(); }

void Winsock::onConnected()
{
    // With implicit TLS the connection is ready only after the handshake (onEncrypted).
    if (!m_implicitTls)
        Q_EMIT Connected();
}

void Winsock::onEncrypted()
{
    if (m_implicitTls)
        Q_EMIT Connected();
    Q_EMIT Encrypted();
}
void Winsock::onDisconnected() { Q_EMIT Closed(); }

void Winsock::onReadyRead()
{
    m_heldReadyRead = true;
    // A TLS socket may decrypt incoming data while it flushes.
    if (m_inSendData)
        m_deliverHeld.start();
    else
        deliverHeld();
}

void Winsock::onBytesWritten(qint64 bytes)
{
    m_heldWritten += bytes;
    if (m_inSendData)
        m_deliverHeld.start();
    else
        deliverHeld();
}

// Progress first: the bytes went out before any reply to them can have come back.
void Winsock::deliverHeld()
{
    m_deliverHeld.stop();
    if (m_heldWritten > 0) {
        const qint64 written = m_heldWritten;
        m_heldWritten = 0;
        Q_EMIT SendProgress(written, m_socket->bytesToWrite());
    }
    if (!m_heldReadyRead)
        return;
    m_heldReadyRead = false;
    const qint64 n = m_socket->bytesAvailable();
    if (n > 0)
        Q_EMIT DataArrival(n);
}

void Winsock::onError()
{
    const auto e = m_socket->error();
    // A peer that hangs up is a Close event, as with the classic control, not an error.
    if (e == QAbstractSocket::RemoteHostClosedError)
        return;
    m_failed = true;
    QString description = m_socket->errorString();
    if (e == QAbstractSocket::SslHandshakeFailedError || e == QAbstractSocket::SslInvalidUserDataError
        || e == QAbstractSocket::SslInternalError)
        description = QStringLiteral("TLS handshake failed: ") + description;
    Q_EMIT Error(winsockErrorNumber(e), description);
}

} // namespace larkpost
