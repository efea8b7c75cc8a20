// The session's dialogue as a state machine: opening (MX query, POP3 login, connection,
// greeting, EHLO/HELO, STARTTLS, login), the transaction, closing and the failure path.
// Replies are judged in replies.cpp; every handler here runs from a socket signal, the
// session's timer or a finished lookup, and returns at once.

#include "smtp/smtpsession.h"

#include "mime/encoders.h"
#include "platform/winsock.h"
#include "resolver/lookupjobs.h"
#include "resolver/nameservices.h"
#include "smtp/messagestream.h"
#include "smtp/sasl.h"
#include "text/ansi.h"
#include "text/messages.h"
#include "text/textutil.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QSslCertificate>

#include <utility>

// Every command and reply, secrets masked: QT_LOGGING_RULES="larkpost.smtp.info=true".
Q_LOGGING_CATEGORY(lcSmtp, "larkpost.smtp", QtWarningMsg)

namespace larkpost {

namespace {

constexpr qint64 kLoginWaitMs = 5000;
constexpr qint64 kQuitWaitMs = 2000;
// Bytes the socket may hold while a message streams: keeps memory flat for any file size.
constexpr qint64 kStreamWindow = 1024 * 1024;
// After each attachment the sender lets the socket drain to this.
constexpr qint64 kPartDrain = 4096;

qint64 Ms(int seconds) { return qint64(seconds) * 1000; }

} // namespace

SmtpSession::SmtpSession(Winsock *socket, QObject *parent)
    : QObject(parent), m_socket(socket), m_ownSocket(socket == nullptr),
      m_services(std::make_shared<NameServices>()), m_headerCache(std::make_unique<HeaderLinesCache>()),
      m_random(QRandomGenerator::securelySeeded())
{
    if (m_ownSocket)
        m_socket = new Winsock(this);
    connect(m_socket, &Winsock::Connected, this, &SmtpSession::OnConnect);
    connect(m_socket, &Winsock::Closed, this, &SmtpSession::OnClose);
    connect(m_socket, &Winsock::DataArrival, this, [this](qint64) { OnDataArrival(); });
    connect(m_socket, &Winsock::SendProgress, this, &SmtpSession::OnSendProgress);
    connect(m_socket, &Winsock::Error, this, &SmtpSession::OnError);
    connect(m_socket, &Winsock::Encrypted, this, &SmtpSession::OnEncrypted);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SmtpSession::OnTimer);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(0);
    connect(&m_flushTimer, &QTimer::timeout, this, &SmtpSession::Flush);
    m_streamTimer.setSingleShot(true);
    m_streamTimer.setInterval(0);
    connect(&m_streamTimer, &QTimer::timeout, this, [this] {
        Entry e(this);
        if (!m_abandoned)
            Stream();
    });
}

SmtpSession::~SmtpSession()
{
    if (m_socket && !m_ownSocket)
        m_socket->disconnect(this);
}

void SmtpSession::setNameServices(std::shared_ptr<NameServices> services)
{
    m_services = services ? std::move(services) : std::make_shared<NameServices>();
}

bool SmtpSession::connected() const { return m_socket && m_socket->State() == Winsock::sckConnected; }

void SmtpSession::SetPhase(Phase p) { m_phase = p; }

// The timer is moved only when it would go off after the new limit; otherwise it runs on
// from an earlier wait and OnTimer, seeing the limit not reached, sets it again. Every step
// of a dialogue re-arms, so this spares a timer stop and start per command.
void SmtpSession::Arm(qint64 ms)
{
    m_deadline.setRemainingTime(std::max<qint64>(ms, 0));
    if (!m_timer.isActive() || m_timerDue > m_deadline)
        StartTimer();
}

void SmtpSession::StartTimer()
{
    m_timerDue = m_deadline;
    m_timer.start(int(std::clamp<qint64>(m_deadline.remainingTime(), 0, std::numeric_limits<int>::max())));
}

void SmtpSession::Disarm()
{
    m_streamTimer.stop();
    m_deadline = QDeadlineTimer(QDeadlineTimer::Forever);
}

bool SmtpSession::Say(const QString &text)
{
    Post([this, text] { Q_EMIT status(text); });
    return !m_abandoned;
}

// ---- operations ----

bool SmtpSession::open(const SessionSettings &settings)
{
    if (busy() || m_abandoned)
        return false;
    Begin(Op::Open, settings);
    return true;
}

