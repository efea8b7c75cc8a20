// The session's dialogue: opening (POP3 login, connection, greeting, EHLO/HELO, STARTTLS,
// login), commands, the one wait and the failure path. Replies are judged in replies.cpp.

#include "smtp/smtpsession.h"

#include "text/ansi.h"
#include "mime/encoders.h"
#include "text/messages.h"
#include "resolver/nameservices.h"
#include "smtp/sasl.h"
#include "text/textutil.h"
#include "platform/eventpump.h"
#include "platform/winsock.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QSslCertificate>

#include <exception>
#include <utility>

// Every command and reply, secrets masked: QT_LOGGING_RULES="larkpost.smtp.info=true".
Q_LOGGING_CATEGORY(lcSmtp, "larkpost.smtp", QtWarningMsg)

namespace larkpost {

namespace {

constexpr qint64 kLoginWaitMs = 5000;
constexpr qint64 kQuitWaitMs = 2000;

qint64 Ms(int seconds) { return qint64(seconds) * 1000; }

} // namespace

SmtpSession::SmtpSession(Winsock *socket, SessionHost &host, QObject *parent)
    : QObject(parent), m_socket(socket), m_host(host), m_services(&SystemNameServices())
{
    connect(m_socket, &Winsock::Connected, this, &SmtpSession::OnConnect);
    connect(m_socket, &Winsock::Closed, this, &SmtpSession::OnClose);
    connect(m_socket, &Winsock::DataArrival, this, &SmtpSession::OnDataArrival);
    connect(m_socket, &Winsock::SendProgress, this, &SmtpSession::OnSendProgress);
    connect(m_socket, &Winsock::Error, this, &SmtpSession::OnError);
    connect(m_socket, &Winsock::Encrypted, this, &SmtpSession::OnEncrypted);
}

SmtpSession::~SmtpSession() = default;

bool SmtpSession::connected() const { return m_socket->State() == Winsock::sckConnected; }

void SmtpSession::SetState(OpState s)
{
    if (s == m_state)
        return;
    m_state = s;
    Q_EMIT stateChanged(s);
}

bool SmtpSession::BeginOperation(const SessionSettings &settings)
{
    if (m_state != OpState::Idle)
        return false;
    m_cfg = settings;
    SetState(OpState::Busy);
    return true;
}

void SmtpSession::EndOperation()
{
    m_tail.clear();
    SetState(OpState::Idle);
}

// ---- opening ----

bool SmtpSession::Open()
{
    try {
        return OpenSteps();
    } catch (const std::exception &e) {
        m_host.status(QStringLiteral("Connect error: ") + Printable(QString::fromLocal8Bit(e.what())));
        return false;
    }
}

bool SmtpSession::OpenSteps()
{
    if (connected())
        return true;
    if (m_socket->State() != Winsock::sckClosed) {
        m_socket->Close();
        PumpEvents();
    }
    if (m_cfg.usePopAuthentication && !Pop3Login())
        return false;
    if (!SmtpConnect())
        return false;

    m_host.status(QStringLiteral("Initializing Communications..."));
    // Extensions (STARTTLS, AUTH) are offered only in an EHLO reply.
    const bool ehlo = m_cfg.useAuthentication || m_cfg.tlsMode == 1;
    Answer answer;
    const WaitEnd end = Exchange(Step::Hello, (ehlo ? QStringLiteral("EHLO ") : QStringLiteral("HELO ")) + m_cfg.heloDomain,
                                 Ms(m_cfg.connectTimeout), &answer);
    if (!Settle(end, answer, true))
        return false;
    m_caps = ehlo ? ParseCapabilities(answer.reply) : Capabilities();
    if (m_cfg.tlsMode == 1 && !StartTls())
        return false;
    if (m_cfg.useAuthentication && !Login())
        return false;
    return true;
}

void SmtpSession::ConfigureTls(bool implicitTls)
{
    m_socket->setImplicitTls(implicitTls);
    m_socket->setTlsCapable(m_cfg.tlsMode != 0);
    m_socket->setExtraCaCertificates(m_cfg.caCertificates.isEmpty()
                                         ? QList<QSslCertificate>()
                                         : QSslCertificate::fromPath(m_cfg.caCertificates, QSsl::Pem));
}

// Attempts on the socket's current host and port.
bool SmtpSession::ConnectAttempts()
{
    for (int attempt = 0; attempt < m_cfg.connectRetry; ++attempt) {
        if (connected()) {
            m_socketConnected = true;
            return true;
        }
        m_socketConnected = false;
        if (m_socket->State() == Winsock::sckClosed)
            m_socket->Connect();
        const WaitEnd end = Wait([this] { return m_socketConnected; }, Ms(m_cfg.connectTimeout), false);
        if (end == WaitEnd::Done)
            return true;
        if (end == WaitEnd::Failed)
            return false;
        if (m_socket->State() != Winsock::sckClosed)
            m_socket->Close();
        PumpEvents();
    }
    return false;
}

bool SmtpSession::Pop3Login()
{
    m_host.status(QStringLiteral("Connecting to POP3 Server (") + Printable(m_cfg.pop3Host) + QStringLiteral(")..."));
    m_socketConnected = false;
    if (m_cfg.pop3Host.isEmpty()) {
        Fail(MessageText(Msg::Pop3Host));
        return false;
    }
    PrepareConnection(m_cfg.pop3Host, m_cfg.pop3Port > 0 ? m_cfg.pop3Port : m_services->Pop3Port(m_cfg.tlsMode == 2),
                      Step::Pop3Greeting);
    if (!ConnectAttempts() && failed())
        return false;

    // The whole exchange has ConnectTimeout; one that does not finish in time leads on to SMTP.
    QElapsedTimer clock;
    clock.start();
    const qint64 limit = Ms(m_cfg.connectTimeout);
    auto left = [&] { return std::max<qint64>(limit - clock.elapsed(), 1); };
    bool done = false;
    auto step = [&](Step s, const QString &line, const QString &traced = QString()) {
        Answer answer;
        // The greeting was recorded before connecting: it may come with the connection.
        const WaitEnd end = s == Step::Pop3Greeting ? AwaitAnswer(left(), &answer) : Exchange(s, line, left(), &answer, traced);
        if (end == WaitEnd::Done && !answer.accepted)
            Fail(QString::fromLatin1(answer.reply.raw));   // the -ERR (or a reply out of place)
        return end == WaitEnd::Done && answer.accepted;
    };
    if (m_socketConnected && step(Step::Pop3Greeting, QString())) {
        bool ready = true;
        if (m_cfg.tlsMode == 1 && !m_socket->IsEncrypted()) {
            // RFC 2595: STLS first; nothing that came with its go-ahead counts.
            ready = step(Step::Pop3Stls, QStringLiteral("STLS"));
            if (ready) {
                m_tlsReady = false;
                m_socket->StartClientEncryption();
                ready = Wait([this] { return m_tlsReady; }, left(), false) == WaitEnd::Done;
            }
        }
        if (ready)
            WarnIfUnencrypted();
        done = ready && step(Step::Pop3User, QStringLiteral("USER ") + m_cfg.username)
               && step(Step::Pop3Pass, QStringLiteral("PASS ") + m_cfg.password, QStringLiteral("PASS <masked>"))
               && step(Step::Pop3Quit, QStringLiteral("QUIT"));
    }
    m_expected.clear();
    m_socket->Close();
    PumpEvents();
    if (failed())
        return false;
    if (done)
        m_host.status(QStringLiteral("POP3 Authentication Successful..."));
    else
        m_host.status(QStringLiteral("POP3 Server did not finish the login in time, continuing..."));
    return true;
}

// A fresh start for the next connection. Its greeting is recorded as awaited before
// connecting: it may arrive with the connection itself.
void SmtpSession::PrepareConnection(const QString &host, int port, Step greeting)
{
    m_assembler.reset();
    m_answers.clear();
    m_expected = {greeting};
    ConfigureTls(m_cfg.tlsMode == 2);
    m_socket->setRemoteHost(host);
    m_socket->setRemotePort(port);
}

bool SmtpSession::SmtpConnect()
{
    m_socketConnected = m_tlsReady = false;
    m_caps = Capabilities();
    if (m_socket->State() != Winsock::sckClosed) {
        m_socket->Close();
        PumpEvents();
    }
    m_idHostKnown = false;
    PrepareConnection(m_cfg.smtpHost, m_cfg.smtpPort, Step::Greeting);
    PumpEvents();
    m_host.status(QStringLiteral("Connecting to SMTP Server (") + Printable(m_cfg.smtpHost) + QStringLiteral(")..."));
    ConnectAttempts();
    if (failed())
        return false;
    PumpEvents();
    Answer answer;
    const WaitEnd end = m_socketConnected ? AwaitAnswer(Ms(m_cfg.connectTimeout), &answer) : WaitEnd::TimedOut;
    if (end == WaitEnd::Failed)
        return false;
    if (end == WaitEnd::Done && !answer.accepted) {
        Fail(QString::fromLatin1(answer.reply.raw));
        return false;
    }
    if (end != WaitEnd::Done || !connected()) {
        ReportTimeout();
        return false;
    }
    return true;
}

// STARTTLS (RFC 3207): refuse rather than continue in the clear, and forget everything the
// server said before the handshake, its capabilities included.
bool SmtpSession::StartTls()
{
    if (!m_caps.startTls) {
        Fail(MessageText(Msg::NoStartTls));
        return false;
    }
    m_host.status(QStringLiteral("Starting TLS..."));
    Answer answer;
    if (!Settle(Exchange(Step::StartTls, QStringLiteral("STARTTLS"), Ms(m_cfg.connectTimeout), &answer), answer, true))
        return false;
    m_tlsReady = false;
    m_socket->StartClientEncryption();
    const WaitEnd handshake = Wait([this] { return m_tlsReady; }, Ms(m_cfg.connectTimeout), false);
    if (handshake != WaitEnd::Done) {
        if (handshake == WaitEnd::TimedOut)
            ReportTimeout();
        return false;
    }
    m_host.status(QStringLiteral("TLS Connection Established..."));
    m_caps = Capabilities();
    if (!Settle(Exchange(Step::Hello, QStringLiteral("EHLO ") + m_cfg.heloDomain, Ms(m_cfg.connectTimeout), &answer), answer,
                true))
        return false;
    m_caps = ParseCapabilities(answer.reply);
    return true;
}

bool SmtpSession::Login()
{
    const SaslChoice choice =
        ChooseSaslMechanism(m_cfg.authMechanism, m_caps.authMechanisms, !m_cfg.accessToken.isEmpty());
    if (choice.failed()) {
        Fail(choice.error);
        return false;
    }
    if (choice.mechanism == SaslMechanism::None) {
        m_host.status(QStringLiteral("Login Not Supported by Host, Continuing..."));
        return true;
    }
    WarnIfUnencrypted();
    m_host.status(QStringLiteral("Sending Login Authentication..."));
    bool ok = false;
    switch (choice.mechanism) {
    case SaslMechanism::Login:
        ok = LoginLogin();
        break;
    case SaslMechanism::Plain:
        ok = LoginInitialResponse(choice.mechanism, PlainInitialResponse(m_cfg.username, m_cfg.password));
        break;
    case SaslMechanism::XOAuth2:
        ok = LoginInitialResponse(choice.mechanism, XOAuth2InitialResponse(m_cfg.username, m_cfg.accessToken));
        break;
    case SaslMechanism::OAuthBearer:
        ok = LoginInitialResponse(choice.mechanism, OAuthBearerInitialResponse(m_cfg.username, m_cfg.smtpHost,
                                                                               m_cfg.smtpPort, m_cfg.accessToken));
        break;
    case SaslMechanism::None:
        break;
    }
    if (!ok) {
        m_host.status(QStringLiteral("Host Login Failed!"));
        // An unanswered login fails quietly; a refusal was reported already.
        if (m_state == OpState::Busy)
            SetState(OpState::Failed);
        return false;
    }
    m_host.status(QStringLiteral("Host Login OK!"));
    return true;
}

// Local relays take logins in the clear; elsewhere the caller should know it happens.
void SmtpSession::WarnIfUnencrypted()
{
    if (m_socket->IsEncrypted() || QHostAddress(m_socket->RemoteHostIP()).isLoopback())
        return;
    m_host.status(QStringLiteral("Warning: the login to ") + Printable(m_socket->RemoteHost())
                  + QStringLiteral(" goes unencrypted (TLSMode 0)"));
}

// One round trip (RFC 4954 initial response). A token login refused with a 334 error
// challenge is ended with the response the mechanism requires; the decoded error goes into
// the explanation.
bool SmtpSession::LoginInitialResponse(SaslMechanism mechanism, const SaslResponse &response)
{
    if (response.failed()) {
        Fail(response.error);
        return false;
    }
    const QString command = QStringLiteral("AUTH ") + SaslMechanismName(mechanism);
    Answer answer;
    const WaitEnd end = Exchange(Step::AuthStart, command + QLatin1Char(' ') + QString::fromLatin1(response.base64),
                                 kLoginWaitMs, &answer, command + QStringLiteral(" <credentials masked>"));
    if (end != WaitEnd::Done)
        return false;
    if (answer.accepted && answer.reply.code == 235)
        return true;
    const bool token = mechanism == SaslMechanism::XOAuth2 || mechanism == SaslMechanism::OAuthBearer;
    if (!token || answer.reply.code != 334) {
        Fail(QString::fromLatin1(answer.reply.raw));
        return false;
    }
    const QString challenge = QString::fromLatin1(answer.reply.lines().value(0)).trimmed();
    Answer final;
    const WaitEnd ack = Exchange(Step::AuthErrorAck, QString::fromLatin1(TokenFailureAcknowledgement(mechanism)),
                                 kLoginWaitMs, &final);
    if (ack == WaitEnd::Failed)
        return false;
    if (ack == WaitEnd::Done)
        m_host.addError(QString::fromLatin1(final.reply.raw));
    Fail(QStringLiteral("Token refused: ") + DescribeTokenError(challenge));
    return false;
}

// AUTH LOGIN (RFC 4954): the first challenge gets the user name, the second the password,
// whatever words the prompts hold. Each answer is one line, however long.
bool SmtpSession::LoginLogin()
{
    auto answerLine = [](const QString &text) {
        QString line = EncodeBase64String(text);
        line.remove(QLatin1String("\r\n"));
        return line;
    };
    const QString masked = QStringLiteral("<credentials masked>");
    struct Turn {
        Step step;
        QString line;
        QString traced;
    };
    const Turn turns[] = {{Step::AuthStart, QStringLiteral("AUTH LOGIN"), QString()},
                          {Step::AuthSecond, answerLine(m_cfg.username), masked},
                          {Step::AuthThird, answerLine(m_cfg.password), masked}};
    for (const Turn &turn : turns) {
        Answer answer;
        const WaitEnd end = Exchange(turn.step, turn.line, kLoginWaitMs, &answer, turn.traced);
        if (end != WaitEnd::Done)
            return false;
        if (!answer.accepted) {
            Fail(QString::fromLatin1(answer.reply.raw));
            return false;
        }
        if (answer.reply.code == 235)
            return true;
    }
    return false;   // the last turn accepts 235 alone
}

// ---- commands ----

bool SmtpSession::Command(Step step, const QString &line)
{
    Answer answer;
    return Settle(Exchange(step, line, Ms(m_cfg.messageTimeout), &answer), answer, true);
}

void SmtpSession::SendGroup(const QList<Step> &steps, const QStringList &lines)
{
    QByteArray bytes = std::exchange(m_tail, QByteArray());
    for (qsizetype i = 0; i < steps.size(); ++i) {
        m_expected.append(steps.at(i));
        Trace("C:", lines.at(i));
        bytes += toAnsi(lines.at(i) + QLatin1String("\r\n"));
    }
    m_socket->SendData(bytes);
}

SmtpSession::Verdict SmtpSession::NextAnswer(QByteArray *reply)
{
    Answer answer;
    const WaitEnd end = AwaitAnswer(Ms(m_cfg.messageTimeout), &answer);
    if (end != WaitEnd::Done) {
        // The server's state is unknown: a goodbye might land inside message data.
        m_dropOnClose = true;
        Settle(end, answer, true);
        return Verdict::Failed;
    }
    *reply = answer.reply.raw;
    return answer.accepted ? Verdict::Accepted : Verdict::Refused;
}

SmtpSession::WaitEnd SmtpSession::Exchange(Step step, const QString &line, qint64 milliseconds, Answer *answer,
                                            const QString &traced)
{
    m_expected.append(step);
    SendLine(line, traced);
    return AwaitAnswer(milliseconds, answer);
}

SmtpSession::WaitEnd SmtpSession::AwaitAnswer(qint64 milliseconds, Answer *answer)
{
    const WaitEnd end = Wait([this] { return !m_answers.isEmpty(); }, milliseconds, true);
    if (end == WaitEnd::Done)
        *answer = m_answers.takeFirst();
    else
        m_expected.clear();   // whatever comes late answers nothing we still wait for
    return end;
}

bool SmtpSession::Settle(WaitEnd end, const Answer &answer, bool showTimeout)
{
    switch (end) {
    case WaitEnd::Done:
        if (answer.accepted)
            return !failed();
        Fail(QString::fromLatin1(answer.reply.raw));
        return false;
    case WaitEnd::Failed:
        return false;
    case WaitEnd::TimedOut:
        if (showTimeout)
            ReportTimeout();
        return false;
    case WaitEnd::Closed:
        if (showTimeout)
            Fail(MessageText(Msg::Closed));
        return false;
    }
    return false;
}

void SmtpSession::Close()
{
    if (m_socket->State() != Winsock::sckClosed)
        m_host.status(QStringLiteral("Closing Connection..."));
    if (connected() && !std::exchange(m_dropOnClose, false)) {
        m_closing = true;
        Answer answer;
        if (const qsizetype quit = m_expected.indexOf(Step::Quit); quit >= 0) {
            // QUIT went out with the final dot: only its goodbye is still to come.
            m_expected.remove(0, quit);
            m_answers.removeIf([](const Answer &a) { return a.step != Step::Quit; });
            AwaitAnswer(kQuitWaitMs, &answer);
        } else {
            m_expected.clear();
            m_answers.clear();
            Exchange(Step::Quit, QStringLiteral("QUIT"), kQuitWaitMs, &answer);
        }
        m_closing = false;
    }
    m_dropOnClose = false;
    m_expected.clear();
    m_answers.clear();
    m_socket->Close();
    PumpEvents();
}

// ---- the wait ----

SmtpSession::WaitEnd SmtpSession::Wait(const std::function<bool()> &done, qint64 milliseconds, bool forReply)
{
    // A monotonic clock: a wait across midnight (or a clock change) lasts its full length.
    const WaitScope ticking;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (done())
            return WaitEnd::Done;
        if (failed())
            return WaitEnd::Failed;
        // A server that hung up will not answer (not even to QUIT); say so instead of waiting
        // out the limit.
        if (forReply && !m_socketConnected && !m_expected.isEmpty())
            return WaitEnd::Closed;
        if (clock.elapsed() >= milliseconds)
            return WaitEnd::TimedOut;
        PumpEventsOrSleep();
    }
}

