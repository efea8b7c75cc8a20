#pragma once
// The SMTP (and POP3-before-SMTP) dialogue of the component: the socket, what each command
// awaits, the waits and the failure state. Every command records the step it awaits; a reply
// is judged only as the answer to that step, and a reply nobody awaits changes nothing.
// Properties, ErrorList and the component's signals stay with the component, reached through
// SessionHost.

#include "smtp/capabilities.h"
#include "smtp/replyassembler.h"
#include "smtp/sasl.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace larkpost {

class NameServices;
class Winsock;

// What one operation needs to know, taken from the component's properties when it starts.
struct SessionSettings {
    QString smtpHost;
    int smtpPort = 25;
    QString pop3Host;
    int pop3Port = 0;             // 0: the standard port
    int connectTimeout = 40;
    int connectRetry = 4;
    int messageTimeout = 60;
    int tlsMode = 0;
    QString caCertificates;
    bool useAuthentication = false;
    bool usePopAuthentication = false;
    QString username;
    QString password;
    QString accessToken;
    QString authMechanism;        // "" automatic, else the one insisted on
    QString heloDomain;
};

// How the session reports upward; the component implements it.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    virtual void status(const QString &text) = 0;
    virtual void progress(int percent) = 0;
    virtual void addError(const QString &message) = 0;
    // Every pending message, each followed by CR LF.
    virtual QString explanation() const = 0;
    virtual void clearErrors() = 0;
    virtual void sendFailed(const QString &explanation) = 0;
};

class SmtpSession : public QObject {
    Q_OBJECT
public:
    // The step a sent command awaits; its reply is judged against it alone.
    enum class Step {
        Greeting, Hello, StartTls,
        AuthStart, AuthSecond, AuthThird, AuthErrorAck,
        Mail, Rcpt, Data, EndOfData, Quit,
        Pop3Greeting, Pop3Stls, Pop3User, Pop3Pass, Pop3Quit,
    };
    // The operation state; SetState is its only writer.
    enum class OpState {
        Idle,       // no operation runs
        Busy,       // Send or Connect runs
        Reporting,  // inside ReportFailure
        Failed,     // this operation reported its failure; every wait ends at once
    };
    enum class WaitEnd { Done, Failed, TimedOut, Closed };

    SmtpSession(Winsock *socket, SessionHost &host, QObject *parent = nullptr);
    ~SmtpSession() override;

    void setNameServices(NameServices *services) { m_services = services; }
    NameServices &nameServices() const { return *m_services; }
    Winsock *socket() const { return m_socket; }

    // True when a reply to the step is a positive one (the table the dialogue follows).
    static bool Accepts(Step step, const Reply &reply);

    // An operation: Busy while it runs, Idle afterwards.
    bool BeginOperation(const SessionSettings &settings);
    void EndOperation();
    OpState state() const { return m_state; }
    SessionSettings &settings() { return m_cfg; }
    bool failed() const { return m_state == OpState::Failed; }
    bool connected() const;

    bool persistent() const { return m_persistent; }
    void setPersistent(bool on) { m_persistent = on; }
    const Capabilities &capabilities() const { return m_caps; }

    // Opens the session unless it is open: POP3 login, connection, greeting, EHLO/HELO,
    // STARTTLS, SMTP login. False when it failed (the failure is reported, except for the
    // login that got no answer, which only says "Host Login Failed!").
    bool Open();
    // Says goodbye when connected, then closes.
    void Close();

    // Sends line and waits MessageTimeout for its verdict; a refusal, a timeout or a hang-up
    // is reported and gives false.
    bool Command(Step step, const QString &line);

    // Pipelining (RFC 2920): the lines go out in one write, each recording its step; their
    // answers are then taken in order with NextAnswer.
    void SendGroup(const QList<Step> &steps, const QStringList &lines);
    enum class Verdict { Accepted, Refused, Failed };
    // Refused: *reply holds the refusal, nothing is reported yet. Failed: a timeout or hang-up,
    // reported already.
    Verdict NextAnswer(QByteArray *reply);
    // The next Close hangs up without QUIT: the server may be taking message data.
    void DropOnClose() { m_dropOnClose = true; }

    // The failure path: file the message, then report everything pending once.
    void Fail(const QString &message);
    void ReportFailure();
    void ReportTimeout();

    // Message data between DATA and ".".
    void Write(const QByteArray &bytes);
    // Bytes that go out with the next command line (the message end rides with the ".").
    void setPendingTail(const QByteArray &bytes) { m_tail = bytes; }
    bool SendFile(const QString &path, int mode);
    bool HoldBackWhileQueued(qint64 limit);
    // The host name for Message-IDs: the server's name by reverse lookup, else as given.
    QString MessageIdHost();

    // Progress of one send.
    void StartProgress(qint64 estimatedSize);

Q_SIGNALS:
    void stateChanged(OpState state);

private:
    struct Answer {
        Step step;
        bool accepted;
        Reply reply;
    };

    void SetState(OpState s);
    // The one wait: pumps events until done, a reported failure, the limit, or (forReply) a
    // hang-up while a reply is still awaited.
    WaitEnd Wait(const std::function<bool()> &done, qint64 milliseconds, bool forReply);
    // Sends line expecting step, and waits for its answer.
    WaitEnd Exchange(Step step, const QString &line, qint64 milliseconds, Answer *answer,
                     const QString &traced = QString());
    // Waits for the answer to a step recorded earlier.
    WaitEnd AwaitAnswer(qint64 milliseconds, Answer *answer);
    // Reports what Exchange ended in (when showTimeout, also timeouts and hang-ups).
    bool Settle(WaitEnd end, const Answer &answer, bool showTimeout);
    void SendLine(const QString &text, const QString &traced = QString());
    void Trace(const char *direction, const QString &text) const;

    bool OpenSteps();
    bool ConnectAttempts();
    bool Pop3Login();
    bool SmtpConnect();
    bool StartTls();
    bool Login();
    bool LoginLogin();
    bool LoginInitialResponse(SaslMechanism mechanism, const SaslResponse &response);
    void WarnIfUnencrypted();
    void ConfigureTls(bool implicitTls);
    void PrepareConnection(const QString &host, int port, Step greeting);

    // Socket events.
    void OnConnect();
    void OnClose();
    void OnDataArrival(qint64 bytesTotal);
    void OnSendProgress(qint64 bytesSent, qint64 bytesRemaining);
    void OnError(int number, const QString &description);
    void OnEncrypted();

    Winsock *m_socket;
    SessionHost &m_host;
    NameServices *m_services;
    SessionSettings m_cfg;

    OpState m_state = OpState::Idle;
    bool m_persistent = false;         // Connect sets, Disconnect clears
    bool m_socketConnected = false;    // socket Connect/Close events
    bool m_tlsReady = false;           // the socket finished its TLS handshake
    bool m_closing = false;            // QUIT sent: its bytes move no progress bar
    bool m_dropOnClose = false;        // the next Close hangs up without QUIT
    ReplyAssembler m_assembler;
    QList<Step> m_expected;            // sent, not yet answered, in order
    QList<Answer> m_answers;           // answered, not yet taken by the sender
    Capabilities m_caps;               // from the last EHLO reply of this connection

    qint64 m_bytesSent = 0;
    qint64 m_bytesPending = 0;
    bool m_progressSeen = false;
    qint64 m_estimatedSize = 0;
    int m_lastPercent = 0;

    QByteArray m_tail;
    bool m_idHostKnown = false;
    QString m_idHostIp, m_idHostName;
};

} // namespace larkpost