bool SmtpSession::send(const SessionSettings &settings, const MessageJob &job)
{
    if (busy() || m_abandoned)
        return false;
    m_job = job;
    Begin(Op::Send, settings);
    return true;
}

bool SmtpSession::close()
{
    if (busy() || m_abandoned)
        return false;
    Begin(Op::Close, m_cfg);
    return true;
}

void SmtpSession::Begin(Op op, const SessionSettings &settings)
{
    m_op = op;
    m_cfg = settings;
    m_outcome = Outcome();
    m_failing = false;
    m_delivered = false;
    // On the next turn: the caller connects to the signals first, and nothing is said from
    // inside the call that started it.
    QTimer::singleShot(0, this, [this] {
        Entry e(this);
        if (!m_abandoned && busy())
            Start();
    });
}

void SmtpSession::Start()
{
    switch (m_op) {
    case Op::Open:
        Open();
        break;
    case Op::Send:
        m_estimatedSize = m_job.estimatedSize;
        m_bytesSent = 0;
        Open();
        break;
    case Op::Close:
        StartClose();
        break;
    case Op::None:
        break;
    }
}

void SmtpSession::cancel(const QString &message)
{
    if (!busy() || m_failing || m_abandoned)
        return;
    Entry e(this);
    // The message went: only the goodbye is cut short.
    if (m_delivered) {
        Closed();
        return;
    }
    Fail(Failure::Aborted, message);
}