// ---- failures ----

void SmtpSession::Fail(const QString &message)
{
    m_host.addError(message);
    ReportFailure();
}

void SmtpSession::ReportFailure()
{
    if (m_state == OpState::Reporting)
        return;   // a failure while the last one is being reported adds nothing new
    const OpState before = m_state;
    SetState(OpState::Reporting);
    // One operation ends in at most one SendFailed.
    if (before != OpState::Failed)
        m_host.sendFailed(m_host.explanation());
    if (m_socket->State() != Winsock::sckClosed)
        Close();
    SetState(before == OpState::Idle ? OpState::Idle : OpState::Failed);
    m_host.clearErrors();
}

void SmtpSession::ReportTimeout() { Fail(MessageText(Msg::Timeout)); }

// ---- writing ----

void SmtpSession::SendLine(const QString &text, const QString &traced)
{
    Trace("C:", traced.isNull() ? text : traced);
    QByteArray bytes = std::exchange(m_tail, QByteArray());
    bytes += toAnsi(text + QLatin1String("\r\n"));
    m_socket->SendData(bytes);
}

void SmtpSession::Write(const QByteArray &bytes) { m_socket->SendData(bytes); }

void SmtpSession::Trace(const char *direction, const QString &text) const
{
    if (lcSmtp().isInfoEnabled()) {
        QString t = text;
        if (t.endsWith(QLatin1String("\r\n")))
            t.chop(2);
        qCInfo(lcSmtp).noquote() << direction << Printable(t, 4096);
    }
}

QString SmtpSession::MessageIdHost()
{
    const QString ip = m_socket->RemoteHostIP();
    // One reverse lookup per connection: a blocking name query for every message of a
    // persistent connection costs more than the message itself.
    if (!m_idHostKnown || ip != m_idHostIp) {
        m_idHostIp = ip;
        m_idHostName = ip.isEmpty() ? QString() : m_services->HostFromIP(ip);
        m_idHostKnown = true;
    }
    return m_idHostName.isEmpty() ? m_socket->RemoteHost() : m_idHostName;
}

void SmtpSession::StartProgress(qint64 estimatedSize)
{
    m_estimatedSize = estimatedSize;
    m_bytesSent = 0;
}

} // namespace larkpost
