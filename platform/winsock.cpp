#include "platform/winsock.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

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

class WinsockPrivate {
public:
    explicit WinsockPrivate(Winsock *owner) : q(owner) {}

    void onConnected();
    void onDisconnected();
    void onReadyRead();
    void onBytesWritten(qint64 bytes);
    void onError();
    void onEncrypted();
    void applyTlsConfiguration();
    void deliverHeld();
    void makeSocket(bool tls);

    Winsock *q;
    QTcpSocket *socket = nullptr;
    QSslSocket *ssl = nullptr;     // socket itself when it can do TLS, else null
    quint64 generation = 0;        // queued events of a replaced socket are ignored
    bool implicitTls = false;
    bool tlsCapable = false;
    QList<QSslCertificate> extraCa;
    QString remoteHost;
    int remotePort = 0;
    bool failed = false;   // set by an error event, cleared by Connect/Close
    // SendData hands bytes to the kernel at once; what the socket reports meanwhile is held
    // here and raised from the dispatcher, so no event ever fires inside SendData.
    bool inSendData = false;
    qint64 heldWritten = 0;
    bool heldReadyRead = false;
    QTimer deliverHeldTimer;
};

Winsock::Winsock(QObject *parent) : QObject(parent), d(std::make_unique<WinsockPrivate>(this))
{
    d->makeSocket(false);
    // A zero timer needs no wake-up of the dispatcher, unlike a posted event.
    d->deliverHeldTimer.setSingleShot(true);
    d->deliverHeldTimer.setInterval(0);
    connect(&d->deliverHeldTimer, &QTimer::timeout, this, [this] { d->deliverHeld(); });
}

QString Winsock::RemoteHost() const { return d->remoteHost; }
void Winsock::setRemoteHost(const QString &host) { d->remoteHost = host; }
int Winsock::RemotePort() const { return d->remotePort; }
void Winsock::setRemotePort(int port) { d->remotePort = port; }
void Winsock::setImplicitTls(bool on) { d->implicitTls = on; }
void Winsock::setTlsCapable(bool on) { d->tlsCapable = on; }

