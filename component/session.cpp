// The SMTP session: Send, Connect/Disconnect, the waits and the failure path. Dialogue state
// lives in the flags of clsPostrider; each wait pumps events so that socket events (which set
// the flags, see replies.cpp) are handled while it waits.

#include "component/clsPostrider.h"

#include "component/addresslists.h"
#include "component/ansi.h"
#include "component/attachments.h"
#include "component/messagewriter.h"
#include "component/textutil.h"
#include "platform/eventpump.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSslCertificate>

#include <exception>
#include <utility>

using namespace larkpost;

// Every command and reply, secrets masked: QT_LOGGING_RULES="larkpost.smtp.info=true".
Q_LOGGING_CATEGORY(lcSmtp, "larkpost.smtp", QtWarningMsg)

namespace {

const QString kTimeoutMsg = QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request");
const QString kClosedMsg = QStringLiteral("Connection closed by the SMTP Host");

// Sets a flag for the life of a scope.
struct FlagScope {
    bool &flag;
    bool old;
    // Saves the previous value so that a nested scope restores it rather than clearing it. For
    // example, a nested ReportFailure leaves m_reporting set for the outer one.
    explicit FlagScope(bool &f) : flag(f), old(f) { flag = true; }
    ~FlagScope() { flag = old; }
};

} // namespace

// ---- public operations ----

bool clsPostrider::Connect()
{
    // m_busy stays set by FlagScope for the whole operation, so a Connect or Send started from a
    // signal handler of a running one is refused.
    if (m_busy) {
        Q_EMIT Status(QStringLiteral("Connect refused: a send or connection is already under way"));
        return false;
    }
    FlagScope busy(m_busy);
    // Cleared for each operation, so ReportFailure may emit SendFailed once for this one.
    m_failureReported = false;
    // Set before connecting so that a later successful Send skips the closing QUIT.
    PersistentConnection = true;
    return ConnectAndLogin();
}

void clsPostrider::Disconnect()
{
    // Cleared so that sends after this one close the connection when they finish.
    PersistentConnection = false;
    CloseConnection();
}

void clsPostrider::Send()
{
    if (m_busy) {
        Q_EMIT Status(QStringLiteral("Send refused: a send or connection is already under way"));
        return;
    }
    FlagScope busy(m_busy);
    m_failureReported = false;
    // Drops bytes still queued from an earlier send; SendLine would otherwise put them ahead of
    // the next command.
    m_messageTail.clear();
    // Any std::exception thrown by the steps becomes an error entry and one reported failure
    // instead of leaving the call.
    try {
        SendSteps();
    } catch (const std::exception &e) {
        AddError(QString::fromLocal8Bit(e.what()));
        ReportFailure();
    }
}

