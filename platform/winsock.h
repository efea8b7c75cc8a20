#pragma once
// The TCP socket control the component drives: a small surface on QTcpSocket that keeps the
// classic control's contract. State is 0 closed, 7 connected, 9 error, anything else in
// progress. Every event is posted, so it reaches its receiver only while the owning thread
// pumps events, and never from inside SendData.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <postrider/postrider_global.h>

class QSslSocket;
class QSslCertificate;
class QTcpSocket;

namespace larkpost {

class POSTRIDER_EXPORT Winsock : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString RemoteHost READ RemoteHost WRITE setRemoteHost)
    Q_PROPERTY(int RemotePort READ RemotePort WRITE setRemotePort)
    Q_PROPERTY(int State READ State)

public:
    enum StateValue { sckClosed = 0, sckOpen = 1, sckListening = 2, sckConnectionPending = 3,
                      sckResolvingHost = 4, sckHostResolved = 5, sckConnecting = 6, sckConnected = 7,
                      sckClosing = 8, sckError = 9 };

    explicit Winsock(QObject *parent = nullptr);
    ~Winsock() override;

    QString RemoteHost() const { return m_remoteHost; }
    void setRemoteHost(const QString &host) { m_remoteHost = host; }
    int RemotePort() const { return m_remotePort; }
    void setRemotePort(int port) { m_remotePort = port; }
    int State() const;

    // Dotted IPv4 text of the connected peer, or "" (Message-ID host part).
    QString RemoteHostIP() const;
    QString LocalIP() const;

    void Connect();
    // Queues bytes; returns at once.
    void SendData(const QByteArray &bytes);
    // Everything received so far.
    QByteArray GetData();
    void Close();

    qint64 bytesQueued() const;

    // TLS. With implicit TLS the next Connect handshakes before anything else (port 465
    // style) and the socket counts as connected only once the handshake is done.
    void setImplicitTls(bool on) { m_implicitTls = on; }
    // Whether the next Connect must be able to switch to TLS later (STARTTLS). Without either
    // flag the connection is plain TCP and the TLS library is never loaded.
    void setTlsCapable(bool on) { m_tlsCapable = on; }
    // Trusted in addition to the system's store; verification is never switched off.
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates);
    // STARTTLS: drops whatever plain bytes were received (RFC 3207 section 6), then
    // handshakes. Success raises Encrypted, failure Error.
    void StartClientEncryption();
    bool IsEncrypted() const;

Q_SIGNALS:
    void Connected();
    void Closed();
    void DataArrival(qint64 bytesTotal);
    void SendProgress(qint64 bytesSent, qint64 bytesRemaining);
    void Error(int number, const QString &description);
    void Encrypted();

private:
    void onConnected();
    void onDisconnected();
    void onReadyRead();
    void onBytesWritten(qint64 bytes);
    void onError();
    void onEncrypted();
    void applyTlsConfiguration();
    void deliverHeld();
    void makeSocket(bool tls);

    QTcpSocket *m_socket = nullptr;
    QSslSocket *m_ssl = nullptr;   // m_socket itself when it can do TLS, else null
    quint64 m_generation = 0;      // queued events of a replaced socket are ignored
    bool m_implicitTls = false;
    bool m_tlsCapable = false;
    QList<QSslCertificate> m_extraCa;
    QString m_remoteHost;
    int m_remotePort = 0;
    bool m_failed = false;   // set by an error event, cleared by Connect/Close
    // SendData hands bytes to the kernel at once; what the socket reports meanwhile is held
    // here and raised from the dispatcher, so no event ever fires inside SendData.
    bool m_inSendData = false;
    qint64 m_heldWritten = 0;
    bool m_heldReadyRead = false;
    QTimer m_deliverHeld;
};

} // namespace larkpost