// A plain QTcpSocket unless TLS may be needed: the TLS socket loads the TLS library and the
// system's certificates when created, and relays every event through a second socket.
void WinsockPrivate::makeSocket(bool tls)
{
    if (socket) {
        socket->disconnect(q);
        socket->abort();
        socket->deleteLater();
    }
    const quint64 current = ++generation;
    ssl = tls ? new QSslSocket(q) : nullptr;
    socket = ssl ? ssl : new QTcpSocket(q);
    QTcpSocket *const s = socket;
    // Queued: the receiver sees events only while it pumps, never inside its own calls.
    auto live = [this, current] { return current == generation; };
    QObject::connect(s, &QTcpSocket::connected, q, [this, live] { if (live()) onConnected(); }, Qt::QueuedConnection);
    QObject::connect(s, &QTcpSocket::disconnected, q, [this, live] { if (live()) onDisconnected(); },
                     Qt::QueuedConnection);
    QObject::connect(s, &QTcpSocket::errorOccurred, q, [this, live] { if (live()) onError(); }, Qt::QueuedConnection);
    if (ssl)
        QObject::connect(ssl, &QSslSocket::encrypted, q, [this, live] { if (live()) onEncrypted(); },
                         Qt::QueuedConnection);
    // Data and progress come only from the dispatcher (SendData holds back what its flush
    // reports), so they need no queue; that saves a wake-up per reply and per write.
    QObject::connect(s, &QTcpSocket::readyRead, q, [this] { onReadyRead(); });
    QObject::connect(s, &QTcpSocket::bytesWritten, q, [this](qint64 bytes) { onBytesWritten(bytes); });
    // A hostile peer cannot make the socket buffer more than this between two reads.
    s->setReadBufferSize(1024 * 1024);
    // Small command lines must not wait for delayed ACKs (Nagle), set as soon as the socket exists.
    QObject::connect(s, &QTcpSocket::connected, s, [s] { s->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
}

Winsock::~Winsock()
{
    d->socket->abort();
}

int Winsock::State() const
{
    switch (d->socket->state()) {
    case QAbstractSocket::UnconnectedState: return d->failed ? sckError : sckClosed;
    case QAbstractSocket::HostLookupState: return sckResolvingHost;
    case QAbstractSocket::ConnectingState: return sckConnecting;
    case QAbstractSocket::ConnectedState:
        if (d->failed)
            return sckError;
        // Implicit TLS: not usable until the handshake is done.
        return (d->implicitTls && !IsEncrypted()) ? sckConnecting : sckConnected;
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

QString Winsock::RemoteHostIP() const { return dottedIPv4(d->socket->peerAddress()); }
QString Winsock::LocalIP() const { return dottedIPv4(d->socket->localAddress()); }

void Winsock::Connect()
{
    d->failed = false;
    d->heldWritten = 0;
    d->heldReadyRead = false;
    d->deliverHeldTimer.stop();
    const bool tls = d->implicitTls || d->tlsCapable;
    if (tls != (d->ssl != nullptr))
        d->makeSocket(tls);
    if (!d->ssl) {
        d->socket->connectToHost(d->remoteHost, quint16(d->remotePort));
        return;
    }
    d->applyTlsConfiguration();
    if (d->implicitTls)
        d->ssl->connectToHostEncrypted(d->remoteHost, quint16(d->remotePort));
    else
        d->ssl->connectToHost(d->remoteHost, quint16(d->remotePort));
}

void Winsock::setExtraCaCertificates(const QList<QSslCertificate> &certificates) { d->extraCa = certificates; }

void WinsockPrivate::applyTlsConfiguration()
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!extraCa.isEmpty())
        conf.setCaCertificates(conf.caCertificates() + extraCa);
    ssl->setSslConfiguration(conf);
}

void Winsock::StartClientEncryption()
{
    d->socket->readAll();
    if (d->ssl) {
        d->ssl->startClientEncryption();
        return;
    }
    // Connected without TLS in mind: report it like any failed handshake.
    QTimer::singleShot(0, this, [this, generation = d->generation] {
        if (generation != d->generation)
            return;
        d->failed = true;
        Q_EMIT Error(40000 + int(QAbstractSocket::SslInternalError),
                     QStringLiteral("TLS handshake failed: the connection was opened without TLS support"));
    });
}

bool Winsock::IsEncrypted() const { return d->ssl && d->ssl->isEncrypted(); }

void Winsock::SendData(const QByteArray &bytes)
{
    // Like the classic control, nothing is queued on a socket that is not connected; the
    // caller learns of the close through its Close event.
    if (bytes.isEmpty() || d->socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Straight to the kernel rather than on the next dispatcher turn: a command costs no
    // extra poll, and the server sees it sooner. What the kernel does not take now stays
    // queued and goes out as the socket becomes writable.
    d->inSendData = true;
    d->socket->write(bytes);
    d->socket->flush();
    d->inSendData = false;
}

QByteArray Winsock::GetData()
{
    // A connection closed here has nothing left to read (and Qt would warn).
    if (!d->socket->isOpen())
        return QByteArray();
    return d->socket->readAll();
}

void Winsock::Close()
{
    d->failed = false;
    d->socket->abort();
    d->heldWritten = 0;
    d->heldReadyRead = false;
    d->deliverHeldTimer.stop();
}

qint64 Winsock::bytesQueued() const { return d->socket->bytesToWrite(); }

void WinsockPrivate::onConnected()
{
    // With implicit TLS the connection is ready only after the handshake (onEncrypted).
    if (!implicitTls)
        Q_EMIT q->Connected();
}

void WinsockPrivate::onEncrypted()
{
    if (implicitTls)
        Q_EMIT q->Connected();
    Q_EMIT q->Encrypted();
}
void WinsockPrivate::onDisconnected() { Q_EMIT q->Closed(); }

void WinsockPrivate::onReadyRead()
{
    heldReadyRead = true;
    // A TLS socket may decrypt incoming data while it flushes.
    if (inSendData)
        deliverHeldTimer.start();
    else
        deliverHeld();
}

void WinsockPrivate::onBytesWritten(qint64 bytes)
{
    heldWritten += bytes;
    if (inSendData)
        deliverHeldTimer.start();
    else
        deliverHeld();
}

// Progress first: the bytes went out before any reply to them can have come back.
void WinsockPrivate::deliverHeld()
{
    deliverHeldTimer.stop();
    if (heldWritten > 0) {
        const qint64 written = heldWritten;
        heldWritten = 0;
        Q_EMIT q->SendProgress(written, socket->bytesToWrite());
    }
    if (!heldReadyRead)
        return;
    heldReadyRead = false;
    const qint64 n = socket->bytesAvailable();
    if (n > 0)
        Q_EMIT q->DataArrival(n);
}

void WinsockPrivate::onError()
{
    const auto e = socket->error();
    // A peer that hangs up is a Close event, as with the classic control, not an error.
    if (e == QAbstractSocket::RemoteHostClosedError)
        return;
    failed = true;
    QString description = socket->errorString();
    if (e == QAbstractSocket::SslHandshakeFailedError || e == QAbstractSocket::SslInvalidUserDataError
        || e == QAbstractSocket::SslInternalError)
        description = QStringLiteral("TLS handshake failed: ") + description;
    Q_EMIT q->Error(winsockErrorNumber(e), description);
}

} // namespace larkpost