void clsPostrider::SendSteps()
{
    // The message is multipart only with encoding type 0 and at least one attachment.
    const bool multipart = m_EncodeType == 0 && m_AttachmentCount >= 1;

    if (m_from.isEmpty())
        AddError(QStringLiteral("Missing or Invalid Sender E-mail Address"));
    if (m_AsHTML && m_EncodeType == 1)
        AddError(QStringLiteral("Sending HTML requires MIME encoding"));
    // Bcc addresses count toward the limit too. For example, 2 To, 1 Cc and 3 Bcc make 6, which is
    // refused when m_MaxRecipients is 5.
    const qsizetype total = RecipientList.size() + CcRecipientList.size() + BccRecipientList.size();
    if (total == 0)
        AddError(QStringLiteral("No Recipient E-mail Address Specified"));
    else if (total > m_MaxRecipients)
        AddError(QStringLiteral("Too many recipients"));
    EnvelopeChecks();

    // resize pads or cuts the name lists to the address lists' lengths, so name i pairs with
    // address i in the loops below.
    if (!RecipientList.isEmpty())
        RecipientDisplayNameList.resize(RecipientList.size());
    if (!CcRecipientList.isEmpty())
        CcDisplayNameList.resize(CcRecipientList.size());

    // Every check runs before the report, so one SendFailed lists all the problems found.
    if (!m_ErrorList.isEmpty()) {
        ReportFailure();
        return;
    }

    bool related = false;
    // cid: embedding applies only to HTML bodies with attachments. ProcessEmbeddedFiles rewrites
    // m_Message in place and marks which entries are embedded.
    if (m_AttachmentCount != 0 && m_AsHTML) {
        AttachmentEmbedded.resize(m_AttachmentCount);
        related = ProcessEmbeddedFiles(m_Message, m_AttachmentNames.mid(0, m_AttachmentCount), AttachmentEmbedded);
    }

    // The estimate is the divisor that OnSocketSendProgress uses for the percentage.
    EstimatedSize = EstimateMessageSize();
    SessionFailed = false;

    // A connection kept open by Connect or by an earlier send is reused; otherwise this connects,
    // greets and logs in first.
    if (sckMail->State() != Winsock::sckConnected && !ConnectAndLogin())
        return;

    // Progress restarts for each message, so the percentage counts this message's bytes only.
    BytesSent = 0;
    Q_EMIT Status(QStringLiteral("Sending Sender Information..."));
    // Command clears ReplyOK, sends the line and waits m_MessageTimeout seconds. A failed wait has
    // already been reported, so the steps simply return.
    if (!Command(QStringLiteral("MAIL FROM: <") + m_from + QLatin1Char('>'), ReplyOK))
        return;

    Q_EMIT Status(QStringLiteral("Sending Recipient Information..."));
    m_toHeader.clear();
    m_ccHeader.clear();
    for (qsizetype i = 0; i < RecipientList.size(); ++i) {
        if (!Command(QStringLiteral("RCPT TO: <") + RecipientList.at(i) + QLatin1Char('>'), ReplyOK))
            return;
        // Entries are joined by a comma followed by CR LF TAB, which folds the header onto
        // continuation lines.
        m_toHeader += AddressEntryText(RecipientDisplayNameList.value(i), RecipientList.at(i));
        if (i + 1 < RecipientList.size())
            m_toHeader += QLatin1String(", \r\n\t");
    }
    for (qsizetype i = 0; i < CcRecipientList.size(); ++i) {
        if (!Command(QStringLiteral("RCPT TO: <") + CcRecipientList.at(i) + QLatin1Char('>'), ReplyOK))
            return;
        m_ccHeader += AddressEntryText(CcDisplayNameList.value(i), CcRecipientList.at(i));
        if (i + 1 < CcRecipientList.size())
            m_ccHeader += QLatin1String(", \r\n\t");
    }
    // Bcc addresses go only into the envelope, never into a header. They are trimmed exactly as
    // EnvelopeChecks checked them.
    for (const QString &bcc : std::as_const(BccRecipientList)) {
        if (!Command(QStringLiteral("RCPT TO: <") + TrimBlanks(bcc) + QLatin1Char('>'), ReplyOK))
            return;
    }

    Q_EMIT Status(QStringLiteral("Sending Message..."));
    // DataReady is set by the 354 reply in HandleReply.
    if (!Command(QStringLiteral("DATA"), DataReady))
        return;

    ReplyOK = false;
    if (!SendMessageText(multipart, related))
        return;

    // The lone "." ends the message data, and its 250 reply sets ReplyOK.
    if (!Command(QStringLiteral("."), ReplyOK))
        return;
    Q_EMIT Progress(100);
    Q_EMIT Status(QStringLiteral("Transmission Complete..."));
    // A persistent connection stays open for the next Send. Otherwise QUIT is sent before
    // SendSuccesful is emitted.
    if (!PersistentConnection)
        CloseConnection();
    Q_EMIT SendSuccesful();
}

