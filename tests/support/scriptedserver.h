#pragma once
// A scripted TCP server for exact SMTP/POP3 dialogues. It runs on the test's own thread
// (the component pumps events while it waits, which drives the server too).
//
// Script lines:
//   "S: text"   send text + CR LF
//   "W: text"   send text exactly; \r \n \t \0 \\ and \xNN are unescaped
//   "T: text"   like "W:", but one byte every 100 ms (a server that trickles)
//   "C: text"   the next client line must equal text
//   "C~ regex"  the next client line must match regex (whole line)
//   "DATA"      read the message up to the line "." (kept raw, as on the wire)
//   "CLOSE"     close the connection
//   "ACCEPT"    wait for the next connection
//   "SILENT"    read and keep everything, answer nothing (for stalls)
//   "NOREAD"    stop reading from the client at all (its data piles up in the kernel)
//   "TLS"       drop unread plain bytes and handshake as a TLS server (setTlsIdentity first)
//   "WAIT"      go on only once release() was called (orders servers without any timing)

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

namespace larkpost::test {

class ScriptedServer : public QObject {
    Q_OBJECT
public:
    explicit ScriptedServer(const QStringList &script, const QHostAddress &address = QHostAddress::LocalHost,
                            quint16 port = 0, QObject *parent = nullptr);
    ~ScriptedServer() override;

    bool listening() const;
    quint16 port() const;

    bool finished() const { return m_step >= m_script.size(); }
    QString failure() const { return m_failure; }
    QStringList clientLines() const { return m_lines; }
    QList<QByteArray> messages() const { return m_messages; }
    int connections() const { return m_connections; }
    // Lines that arrived after the script ended.
    QStringList extraLines() const { return m_extra; }
    // Bytes received but not taken by the script (all of them after "SILENT").
    QByteArray unread() const { return m_in; }
    // The client has hung up (or none came).
    bool clientGone() const;

    static QByteArray unescape(const QString &text);
    // Lets a "WAIT" step pass (now, or when it is reached).
    void release();
    void setTlsIdentity(const QString &certificatePem, const QString &keyPem);
    QString tlsError() const { return m_tlsError; }

Q_SIGNALS:
    // The last step of the script was played.
    void scriptDone();

private:
    void onNewConnection();
    void onReadyRead();
    void run();
    bool takeLine(QByteArray &line);

    QTcpServer *m_server;
    QTcpSocket *m_client = nullptr;
    QStringList m_script;
    qsizetype m_step = 0;
    QByteArray m_in;
    QString m_failure;
    QStringList m_lines;
    QStringList m_extra;
    QList<QByteArray> m_messages;
    int m_connections = 0;
    bool m_silent = false;
    bool m_noRead = false;
    QString m_certPath, m_keyPath, m_tlsError;
    bool m_handshaking = false;
    QByteArray m_trickle;      // bytes still to trickle out
    bool m_trickling = false;
    bool m_released = false;   // release() came; the next "WAIT" passes
    bool m_doneSignalled = false;
};

} // namespace larkpost::test
