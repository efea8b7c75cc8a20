#pragma once
// The TCP socket control the component drives: a small surface on QTcpSocket that keeps the
// classic control's contract. State is 0 closed, 7 connected, 9 error, anything else in
// progress. Every event is posted, so it reaches its receiver only while the owning thread
// pumps events, and never from inside SendData.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

#include <postrider/postrider_global.h>

class QSslSocket;
class QSslCertificate;
class QTcpSocket;

namespace larkpost {

class WinsockPrivate;

/// The TCP connection clsPostrider sends through.
///
/// A host may create one and hand it to clsPostrider's constructor, for example to keep one
/// connection object for the life of a window. Its events are queued: they reach their
/// receivers only while the owning thread runs its event loop, never from inside SendData().
/// The numbers of State() are those of StateValue.
/// \headerfile winsock.h <postrider/winsock.h>
class POSTRIDER_EXPORT Winsock : public QObject {
    Q_OBJECT
    /// Host name or address that the next Connect() goes to.
    Q_PROPERTY(QString RemoteHost READ RemoteHost WRITE setRemoteHost)
    /// TCP port that the next Connect() goes to.
    Q_PROPERTY(int RemotePort READ RemotePort WRITE setRemotePort)
    /// Connection state, one of StateValue: 0 closed, 7 connected, 9 error, others in progress.
    Q_PROPERTY(int State READ State)

public:
    /// Values of State(). Only sckClosed, sckConnected and sckError are final; the others
    /// mean a connection is being made or closed.
    enum StateValue { sckClosed = 0, sckOpen = 1, sckListening = 2, sckConnectionPending = 3,
                      sckResolvingHost = 4, sckHostResolved = 5, sckConnecting = 6, sckConnected = 7,
                      sckClosing = 8, sckError = 9 };

    /// A closed connection.
    explicit Winsock(QObject *parent = nullptr);
    /// Drops an open connection without a goodbye.
    ~Winsock() override;

    /// Host of the next Connect().
    QString RemoteHost() const;
    /// Sets the host of the next Connect().
    void setRemoteHost(const QString &host);
    /// Port of the next Connect().
    int RemotePort() const;
    /// Sets the port of the next Connect().
    void setRemotePort(int port);
    /// The current StateValue as a number. With implicit TLS the connection counts as
    /// connected only once the handshake is done.
    int State() const;

    /// Dotted IPv4 text of the connected peer, or "" when there is none.
    QString RemoteHostIP() const;
    /// Dotted IPv4 text of this end of the connection, or "" when there is none.
    QString LocalIP() const;

    /// Starts connecting to RemoteHost() and RemotePort() and returns at once. Success raises
    /// Connected(), failure Error().
    void Connect();
    /// Hands bytes to the connection and returns at once; bytes to a connection that is not
    /// open are dropped. SendProgress() reports what went out.
    void SendData(const QByteArray &bytes);
    /// Takes everything received so far.
    QByteArray GetData();
    /// Drops the connection at once; State() returns to sckClosed.
    void Close();

    /// Bytes handed to SendData() that have not gone out yet.
    qint64 bytesQueued() const;

    /// With implicit TLS on, the next Connect() makes a TLS handshake before anything else
    /// (port 465 style).
    void setImplicitTls(bool on);
    /// Whether the next connection must be able to switch to TLS later (STARTTLS). Without
    /// this or implicit TLS the connection is plain TCP and no TLS library is loaded.
    void setTlsCapable(bool on);
    /// Certificates trusted in addition to the system's store; verification of the server's
    /// certificate and name is never switched off.
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates);
    /// STARTTLS: drops the plain bytes received so far (RFC 3207 section 6), then makes the
    /// handshake. Success raises Encrypted(), failure Error().
    void StartClientEncryption();
    /// Whether the connection is encrypted now.
    bool IsEncrypted() const;

Q_SIGNALS:
    /// The connection is open (with implicit TLS: and the handshake is done).
    void Connected();
    /// The connection has closed (the peer hung up, or it was closed here).
    void Closed();
    /// Data has arrived; @p bytesTotal bytes are waiting for GetData().
    void DataArrival(qint64 bytesTotal);
    /// @p bytesSent bytes went out since the last report; @p bytesRemaining are still queued.
    void SendProgress(qint64 bytesSent, qint64 bytesRemaining);
    /// Connecting, the connection or a TLS handshake failed. @p number is the classic Winsock
    /// error number where one fits (10061 refused, 10060 timed out, 11001 host not found),
    /// else 40000 or more; @p description says what happened.
    void Error(int number, const QString &description);
    /// The TLS handshake finished.
    void Encrypted();

private:
    friend class WinsockPrivate;
    Q_DISABLE_COPY(Winsock)
    std::unique_ptr<WinsockPrivate> d;
};

} // namespace larkpost