// Values that would end or split a command line, or add parameters to it, never reach the
// server, whatever the address validation setting says. Bcc entries go out trimmed.
void clsPostrider::EnvelopeChecks()
{
    // Returns true at the first unsafe entry. When trimmed is set, each entry is checked as
    // TrimBlanks leaves it.
    auto anyUnsafe = [](const QStringList &list, bool trimmed) {
        for (const QString &e : list)
            if (!IsSafeEnvelopeAddress(trimmed ? TrimBlanks(e) : e))
                return true;
        return false;
    };
    if (!IsSafeEnvelopeAddress(m_from))
        AddError(QStringLiteral("Missing or Invalid Sender E-mail Address"));
    if (anyUnsafe(RecipientList, false))
        AddError(QStringLiteral("Missing or Invalid Recipient E-mail Address"));
    if (anyUnsafe(CcRecipientList, false))
        AddError(QStringLiteral("Invalid Cc: Recipient E-mail Address"));
    if (anyUnsafe(BccRecipientList, true))
        AddError(QStringLiteral("Invalid Bcc: Recipient E-mail Address"));
    // POP3 credentials go out inside the USER and PASS lines, so a CR, LF or NUL in them is
    // refused.
    if (m_UsePopAuthentication) {
        if (HasLineBreakOrNul(m_Username))
            AddError(QStringLiteral("Invalid POP3 user name: it holds a line break or NUL character"));
        if (HasLineBreakOrNul(m_Password))
            AddError(QStringLiteral("Invalid POP3 password: it holds a line break or NUL character"));
    }
}

bool clsPostrider::Command(const QString &line, bool &replyFlag)
{
    // Clearing the flag first keeps a flag set by an earlier reply from satisfying this wait.
    replyFlag = false;
    SendLine(line);
    // The result is false when a failure was recorded during the wait, even if the flag was set.
    return WaitForReply(replyFlag, m_MessageTimeout, true) && !SessionFailed;
}

// ---- connection ----

bool clsPostrider::ConnectAndLogin()
{
    // An exception here only emits a Status line and returns false; no SendFailed follows from it.
    try {
        return ConnectAndLoginSteps();
    } catch (const std::exception &e) {
        Q_EMIT Status(QStringLiteral("Connect error: ") + Printable(QString::fromLocal8Bit(e.what())));
        return false;
    }
}

bool clsPostrider::ConnectAndLoginSteps()
{
    // An already connected socket is taken as greeted and logged in.
    if (sckMail->State() == Winsock::sckConnected)
        return true;
    // A socket caught mid-way (connecting or closing) is closed first, so the new attempt starts
    // from sckClosed.
    if (sckMail->State() != Winsock::sckClosed) {
        sckMail->Close();
        PumpEvents();
    }
    // HELO carries the sender's domain, so Connect alone must not let a line break or a
    // second argument through either.
    if (!IsSafeEnvelopeAddress(m_from)) {
        AddError(QStringLiteral("Missing or Invalid Sender E-mail Address"));
        ReportFailure();
        return false;
    }

    if (m_SMTPHost.isEmpty()) {
        // With no host set, MXQuery supplies one. It is stored in m_SMTPHost, so later connects
        // use it without a lookup.
        m_SMTPHost = MXQuery(QString());
        if (m_SMTPHost.isEmpty()) {
            AddError(QStringLiteral("Invalid or Missing SMTP Host Name"));
            ReportFailure();
            return false;
        }
    }

    // The POP3 login runs on the same socket and closes it before the SMTP connection opens.
    if (m_UsePopAuthentication && !Pop3Login())
        return false;
    if (!SmtpConnect())
        return false;

    const qsizetype at = m_from.indexOf(QLatin1Char('@'));
    const QString domain = at >= 0 ? m_from.mid(at + 1) : m_from;
    Q_EMIT Status(QStringLiteral("Initializing Communications..."));
    ReplyOK = false;
    // STARTTLS is an extension: only an EHLO reply can offer it.
    const bool ehlo = m_UseAuthentication || m_TLSMode == 1;
    SendLine((ehlo ? QStringLiteral("EHLO ") : QStringLiteral("HELO ")) + domain);
    if (!WaitForReply(ReplyOK, m_ConnectTimeout, true))
        return false;
    // TLS mode 1 is STARTTLS on the plain connection. Mode 2 is implicit TLS, which ConfigureTls
    // set up in SmtpConnect.
    if (m_TLSMode == 1 && !StartTls(domain))
        return false;

    if (m_UseAuthentication) {
        // The EHLO reply sets AuthLoginOffered when the server lists AUTH LOGIN, so the wait
        // returns at once then. Otherwise it runs out quietly after five seconds and the send goes
        // on without login.
        if (!WaitForReply(AuthLoginOffered, 5, false)) {
            if (SessionFailed)
                return false;
            Q_EMIT Status(QStringLiteral("Login Not Supported by Host, Continuing..."));
        } else {
            Q_EMIT Status(QStringLiteral("Sending Login Authentication..."));
            // The 334 prompts are answered by AnswerChallenge as they arrive, and the 235 reply
            // sets AuthAccepted.
            SendLine(QStringLiteral("AUTH LOGIN"));
            if (!WaitForReply(AuthAccepted, 5, false)) {
                Q_EMIT Status(QStringLiteral("Host Login Failed!"));
                SessionFailed = true;
                return false;
            }
            Q_EMIT Status(QStringLiteral("Host Login OK!"));
            // An error reply during the exchange goes through the pending-failure path, which sets
            // SessionFailed and ends the connect.
            if (SessionFailed)
                return false;
        }
    }
    return true;
}

