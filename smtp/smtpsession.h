#pragma once
// One SMTP connection (with POP3 before SMTP when asked) as a state machine driven by its
// socket's signals and its own timer: nothing here waits. Each command records the step it
// awaits; a reply is judged only as the answer to that step, and a reply nobody awaits
// changes nothing. An operation (open, send, close) ends in exactly one finished().
//
// The owner may delete or abandon() the session from any slot connected to its signals: a
// session that is inside one of its own handlers then only stops and deletes itself later.

#include "smtp/capabilities.h"
#include "smtp/replyassembler.h"
#include "smtp/request.h"
#include "smtp/sasl.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace larkpost {

class HeaderLinesCache;
class MessageStream;
class NameServices;
class Winsock;
struct MxAnswer;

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

    // socket: the host's connection, used but not owned; null: the session makes its own.
    explicit SmtpSession(Winsock *socket = nullptr, QObject *parent = nullptr);
    ~SmtpSession() override;

    void setNameServices(std::shared_ptr<NameServices> services);
    Winsock *socket() const { return m_socket; }

    // True when a reply to the step is a positive one (the table the dialogue follows).
    static bool Accepts(Step step, const Reply &reply);

    // Operations. Each starts on the next turn of the event loop (so a caller connects first)
    // and ends in one finished(). False when another operation still runs.
    bool open(const SessionSettings &settings);
    bool send(const SessionSettings &settings, const MessageJob &job);
    bool close();
    // Ends the running operation as a failure with message (said through failed()), then
    // closes as after any failure.
    void cancel(const QString &message);
    // Stops at once and for good: no more signals; a connection between transactions gets a
    // QUIT that nobody waits for, any other is dropped. Deletes the session.
    void abandon();

    bool busy() const { return m_op != Op::None; }
    // The running send's message was accepted (only the goodbye is left); its outcome so far.
    bool delivered() const { return m_delivered; }
    const Outcome &outcome() const { return m_outcome; }
    bool connected() const;
    // Kept open after a send (Connect); a failure closes it all the same.
    bool persistent() const { return m_persistent; }
    void setPersistent(bool on) { m_persistent = on; }
    const Capabilities &capabilities() const { return m_caps; }

Q_SIGNALS:
    void status(const QString &text);
    void progress(int percent);
    // Bytes handed to the network during the operation, of about the estimated size.
    void transferred(qint64 sent, qint64 total);
    // The MX query chose the server.
    void hostChosen(const QString &host);
    // The moment of failure, before the connection is closed.
    void failed(const larkpost::Outcome &outcome);
    void finished(const larkpost::Outcome &outcome);