// Signals go out on the next turn of the event loop, in order: a slot then sees (and may
// change, cancel or delete) a session that is not half-way through a step, and a slot that
// runs an event loop of its own (a nested Send) is not inside the socket's own signal, which
// Qt would not raise again until it returned.
void SmtpSession::Post(std::function<void()> signal)
{
    m_outbox.append(std::move(signal));
    // Also while a slot runs an event loop inside an earlier delivery: the next ones follow
    // in order from there.
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void SmtpSession::Flush()
{
    ++m_flushDepth;
    while (!m_outbox.isEmpty() && !m_abandoned) {
        const std::function<void()> signal = m_outbox.takeFirst();
        signal();
    }
    --m_flushDepth;
    if (m_abandoned) {
        if (m_depth == 0 && m_flushDepth == 0)
            deleteLater();
    } else if (!m_outbox.isEmpty() && !m_flushTimer.isActive()) {
        m_flushTimer.start();
    }
}

void SmtpSession::Leave()
{
    if (--m_depth == 0 && m_abandoned && m_flushDepth == 0)
        deleteLater();
}

void SmtpSession::abandon()
{
    if (m_abandoned)
        return;
    m_abandoned = true;
    disconnect(this, nullptr, nullptr, nullptr);
    m_timer.stop();
    if (m_mxWatcher)
        m_mxWatcher->disconnect(this);
    if (m_socket) {
        m_socket->disconnect(this);
        // Between transactions the server gets its goodbye; inside one it gets nothing that
        // could end up in the message.
        if (connected() && m_phase == Phase::Ready && !m_dropOnClose)
            m_socket->SendData(QByteArrayLiteral("QUIT\r\n"));
        m_socket->Close();
    }
    m_outbox.clear();
    m_flushTimer.stop();
    if (m_depth == 0 && m_flushDepth == 0)
        delete this;
}

// ---- opening ----

void SmtpSession::Open()
{
    if (connected()) {
        Opened();
        return;
    }
    if (m_socket->State() != Winsock::sckClosed)
        m_socket->Close();
    if (m_cfg.smtpHost.isEmpty()) {
        if (!Say(QStringLiteral("Performing MX Query")))
            return;
        SetPhase(Phase::MxLookup);
        m_mxWatcher = new QFutureWatcher<MxAnswer>(this);
        connect(m_mxWatcher, &QFutureWatcherBase::finished, this, &SmtpSession::OnMxAnswer);
        m_mxWatcher->setFuture(MXQueryAsync(m_services, QString()));
        Arm(Ms(m_cfg.connectTimeout));
        return;
    }
    if (m_cfg.usePopAuthentication)
        StartPop3();
    else
        StartSmtp();
}

void SmtpSession::OnMxAnswer()
{
    Entry e(this);
    if (m_abandoned || m_phase != Phase::MxLookup || !m_mxWatcher)
        return;
    Disarm();
    const MxAnswer answer = m_mxWatcher->future().result();
    m_mxWatcher->deleteLater();
    m_mxWatcher = nullptr;
    if (!answer.error.isEmpty() && !Say(Printable(answer.error)))
        return;
    if (answer.host.isEmpty()) {
        Fail(Failure::HostNotFound, MessageText(Msg::SmtpHost));
        return;
    }
    m_cfg.smtpHost = answer.host;
    Post([this, host = answer.host] { Q_EMIT hostChosen(host); });
    if (m_cfg.usePopAuthentication)
        StartPop3();
    else
        StartSmtp();
}

void SmtpSession::ConfigureTls(bool implicitTls)
{
    m_socket->setImplicitTls(implicitTls);
    m_socket->setTlsCapable(m_cfg.tlsMode != 0);
    m_socket->setExtraCaCertificates(m_cfg.caCertificates.isEmpty()
                                         ? QList<QSslCertificate>()
                                         : QSslCertificate::fromPath(m_cfg.caCertificates, QSsl::Pem));
}

// A fresh start for the next connection. Its greeting is recorded as awaited before
// connecting: it may arrive with the connection itself.
void SmtpSession::PrepareConnection(const QString &host, int port, Step greeting)
{
    m_assembler.reset();
    m_answers.clear();
    m_expected = {greeting};
    m_socketConnected = false;
    m_dropOnClose = false;
    ConfigureTls(m_cfg.tlsMode == 2);
    m_socket->setRemoteHost(host);
    m_socket->setRemotePort(port);
    m_attempt = 0;
}

void SmtpSession::StartPop3()
{
    if (!Say(QStringLiteral("Connecting to POP3 Server (") + Printable(m_cfg.pop3Host) + QStringLiteral(")...")))
        return;
    if (m_cfg.pop3Host.isEmpty()) {
        Fail(Failure::InvalidInput, MessageText(Msg::Pop3Host));
        return;
    }
    m_pop3LoggedIn = false;
    PrepareConnection(m_cfg.pop3Host, m_cfg.pop3Port > 0 ? m_cfg.pop3Port : m_services->Pop3Port(m_cfg.tlsMode == 2),
                      Step::Pop3Greeting);
    SetPhase(Phase::Pop3Connecting);
    ConnectAttempt();
}

void SmtpSession::StartSmtp()
{
    m_caps = Capabilities();
    if (m_socket->State() != Winsock::sckClosed)
        m_socket->Close();
    PrepareConnection(m_cfg.smtpHost, m_cfg.smtpPort, Step::Greeting);
    if (!Say(QStringLiteral("Connecting to SMTP Server (") + Printable(m_cfg.smtpHost) + QStringLiteral(")...")))
        return;
    SetPhase(Phase::Connecting);
    ConnectAttempt();
}

// One attempt on the socket's host and port; a timeout tries again, up to ConnectRetry.
void SmtpSession::ConnectAttempt()
{
    if (m_attempt >= m_cfg.connectRetry) {
        // A POP3 server that cannot be reached leads on to SMTP, as a slow one does.
        if (m_phase == Phase::Pop3Connecting)
            Pop3Done(false);
        else
            Timeout();
        return;
    }
    ++m_attempt;
    m_socketConnected = false;
    if (m_socket->State() == Winsock::sckClosed)
        m_socket->Connect();
    Arm(Ms(m_cfg.connectTimeout));
}

void SmtpSession::Pop3Next(const Answer &answer)
{
    if (!answer.accepted) {
        // The -ERR, or a reply out of place.
        FailWithReply(Failure::LoginFailed, answer.reply);
        return;
    }
    switch (answer.step) {
    case Step::Pop3Greeting:
        if (m_cfg.tlsMode == 1 && !m_socket->IsEncrypted()) {
            // RFC 2595: STLS first; nothing that came with its go-ahead counts.
            SendLine(Step::Pop3Stls, QStringLiteral("STLS"));
            return;
        }
        if (!WarnIfUnencrypted())
            return;
        SendLine(Step::Pop3User, QStringLiteral("USER ") + m_cfg.username);
        return;
    case Step::Pop3Stls:
        SetPhase(Phase::Pop3Handshake);
        m_socket->StartClientEncryption();
        return;
    case Step::Pop3User:
        SendLine(Step::Pop3Pass, QStringLiteral("PASS ") + m_cfg.password, QStringLiteral("PASS <masked>"));
        return;
    case Step::Pop3Pass:
        SendLine(Step::Pop3Quit, QStringLiteral("QUIT"));
        return;
    case Step::Pop3Quit:
        Pop3Done(true);
        return;
    default:
        return;
    }
}

// The whole POP3 exchange has ConnectTimeout; one that does not finish in time leads on to SMTP.
void SmtpSession::Pop3Done(bool finishedLogin)
{
    Disarm();
    m_expected.clear();
    m_answers.clear();
    m_socket->Close();
    m_socketConnected = false;
    if (!Say(finishedLogin ? QStringLiteral("POP3 Authentication Successful...")
                           : QStringLiteral("POP3 Server did not finish the login in time, continuing...")))
        return;
    StartSmtp();
}

void SmtpSession::SendHello(bool ehlo)
{
    m_ehlo = ehlo;
    SendLine(Step::Hello, (ehlo ? QStringLiteral("EHLO ") : QStringLiteral("HELO ")) + m_cfg.heloDomain);
    Arm(Ms(m_cfg.connectTimeout));
}

void SmtpSession::OnHello(const Answer &answer)
{
    Disarm();
    if (!answer.accepted) {
        // RFC 5321 4.1.4: a server that does not know EHLO says 500 or 502; HELO still works.
        if (m_cfg.request && m_ehlo && !m_heloFallback && m_phase == Phase::Hello
            && (answer.reply.code == 500 || answer.reply.code == 502)) {
            m_heloFallback = true;
            SendHello(false);
            return;
        }
        FailWithReply(Failure::ConnectionFailed, answer.reply);
        return;
    }
    m_caps = m_ehlo ? ParseCapabilities(answer.reply) : Capabilities();
    if (m_phase == Phase::Hello)
        AfterHello();
    else
        StartLogin();
}

// STARTTLS (RFC 3207): refuse rather than continue in the clear, and forget everything the
// server said before the handshake, its capabilities included.
void SmtpSession::AfterHello()
{
    if (m_cfg.tlsMode == 1 && !m_socket->IsEncrypted()) {
        if (!m_caps.startTls) {
            Fail(Failure::TlsFailed, MessageText(Msg::NoStartTls));
            return;
        }
        if (!Say(QStringLiteral("Starting TLS...")))
            return;
        SetPhase(Phase::StartTls);
        SendLine(Step::StartTls, QStringLiteral("STARTTLS"));
        Arm(Ms(m_cfg.connectTimeout));
        return;
    }
    StartLogin();
}

void SmtpSession::StartLogin()
{
    if (!m_cfg.useAuthentication) {
        Opened();
        return;
    }
    const SaslChoice choice =
        ChooseSaslMechanism(m_cfg.authMechanism, m_caps.authMechanisms, !m_cfg.accessToken.isEmpty());
    if (choice.failed()) {
        Fail(Failure::LoginFailed, choice.error);
        return;
    }
    if (choice.mechanism == SaslMechanism::None) {
        if (Say(QStringLiteral("Login Not Supported by Host, Continuing...")))
            Opened();
        return;
    }
    if (!WarnIfUnencrypted() || !Say(QStringLiteral("Sending Login Authentication...")))
        return;
    SetPhase(Phase::Login);
    m_mechanism = choice.mechanism;
    if (m_mechanism == SaslMechanism::Login) {
        SendLine(Step::AuthStart, QStringLiteral("AUTH LOGIN"));
        Arm(kLoginWaitMs);
        return;
    }
    SaslResponse response;
    switch (m_mechanism) {
    case SaslMechanism::Plain:
        response = PlainInitialResponse(m_cfg.username, m_cfg.password);
        break;
    case SaslMechanism::XOAuth2:
        response = XOAuth2InitialResponse(m_cfg.username, m_cfg.accessToken);
        break;
    case SaslMechanism::OAuthBearer:
        response = OAuthBearerInitialResponse(m_cfg.username, m_cfg.smtpHost, m_cfg.smtpPort, m_cfg.accessToken);
        break;
    default:
        break;
    }
    if (response.failed()) {
        Fail(Failure::LoginFailed, response.error);
        return;
    }
    // One round trip (RFC 4954 initial response).
    const QString command = QStringLiteral("AUTH ") + SaslMechanismName(m_mechanism);
    SendLine(Step::AuthStart, command + QLatin1Char(' ') + QString::fromLatin1(response.base64),
             command + QStringLiteral(" <credentials masked>"));
    Arm(kLoginWaitMs);
}

void SmtpSession::OnLogin(const Answer &answer)
{
    Disarm();
    if (answer.step == Step::AuthErrorAck) {
        // The end of a refused token login: its final reply and the decoded error both explain.
        m_outcome.messages.append(QString::fromLatin1(answer.reply.raw));
        Fail(Failure::LoginFailed, QStringLiteral("Token refused: ") + DescribeTokenError(m_tokenChallenge), answer.reply);
        return;
    }
    if (answer.accepted && answer.reply.code == 235) {
        LoginDone();
        return;
    }
    if (m_mechanism == SaslMechanism::Login) {
        // RFC 4954: the first challenge gets the user name, the second the password, whatever
        // words the prompts hold. Each answer is one line, however long.
        if (!answer.accepted) {
            FailWithReply(Failure::LoginFailed, answer.reply);
            return;
        }
        auto answerLine = [](const QString &text) {
            QString line = EncodeBase64String(text);
            line.remove(QLatin1String("\r\n"));
            return line;
        };
        const QString masked = QStringLiteral("<credentials masked>");
        if (answer.step == Step::AuthStart)
            SendLine(Step::AuthSecond, answerLine(m_cfg.username), masked);
        else
            SendLine(Step::AuthThird, answerLine(m_cfg.password), masked);
        Arm(kLoginWaitMs);
        return;
    }
    // A token login refused with a 334 error challenge is ended with the response the
    // mechanism requires; the decoded error goes into the explanation.
    const bool token = m_mechanism == SaslMechanism::XOAuth2 || m_mechanism == SaslMechanism::OAuthBearer;
    if (!token || answer.reply.code != 334) {
        FailWithReply(Failure::LoginFailed, answer.reply);
        return;
    }
    m_tokenChallenge = QString::fromLatin1(answer.reply.lines().value(0)).trimmed();
    SendLine(Step::AuthErrorAck, QString::fromLatin1(TokenFailureAcknowledgement(m_mechanism)));
    Arm(kLoginWaitMs);
}

void SmtpSession::LoginDone()
{
    if (Say(QStringLiteral("Host Login OK!")))
        Opened();
}

// A login that got no answer fails quietly and leaves the connection as it is; a request's
// session closes all the same.
void SmtpSession::QuietLoginFailure()
{
    Disarm();
    m_expected.clear();
    m_answers.clear();
    if (!Say(QStringLiteral("Host Login Failed!")))
        return;
    m_outcome.failure = Failure::LoginFailed;
    m_outcome.quiet = true;
    m_outcome.messages = {QStringLiteral("The server did not answer the login")};
    if (m_cfg.request) {
        m_failing = true;
        StartClose();
        return;
    }
    SetPhase(connected() ? Phase::Ready : Phase::Idle);
    Finish();
}

// No answer inside the login (a timeout or a hang-up): quiet, unless a refused token login
// was being ended, whose refusal is known already.
void SmtpSession::LoginUnanswered()
{
    if (m_expected.contains(Step::AuthErrorAck)) {
        m_expected.clear();
        Fail(Failure::LoginFailed, QStringLiteral("Token refused: ") + DescribeTokenError(m_tokenChallenge));
        return;
    }
    QuietLoginFailure();
}

// Local relays take logins in the clear; elsewhere the caller should know it happens.
bool SmtpSession::WarnIfUnencrypted()
{
    if (m_socket->IsEncrypted() || QHostAddress(m_socket->RemoteHostIP()).isLoopback())
        return true;
    return Say(QStringLiteral("Warning: the login to ") + Printable(m_socket->RemoteHost())
               + QStringLiteral(" goes unencrypted (TLSMode 0)"));
}

void SmtpSession::Opened()
{
    Disarm();
    SetPhase(Phase::Ready);
    if (m_op == Op::Send)
        StartEnvelope();
    else if (m_op == Op::Open)
        Finish();
}

// ---- the transaction ----

// MAIL, each RCPT, DATA: one round trip each, or (RFC 2920) all in one write with their
// answers read in order, raising the same events.
void SmtpSession::StartEnvelope()
{
    // The envelope starts the count afresh: what the login sent is not message data.
    m_bytesSent = 0;
    m_pipelined = m_caps.pipelining;
    m_outcome.recipients.clear();
    for (const QString &rcpt : std::as_const(m_job.recipients))
        m_outcome.recipients.append({rcpt, false, 0, QString()});
    m_rcptIndex = 0;
    m_accepted = 0;
    m_refused = false;
    m_envelopeAnswered = 0;
    m_firstRefusal = Answer{Step::Mail, false, Reply()};
    SetPhase(Phase::Envelope);
    if (!Say(QStringLiteral("Sending Sender Information...")))
        return;
    const QString mail = QStringLiteral("MAIL FROM: <") + m_job.from + QLatin1Char('>');
    if (!m_pipelined) {
        SendLine(Step::Mail, mail);
        Arm(Ms(m_cfg.messageTimeout));
        return;
    }
    m_envelopeSteps = {Step::Mail};
    QStringList lines{mail};
    for (const QString &rcpt : std::as_const(m_job.recipients)) {
        m_envelopeSteps.append(Step::Rcpt);
        lines.append(QStringLiteral("RCPT TO: <") + rcpt + QLatin1Char('>'));
    }
    m_envelopeSteps.append(Step::Data);
    lines.append(QStringLiteral("DATA"));
    SendGroup(m_envelopeSteps, lines);
    Arm(Ms(m_cfg.messageTimeout));
}

void SmtpSession::OnEnvelope(const Answer &answer)
{
    Disarm();
    const Step step = answer.step;
    if (step == Step::Rcpt && m_rcptIndex < m_outcome.recipients.size()) {
        RecipientOutcome &r = m_outcome.recipients[m_rcptIndex++];
        r.accepted = answer.accepted;
        r.code = answer.reply.code;
        r.reply = QString::fromLatin1(answer.reply.raw).trimmed();
        if (answer.accepted)
            ++m_accepted;
    }
    // A refusal that ends the send: the sender's, or with Send() any recipient's.
    const bool fatal = !answer.accepted && (step == Step::Mail || (step == Step::Rcpt && m_job.allOrNothing));

    if (m_pipelined) {
        const int i = m_envelopeAnswered++;
        if (fatal && !m_refused) {
            m_refused = true;
            m_firstRefusal = answer;
        }
        if (step == Step::Data) {
            // After a refusal the rest were still read: a DATA accepted then must not get a
            // message, so that connection is dropped without a word.
            if (m_refused || m_accepted == 0) {
                if (answer.accepted)
                    m_dropOnClose = true;
                if (m_refused)
                    FailWithReply(m_firstRefusal.step == Step::Mail ? Failure::SenderRefused : Failure::RecipientRefused,
                                  m_firstRefusal.reply);
                else
                    FailWithReply(Failure::RecipientRefused, LastRefusal());
                return;
            }
            if (!answer.accepted) {
                FailWithReply(Failure::MessageRefused, answer.reply);
                return;
            }
            StartStream();
            return;
        }
        if (!m_refused) {
            if (step == Step::Mail) {
                if (!Say(QStringLiteral("Sending Recipient Information...")))
                    return;
            } else if (i + 2 == m_envelopeSteps.size()) {
                if (!Say(QStringLiteral("Sending Message...")))
                    return;
            }
        }
        Arm(Ms(m_cfg.messageTimeout));
        return;
    }

    if (fatal) {
        FailWithReply(step == Step::Mail ? Failure::SenderRefused : Failure::RecipientRefused, answer.reply);
        return;
    }
    switch (step) {
    case Step::Mail:
        if (!Say(QStringLiteral("Sending Recipient Information...")))
            return;
        NextRecipient();
        return;
    case Step::Rcpt:
        NextRecipient();
        return;
    case Step::Data:
        if (!answer.accepted) {
            FailWithReply(Failure::MessageRefused, answer.reply);
            return;
        }
        StartStream();
        return;
    default:
        return;
    }
}

void SmtpSession::NextRecipient()
{
    if (m_rcptIndex < m_job.recipients.size()) {
        SendLine(Step::Rcpt, QStringLiteral("RCPT TO: <") + m_job.recipients.at(m_rcptIndex) + QLatin1Char('>'));
        Arm(Ms(m_cfg.messageTimeout));
        return;
    }
    if (m_accepted == 0 && !m_job.recipients.isEmpty()) {
        FailWithReply(Failure::RecipientRefused, LastRefusal());
        return;
    }
    if (!Say(QStringLiteral("Sending Message...")))
        return;
    SendLine(Step::Data, QStringLiteral("DATA"));
    Arm(Ms(m_cfg.messageTimeout));
}

Reply SmtpSession::LastRefusal() const
{
    for (qsizetype i = m_outcome.recipients.size() - 1; i >= 0; --i) {
        const RecipientOutcome &r = m_outcome.recipients.at(i);
        if (!r.accepted && r.code != 0)
            return MakeReply(toAnsi(r.reply + QLatin1String("\r\n")));
    }
    return Reply();
}

void SmtpSession::StartStream()
{
    const QString domain = m_cfg.heloDomain.isEmpty() ? QStringLiteral("localhost") : m_cfg.heloDomain;
    m_stream = std::make_unique<MessageStream>(m_job, m_caps.eightBitMime, domain, m_random, m_headerCache.get());
    m_partEnded = false;
    SetPhase(Phase::Streaming);
    Stream();
}

// Writes one piece per turn of the event loop, so the socket's progress and any other
// session are served between pieces; while the socket holds a full window the sender waits
// for its progress instead. Each piece of progress starts a new MessageTimeout.
void SmtpSession::Stream()
{
    if (m_phase != Phase::Streaming)
        return;
    const qint64 queued = m_socket ? m_socket->bytesQueued() : 0;
    if (queued > (m_partEnded ? kPartDrain : kStreamWindow - 1)) {
        Arm(Ms(m_cfg.messageTimeout));
        return;
    }
    m_partEnded = false;
    StreamPiece piece = m_stream->next();
    if (!piece.status.isEmpty() && !Say(piece.status))
        return;
    if (!piece.error.isEmpty()) {
        Fail(Failure::InvalidInput, piece.error);
        return;
    }
    if (!piece.bytes.isEmpty()) {
        if (!connected()) {
            Fail(Failure::ConnectionLost, MessageText(Msg::SocketNotOpen));
            return;
        }
        m_socket->SendData(piece.bytes);
    }
    m_partEnded = piece.partEnd;
    if (piece.done) {
        m_tail = m_stream->closing();
        SendEndOfData();
        return;
    }
    m_streamTimer.start();
}

void SmtpSession::SendEndOfData()
{
    SetPhase(Phase::EndOfData);
    // With pipelining a closing QUIT rides with the final dot (RFC 2920 3.1).
    m_quitWithDot = m_pipelined && !m_persistent;
    if (m_quitWithDot)
        SendGroup({Step::EndOfData, Step::Quit}, {QStringLiteral("."), QStringLiteral("QUIT")});
    else
        SendLine(Step::EndOfData, QStringLiteral("."));
    Arm(Ms(m_cfg.messageTimeout));
}

void SmtpSession::OnEndOfData(const Answer &answer)
{
    Disarm();
    if (!answer.accepted) {
        FailWithReply(Failure::MessageRefused, answer.reply);
        return;
    }
    m_outcome.reply = answer.reply;
    Delivered();
}

void SmtpSession::Delivered()
{
    m_delivered = true;
    m_stream.reset();
    Post([this] { Q_EMIT progress(100); });
    Say(QStringLiteral("Transmission Complete..."));
    // Delivered to some: the refused ones are the caller's to retry.
    if (m_accepted < m_outcome.recipients.size()) {
        m_outcome.failure = Failure::RecipientRefused;
        m_outcome.reply = LastRefusal();
        m_outcome.messages = {QString::fromLatin1(m_outcome.reply.raw).trimmed()};
    }
    if (m_persistent) {
        SetPhase(Phase::Ready);
        Finish();
        return;
    }
    StartClose();
}

// ---- closing and failures ----

void SmtpSession::StartClose()
{
    Disarm();
    m_stream.reset();
    if (!m_socket || m_socket->State() == Winsock::sckClosed) {
        Closed();
        return;
    }
    if (!Say(QStringLiteral("Closing Connection...")))
        return;
    if (!connected() || std::exchange(m_dropOnClose, false)) {
        Closed();
        return;
    }
    m_closing = true;
    SetPhase(Phase::Quitting);
    const bool quitAwaited = m_expected.contains(Step::Quit)
                             || std::any_of(m_answers.cbegin(), m_answers.cend(),
                                            [](const Answer &a) { return a.step == Step::Quit; });
    if (quitAwaited) {
        // QUIT went out with the final dot: only its goodbye is still to come.
        m_expected.remove(0, std::max<qsizetype>(m_expected.indexOf(Step::Quit), 0));
        m_answers.removeIf([](const Answer &a) { return a.step != Step::Quit; });
    } else {
        m_expected.clear();
        m_answers.clear();
        SendLine(Step::Quit, QStringLiteral("QUIT"));
    }
    Arm(kQuitWaitMs);
    Dispatch();
}

// Hangs up and ends the operation.
void SmtpSession::Closed()
{
    Disarm();
    m_closing = false;
    m_dropOnClose = false;
    m_expected.clear();
    m_answers.clear();
    if (m_socket)
        m_socket->Close();
    m_socketConnected = false;
    SetPhase(Phase::Idle);
    Finish();
}

void SmtpSession::Finish()
{
    Disarm();
    if (std::exchange(m_loginRefused, false) && !Say(QStringLiteral("Host Login Failed!")))
        return;
    const Outcome outcome = std::exchange(m_outcome, Outcome());
    m_op = Op::None;
    m_failing = false;
    m_stream.reset();
    m_tail.clear();
    Post([this, outcome] { Q_EMIT finished(outcome); });
}

void SmtpSession::Fail(Failure kind, const QString &message, const Reply &reply)
{
    if (m_failing || !busy())
        return;   // a failure while the last one is being closed adds nothing new
    m_failing = true;
    Disarm();
    m_outcome.failure = kind;
    m_outcome.messages.append(message);
    m_outcome.reply = reply;
    // The server may be taking message data: a goodbye would land inside it.
    if (m_phase == Phase::Streaming
        || (reply.raw.isEmpty() && (m_phase == Phase::EndOfData || (m_phase == Phase::Envelope && m_pipelined))))
        m_dropOnClose = true;
    // A refused login says so once the connection is closed.
    m_loginRefused = m_phase == Phase::Login;
    if (m_phase == Phase::Quitting) {
        Closed();
        return;
    }
    Post([this, outcome = m_outcome] { Q_EMIT failed(outcome); });
    StartClose();
}

void SmtpSession::FailWithReply(Failure kind, const Reply &reply)
{
    const bool smtpLine = !reply.pop3Ok && !reply.pop3Err;
    if (reply.code < 0 && smtpLine && !reply.raw.isEmpty())
        kind = Failure::ProtocolError;
    Fail(kind, QString::fromLatin1(reply.raw), reply);
}

void SmtpSession::Timeout()
{
    m_expected.clear();   // whatever comes late answers nothing we still wait for
    m_answers.clear();
    Fail(Failure::Timeout, MessageText(Msg::Timeout));
}

void SmtpSession::OnTimer()
{
    Entry e(this);
    if (m_abandoned || !busy())
        return;
    if (!m_deadline.hasExpired()) {
        // Set for an earlier wait; the one armed now ends later, or nothing is armed.
        if (!m_deadline.isForever())
            StartTimer();
        return;
    }
    switch (m_phase) {
    case Phase::MxLookup:
        if (m_mxWatcher) {
            m_mxWatcher->disconnect(this);
            m_mxWatcher->deleteLater();
            m_mxWatcher = nullptr;
        }
        Fail(Failure::HostNotFound, MessageText(Msg::SmtpHost));
        return;
    case Phase::Pop3Connecting:
    case Phase::Connecting:
        if (m_socket->State() != Winsock::sckClosed)
            m_socket->Close();
        ConnectAttempt();
        return;
    case Phase::Pop3Dialogue:
    case Phase::Pop3Handshake:
        Pop3Done(false);
        return;
    case Phase::Login:
        LoginUnanswered();
        return;
    case Phase::Quitting:
        Closed();
        return;
    case Phase::Idle:
    case Phase::Ready:
        return;
    default:
        Timeout();
        return;
    }
}

Failure SmtpSession::SocketFailureKind(int number) const
{
    switch (m_phase) {
    case Phase::Pop3Connecting:
    case Phase::Connecting:
        if (number == 11001)
            return Failure::HostNotFound;
        return m_cfg.tlsMode == 2 && m_socket->State() != Winsock::sckClosed ? Failure::TlsFailed
                                                                              : Failure::ConnectionFailed;
    case Phase::TlsHandshake:
    case Phase::Pop3Handshake:
        return Failure::TlsFailed;
    default:
        return Failure::ConnectionLost;
    }
}

// ---- writing ----

void SmtpSession::SendLine(Step step, const QString &text, const QString &traced)
{
    m_expected.append(step);
    if (TraceEnabled())
        Trace("C:", traced.isNull() ? text : traced);
    QByteArray bytes = std::exchange(m_tail, QByteArray());
    bytes += toAnsi(text);
    bytes += "\r\n";
    m_socket->SendData(bytes);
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

bool SmtpSession::TraceEnabled() { return lcSmtp().isInfoEnabled(); }

void SmtpSession::Trace(const char *direction, const QString &text) const
{
    if (lcSmtp().isInfoEnabled()) {
        QString t = text;
        if (t.endsWith(QLatin1String("\r\n")))
            t.chop(2);
        qCInfo(lcSmtp).noquote() << direction << Printable(t, 4096);
    }
}

} // namespace larkpost