// STARTTLS (RFC 3207): refuse rather than continue in the clear, and forget everything the
// server said before the handshake, its capabilities included.
bool clsPostrider::StartTls(const QString &domain)
{
    // StartTlsOffered comes from the EHLO reply. Without it the connect fails before anything
    // beyond EHLO is sent.
    if (!StartTlsOffered) {
        AddError(QStringLiteral("The SMTP Host does not offer STARTTLS; nothing was sent unencrypted"));
        ReportFailure();
        return false;
    }
    Q_EMIT Status(QStringLiteral("Starting TLS..."));
    ReplyOK = false;
    // Tells HandleReply that the next 220 is the go-ahead. Bytes arriving with that 220 are then
    // dropped.
    m_awaitingStartTls = true;
    SendLine(QStringLiteral("STARTTLS"));
    const bool goAhead = WaitForReply(ReplyOK, m_ConnectTimeout, true);
    m_awaitingStartTls = false;
    if (!goAhead || SessionFailed)
        return false;
    // Cleared before the handshake; OnSocketEncrypted sets it when encryption is up.
    TlsReady = false;
    sckMail->StartClientEncryption();
    if (!WaitForReply(TlsReady, m_ConnectTimeout, true) || SessionFailed)
        return false;
    Q_EMIT Status(QStringLiteral("TLS Connection Established..."));
    // Capabilities learned in the clear are discarded, and the second EHLO sets them again over
    // TLS.
    ReplyOK = AuthLoginOffered = StartTlsOffered = false;
    SendLine(QStringLiteral("EHLO ") + domain);
    return WaitForReply(ReplyOK, m_ConnectTimeout, true) && !SessionFailed;
}

void clsPostrider::ConfigureTls(bool implicitTls)
{
    sckMail->setImplicitTls(implicitTls);
    // Mode 0 leaves the socket unable to encrypt. When m_CACertificates is set, the extra CA
    // certificates are read from that PEM path.
    sckMail->setTlsCapable(m_TLSMode != 0);
    sckMail->setExtraCaCertificates(m_CACertificates.isEmpty() ? QList<QSslCertificate>()
                                                               : QSslCertificate::fromPath(m_CACertificates, QSsl::Pem));
}