private:
    enum class Op { None, Open, Send, Close };
    enum class Phase {
        Idle, MxLookup,
        Pop3Connecting, Pop3Dialogue, Pop3Handshake,
        Connecting, Greeting, Hello, StartTls, TlsHandshake, HelloAgain, Login,
        Ready, Envelope, Streaming, Draining, EndOfData, Quitting,
    };
    struct Answer {
        Step step;
        bool accepted;
        Reply reply;
    };

    // The start of every handler: counts nesting so that abandon() never frees a session
    // whose code is still on the stack.
    class Entry {
    public:
        explicit Entry(SmtpSession *s) : m_s(s) { ++m_s->m_depth; }
        ~Entry() { m_s->Leave(); }
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;

    private:
        SmtpSession *m_s;
    };

    void Post(std::function<void()> signal);
    void Flush();
    void Leave();
    void Begin(Op op, const SessionSettings &settings);
    void Start();
    void SetPhase(Phase p);
    void Arm(qint64 ms);
    void StartTimer();
    void Disarm();

    // Opening.
    void Open();
    void OnMxAnswer();
    void StartPop3();
    void StartSmtp();
    void ConnectAttempt();
    void Pop3Next(const Answer &answer);
    void Pop3Done(bool finishedLogin);
    void SendHello(bool ehlo);
    void OnHello(const Answer &answer);
    void AfterHello();
    void StartLogin();
    void OnLogin(const Answer &answer);
    void LoginDone();
    void Opened();

    // The transaction.
    void StartEnvelope();
    void OnEnvelope(const Answer &answer);
    void NextRecipient();
    Reply LastRefusal() const;
    void StartStream();
    void Stream();
    void SendEndOfData();
    void OnEndOfData(const Answer &answer);
    void Delivered();

    // Closing and failures.
    void StartClose();
    void Closed();
    void Finish();
    void Fail(Failure kind, const QString &message, const Reply &reply = Reply());
    void FailWithReply(Failure kind, const Reply &reply);
    void QuietLoginFailure();
    void LoginUnanswered();
    void Timeout();

    // Socket events.
    void OnConnect();
    void OnClose();
    void OnDataArrival();
    void OnSendProgress(qint64 bytesSent, qint64 bytesRemaining);
    void OnError(int number, const QString &description);
    void OnEncrypted();
    void OnTimer();
    void Dispatch();
    void OnAnswer(const Answer &answer);

    // Writing.
    void SendLine(Step step, const QString &text, const QString &traced = QString());
    void SendGroup(const QList<Step> &steps, const QStringList &lines);
    void Trace(const char *direction, const QString &text) const;
    static bool TraceEnabled();
    bool WarnIfUnencrypted();
    void ConfigureTls(bool implicitTls);
    void PrepareConnection(const QString &host, int port, Step greeting);
    bool Say(const QString &text);   // status(); false when the session was abandoned
    Failure SocketFailureKind(int number) const;

    QPointer<Winsock> m_socket;
    bool m_ownSocket = false;
    std::shared_ptr<NameServices> m_services;
    SessionSettings m_cfg;
    MessageJob m_job;
    Outcome m_outcome;
    std::unique_ptr<MessageStream> m_stream;
    std::unique_ptr<HeaderLinesCache> m_headerCache;
    QFutureWatcher<MxAnswer> *m_mxWatcher = nullptr;
    QTimer m_timer;
    QTimer m_flushTimer;           // delivers the outbox
    QTimer m_streamTimer;          // the next piece of message data, on the next turn
    QDeadlineTimer m_deadline;     // the armed limit; m_timer may go off before it
    QDeadlineTimer m_timerDue;     // when m_timer goes off, if it runs
    QRandomGenerator m_random;

    Op m_op = Op::None;
    Phase m_phase = Phase::Idle;   // SetPhase is its only writer
    int m_depth = 0;               // handlers of this session on the stack
    int m_flushDepth = 0;          // signals being delivered
    QList<std::function<void()>> m_outbox;   // signals of the running step, in order
    bool m_abandoned = false;      // abandon() sets; nothing is said afterwards
    bool m_failing = false;        // the operation failed; closing follows
    bool m_delivered = false;      // the end of data was accepted in this operation
    bool m_loginRefused = false;   // the failure came inside the login
    bool m_persistent = false;     // Connect sets, Disconnect clears
    bool m_socketConnected = false;// socket Connect/Close events
    bool m_closing = false;        // QUIT sent: its bytes move no progress bar
    bool m_dropOnClose = false;    // the next close hangs up without QUIT
    bool m_ehlo = false;           // the last greeting was EHLO
    bool m_heloFallback = false;   // EHLO was refused, HELO sent instead
    int m_attempt = 0;             // connection attempts so far
    int m_loginTurn = 0;
    SaslMechanism m_mechanism = SaslMechanism::None;
    QString m_tokenChallenge;
    bool m_pop3LoggedIn = false;
    ReplyAssembler m_assembler;
    QList<Step> m_expected;        // sent, not yet answered, in order
    QList<Answer> m_answers;       // answered, not yet handled
    Capabilities m_caps;           // from the last EHLO reply of this connection

    // The envelope of the running send.
    QList<Step> m_envelopeSteps;
    int m_envelopeAnswered = 0;
    int m_rcptIndex = 0;
    int m_accepted = 0;
    bool m_refused = false;        // a refusal came inside the envelope
    Answer m_firstRefusal{Step::Mail, false, Reply()};
    bool m_pipelined = false;
    bool m_quitWithDot = false;
    bool m_partEnded = false;      // an attachment ended: drain to 4096 bytes first

    qint64 m_bytesSent = 0;
    qint64 m_bytesPending = 0;
    qint64 m_estimatedSize = 0;
    int m_lastPercent = 0;
    QByteArray m_tail;             // bytes that go out with the next command line
};

} // namespace larkpost

Q_DECLARE_METATYPE(larkpost::Outcome)