// One connection attempt loop on the socket's current host and port.
bool clsPostrider::ConnectAttempts()
{
    // Makes up to m_ConnectRetry attempts, each waiting m_ConnectTimeout seconds for
    // OnSocketConnect. A retry count of zero or less makes no attempt and returns false.
    for (int attempt = 0; attempt < m_ConnectRetry; ++attempt) {
        if (sckMail->State() == Winsock::sckConnected) {
            SocketConnected = true;
            return true;
        }
        SocketConnected = false;
        if (sckMail->State() == Winsock::sckClosed)
            sckMail->Connect();
        // The timeout is not shown, so a failed attempt is retried quietly.
        if (WaitForReply(SocketConnected, m_ConnectTimeout, false))
            return true;
        if (SessionFailed)
            return false;
        // Any socket not in sckClosed is closed before the next try.
        if (sckMail->State() == Winsock::sckError || sckMail->State() != Winsock::sckClosed)
            sckMail->Close();
        PumpEvents();
    }
    return false;
}

bool clsPostrider::Pop3Login()
{
    Q_EMIT Status(QStringLiteral("Connecting to POP3 Server (") + Printable(m_POP3Host) + QStringLiteral(")..."));
    // Stage 0 lets the server's first +OK start the USER, PASS, QUIT sequence in Pop3Step.
    SessionFailed = SocketConnected = Pop3Done = false;
    Pop3Stage = 0;
    if (m_POP3Host.isEmpty()) {
        AddError(QStringLiteral("Invalid or Missing POP3 Host Name"));
        ReportFailure();
        return false;
    }
    m_assembler.reset();
    ConfigureTls(m_TLSMode == 2);
    sckMail->setRemoteHost(m_POP3Host);
    // Port 995 is used for implicit TLS (mode 2), port 110 otherwise.
    sckMail->setRemotePort(m_TLSMode == 2 ? 995 : 110);
    // A connect that merely failed does not stop the send; only a reported failure does.
    if (!ConnectAttempts() && SessionFailed)
        return false;
    // Pop3Done is set by the +OK to QUIT. A login that does not finish in time is only noted, and
    // the SMTP connect goes on.
    WaitForReply(Pop3Done, m_ConnectTimeout, false);
    sckMail->Close();
    PumpEvents();
    if (SessionFailed)
        return false;
    if (Pop3Done)
        Q_EMIT Status(QStringLiteral("POP3 Authentication Successful..."));
    else
        Q_EMIT Status(QStringLiteral("POP3 Server did not finish the login in time, continuing..."));
    return true;
}

bool clsPostrider::SmtpConnect()
{
    // Every dialogue flag starts cleared, so nothing left from the POP3 exchange or an earlier
    // session can satisfy a wait.
    ReplyOK = DataReady = AuthLoginOffered = AuthAccepted = SessionFailed = SocketConnected = false;
    StartTlsOffered = TlsReady = false;
    if (sckMail->State() != Winsock::sckClosed) {
        sckMail->Close();
        PumpEvents();
    }
    m_assembler.reset();
    m_idHostKnown = false;
    ConfigureTls(m_TLSMode == 2);
    sckMail->setRemoteHost(m_SMTPHost);
    sckMail->setRemotePort(m_SMTPPort);
    PumpEvents();
    Q_EMIT Status(QStringLiteral("Connecting to SMTP Server (") + Printable(m_SMTPHost) + QStringLiteral(")..."));
    // The result of the attempts is judged below, together with the greeting.
    ConnectAttempts();
    if (SessionFailed)
        return false;
    PumpEvents();
    // The 220 greeting sets ReplyOK. A refusing reply goes through the pending-failure path
    // instead and sets SessionFailed.
    const bool greeted = WaitForReply(ReplyOK, m_ConnectTimeout, false);
    if (SessionFailed)
        return false;   // the server's refusal or the socket error was reported already
    if (sckMail->State() != Winsock::sckConnected || !SocketConnected || !greeted) {
        ReportTimeout();
        return false;
    }
    return true;
}

void clsPostrider::CloseConnection()
{
    if (sckMail->State() != Winsock::sckClosed)
        Q_EMIT Status(QStringLiteral("Closing Connection..."));
    if (sckMail->State() == Winsock::sckConnected) {
        // While m_closing is set, HandleReply looks only for 221, and WaitForReply does not treat
        // a hang-up as an error.
        FlagScope closing(m_closing);
        ReplyOK = false;
        SendLine(QStringLiteral("QUIT"));
        // Waits at most two seconds for the goodbye, quietly; the socket is closed either way.
        WaitForReply(ReplyOK, 2, false);
    }
    sckMail->Close();
    PumpEvents();
}

// ---- waits and failures ----

bool clsPostrider::WaitForReply(bool &flag, int seconds, bool showTimeout)
{
    // A limit under one second means no waiting: the flag's current value is the answer.
    if (seconds < 1) {
        if (showTimeout && !flag)
            ReportTimeout();
        return flag;
    }
    // A monotonic clock: a wait across midnight (or a clock change) lasts its full length.
    const WaitScope ticking;
    QElapsedTimer clock;
    clock.start();
    const qint64 limit = qint64(seconds) * 1000;
    // Only a wait for a server reply ends early on a closed socket. The connect, POP3-done and
    // progress waits run to their own ends; after POP3 QUIT, for example, the server hangs up.
    const bool replyWait = &flag != &SocketConnected && &flag != &Pop3Done && &flag != &ProgressSeen;
    for (;;) {
        // A failure that the reply parser requested is reported here, outside the socket's read
        // notification, and ends the wait.
        if (m_failurePending) {
            ReportPendingFailure();
            return false;
        }
        if (flag)
            return true;
        if (SessionFailed)
            return false;
        // A server that hung up will not answer; say so instead of waiting out the limit.
        if (replyWait && !SocketConnected && !m_closing) {
            if (showTimeout) {
                AddError(kClosedMsg);
                ReportFailure();
            }
            return false;
        }
        if (clock.elapsed() >= limit) {
            if (showTimeout)
                ReportTimeout();
            return false;
        }
        PumpEventsOrSleep();
    }
}

void clsPostrider::ReportFailure()
{
    // Guards against re-entry, because CloseConnection below waits and a failure raised during
    // that wait would otherwise nest another report.
    if (m_reporting)
        return;   // a failure while the last one is being reported adds nothing new
    FlagScope reporting(m_reporting);
    QString explanation;
    // Each message is followed by CR LF; for example, two errors A and B give "A\r\nB\r\n".
    for (const QString &m : std::as_const(m_ErrorList))
        explanation += m + QLatin1String("\r\n");
    // One operation ends in at most one SendFailed.
    if (!(m_busy && m_failureReported)) {
        // Outside Connect or Send, m_busy is false and every failure emits SendFailed. Within one
        // of them, only the first failure does.
        m_failureReported = true;
        Q_EMIT SendFailed(explanation);
    }
    if (sckMail->State() != Winsock::sckClosed)
        CloseConnection();
    // Set after closing, so CloseConnection's own waits ran with the old value. Later steps then
    // see the session as failed.
    SessionFailed = true;
    m_ErrorList.clear();
}

void clsPostrider::ReportTimeout()
{
    AddError(kTimeoutMsg);
    ReportFailure();
}

// ---- writing ----

void clsPostrider::SendLine(const QString &text, const QString &traced)
{
    Trace("C:", traced.isNull() ? text : traced);
    // Bytes left in m_messageTail go out in the same write, ahead of this line, and never after
    // it.
    QByteArray bytes = std::exchange(m_messageTail, QByteArray());
    bytes += toAnsi(text + QLatin1String("\r\n"));
    sckMail->SendData(bytes);
}

void clsPostrider::Trace(const char *direction, const QString &text) const
{
    if (lcSmtp().isInfoEnabled()) {
        // The text is built only when info logging is enabled. The trailing CR LF is cut before
        // the text is handed to Printable with a limit of 4096.
        QString t = text;
        if (t.endsWith(QLatin1String("\r\n")))
            t.chop(2);
        qCInfo(lcSmtp).noquote() << direction << Printable(t, 4096);
    }
}
