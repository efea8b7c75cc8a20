// The SMTP session: Send, Connect/Disconnect, the waits, the reply parser and the failure path.
// Dialogue state lives in the flags of clsPostrider; each wait pumps events so that socket
// events (which set the flags) are handled while it waits.

#include "component/clsPostrider.h"

#include "component/ansi.h"
#include "component/attachments.h"
#include "component/encoders.h"
#include "component/messagewriter.h"
#include "component/random.h"
#include "component/textutil.h"
#include "platform/eventpump.h"
#include "resolver/hostlookup.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QSslCertificate>

#include <cmath>
#include <exception>

using namespace larkpost;

// Every command and reply, secrets masked: QT_LOGGING_RULES="larkpost.smtp.info=true".
Q_LOGGING_CATEGORY(lcSmtp, "larkpost.smtp", QtWarningMsg)

namespace {

const QString kTimeoutMsg = QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request");
const QString kClosedMsg = QStringLiteral("Connection closed by the SMTP Host");
const QString kSocketNotOpen = QStringLiteral("Socket not Open");
const QString kReplyTooLong = QStringLiteral("Reply from the server exceeds 65536 bytes");

constexpr qint64 kBase64Chunk = 11400;   // 200 lines of 76 characters
constexpr qint64 kUUChunk = 45;
constexpr int kUULinesPerWrite = 50;
// Bytes the socket may hold back while a file streams: keeps memory flat for any file size.
constexpr qint64 kStreamWindow = 1024 * 1024;
// POP3 stages beyond the login's 0..3 while STLS is negotiated.
constexpr int kPop3AwaitingStls = 10;
constexpr int kPop3Handshaking = 11;

// Sets a flag for the life of a scope.
struct FlagScope {
    bool &flag;
    bool old;
    explicit FlagScope(bool &f) : flag(f), old(f) { flag = true; }
    ~FlagScope() { flag = old; }
};

bool StartsWith(const QString &text, const char *code)
{
    return text.startsWith(QLatin1String(code), Qt::CaseInsensitive);
}

} // namespace

// ---- public operations ----

bool clsPostrider::Connect()
{
    if (m_busy) {
        Q_EMIT Status(QStringLiteral("Connect refused: a send or connection is already under way"));
        return false;
    }
    FlagScope busy(m_busy);
    m_failureReported = false;
    PersistentConnection = true;
    return ConnectAndLogin();
}

void clsPostrider::Disconnect()
{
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
    try {
        SendSteps();
    } catch (const std::exception &e) {
        AddError(QString::fromLocal8Bit(e.what()));
        ReportFailure();
    }
}

void clsPostrider::SendSteps()
{
    const bool multipart = m_EncodeType == 0 && m_AttachmentCount >= 1;

    if (m_from.isEmpty())
        AddError(QStringLiteral("Missing or Invalid Sender E-mail Address"));
    if (m_AsHTML && m_EncodeType == 1)
        AddError(QStringLiteral("Sending HTML requires MIME encoding"));
    const qsizetype total = RecipientList.size() + CcRecipientList.size() + BccRecipientList.size();
    if (total == 0)
        AddError(QStringLiteral("No Recipient E-mail Address Specified"));
    else if (total > m_MaxRecipients)
        AddError(QStringLiteral("Too many recipients"));
    EnvelopeChecks();

    if (!RecipientList.isEmpty())
        RecipientDisplayNameList.resize(RecipientList.size());
    if (!CcRecipientList.isEmpty())
        CcDisplayNameList.resize(CcRecipientList.size());

    if (!m_ErrorList.isEmpty()) {
        ReportFailure();
        return;
    }

    bool related = false;
    if (m_AttachmentCount != 0 && m_AsHTML) {
        AttachmentEmbedded.resize(m_AttachmentCount);
        related = ProcessEmbeddedFiles(m_Message, m_AttachmentNames.mid(0, m_AttachmentCount), AttachmentEmbedded);
    }

    EstimatedSize = EstimateMessageSize();
    SessionFailed = false;

    if (sckMail->State() != Winsock::sckConnected && !ConnectAndLogin())
        return;

    BytesSent = 0;
    Q_EMIT Status(QStringLiteral("Sending Sender Information..."));
    if (!Command(QStringLiteral("MAIL FROM: <") + m_from + QLatin1Char('>'), ReplyOK))
        return;

    Q_EMIT Status(QStringLiteral("Sending Recipient Information..."));
    m_toHeader.clear();
    m_ccHeader.clear();
    for (qsizetype i = 0; i < RecipientList.size(); ++i) {
        if (!Command(QStringLiteral("RCPT TO: <") + RecipientList.at(i) + QLatin1Char('>'), ReplyOK))
            return;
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
    for (const QString &bcc : std::as_const(BccRecipientList)) {
        if (!Command(QStringLiteral("RCPT TO: <") + TrimBlanks(bcc) + QLatin1Char('>'), ReplyOK))
            return;
    }

    Q_EMIT Status(QStringLiteral("Sending Message..."));
    if (!Command(QStringLiteral("DATA"), DataReady))
        return;

    ReplyOK = false;
    if (!SendMessageText(multipart, related))
        return;

    if (!Command(QStringLiteral("."), ReplyOK))
        return;
    Q_EMIT Progress(100);
    Q_EMIT Status(QStringLiteral("Transmission Complete..."));
    if (!PersistentConnection)
        CloseConnection();
    Q_EMIT SendSuccesful();
}

// Values that would end or split a command line never reach the server, whatever the
// address validation setting says.
void clsPostrider::EnvelopeChecks()
{
    auto anyUnsafe = [](const QStringList &list) {
        for (const QString &e : list)
            if (HasLineBreakOrNul(e))
                return true;
        return false;
    };
    if (HasLineBreakOrNul(m_from))
        AddError(QStringLiteral("Missing or Invalid Sender E-mail Address"));
    if (anyUnsafe(RecipientList))
        AddError(QStringLiteral("Missing or Invalid Recipient E-mail Address"));
    if (anyUnsafe(CcRecipientList))
        AddError(QStringLiteral("Invalid Cc: Recipient E-mail Address"));
    if (anyUnsafe(BccRecipientList))
        AddError(QStringLiteral("Invalid Bcc: Recipient E-mail Address"));
    if (m_UsePopAuthentication) {
        if (HasLineBreakOrNul(m_Username))
            AddError(QStringLiteral("Invalid POP3 user name: it holds a line break or NUL character"));
        if (HasLineBreakOrNul(m_Password))
            AddError(QStringLiteral("Invalid POP3 password: it holds a line break or NUL character"));
    }
}

bool clsPostrider::Command(const QString &line, bool &replyFlag)
{
    replyFlag = false;
    SendLine(line);
    return WaitForReply(replyFlag, m_MessageTimeout, true) && !SessionFailed;
}

// ---- connection ----

bool clsPostrider::ConnectAndLogin()
{
    try {
        return ConnectAndLoginSteps();
    } catch (const std::exception &e) {
        Q_EMIT Status(QStringLiteral("Connect error: ") + Printable(QString::fromLocal8Bit(e.what())));
        return false;
    }
}

bool clsPostrider::ConnectAndLoginSteps()
{
    if (sckMail->State() == Winsock::sckConnected)
        return true;
    if (sckMail->State() != Winsock::sckClosed) {
        sckMail->Close();
        PumpEvents();
    }

    if (m_SMTPHost.isEmpty()) {
        m_SMTPHost = MXQuery(QString());
        if (m_SMTPHost.isEmpty()) {
            AddError(QStringLiteral("Invalid or Missing SMTP Host Name"));
            ReportFailure();
            return false;
        }
    }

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
    if (m_TLSMode == 1 && !StartTls(domain))
        return false;

    if (m_UseAuthentication) {
        if (!WaitForReply(AuthLoginOffered, 5, false)) {
            if (SessionFailed)
                return false;
            Q_EMIT Status(QStringLiteral("Login Not Supported by Host, Continuing..."));
        } else {
            Q_EMIT Status(QStringLiteral("Sending Login Authentication..."));
            SendLine(QStringLiteral("AUTH Login"));
            if (!WaitForReply(AuthAccepted, 5, false)) {
                Q_EMIT Status(QStringLiteral("Host Login Failed!"));
                SessionFailed = true;
                return false;
            }
            Q_EMIT Status(QStringLiteral("Host Login OK!"));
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
    if (!StartTlsOffered) {
        AddError(QStringLiteral("The SMTP Host does not offer STARTTLS; nothing was sent unencrypted"));
        ReportFailure();
        return false;
    }
    Q_EMIT Status(QStringLiteral("Starting TLS..."));
    ReplyOK = false;
    m_awaitingStartTls = true;
    SendLine(QStringLiteral("STARTTLS"));
    const bool goAhead = WaitForReply(ReplyOK, m_ConnectTimeout, true);
    m_awaitingStartTls = false;
    if (!goAhead || SessionFailed)
        return false;
    TlsReady = false;
    sckMail->StartClientEncryption();
    if (!WaitForReply(TlsReady, m_ConnectTimeout, true) || SessionFailed)
        return false;
    Q_EMIT Status(QStringLiteral("TLS Connection Established..."));
    ReplyOK = AuthLoginOffered = StartTlsOffered = false;
    SendLine(QStringLiteral("EHLO ") + domain);
    return WaitForReply(ReplyOK, m_ConnectTimeout, true) && !SessionFailed;
}

void clsPostrider::ConfigureTls(bool implicitTls)
{
    sckMail->setImplicitTls(implicitTls);
    sckMail->setExtraCaCertificates(m_CACertificates.isEmpty() ? QList<QSslCertificate>()
                                                               : QSslCertificate::fromPath(m_CACertificates, QSsl::Pem));
}

// One connection attempt loop on the socket's current host and port.
bool clsPostrider::ConnectAttempts()
{
    for (int attempt = 0; attempt < m_ConnectRetry; ++attempt) {
        if (sckMail->State() == Winsock::sckConnected) {
            SocketConnected = true;
            return true;
        }
        SocketConnected = false;
        if (sckMail->State() == Winsock::sckClosed)
            sckMail->Connect();
        if (WaitForReply(SocketConnected, m_ConnectTimeout, false))
            return true;
        if (SessionFailed)
            return false;
        if (sckMail->State() == Winsock::sckError || sckMail->State() != Winsock::sckClosed)
            sckMail->Close();
        PumpEvents();
    }
    return false;
}

bool clsPostrider::Pop3Login()
{
    Q_EMIT Status(QStringLiteral("Connecting to POP3 Server (") + Printable(m_POP3Host) + QStringLiteral(")..."));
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
    sckMail->setRemotePort(m_TLSMode == 2 ? 995 : 110);
    if (!ConnectAttempts() && SessionFailed)
        return false;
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
    ConnectAttempts();
    if (SessionFailed)
        return false;
    PumpEvents();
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
        FlagScope closing(m_closing);
        ReplyOK = false;
        SendLine(QStringLiteral("QUIT"));
        WaitForReply(ReplyOK, 2, false);
    }
    sckMail->Close();
    PumpEvents();
}

// ---- waits and failures ----

bool clsPostrider::WaitForReply(bool &flag, int seconds, bool showTimeout)
{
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
    const bool replyWait = &flag != &SocketConnected && &flag != &Pop3Done && &flag != &ProgressSeen;
    for (;;) {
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
    if (m_reporting)
        return;   // a failure while the last one is being reported adds nothing new
    FlagScope reporting(m_reporting);
    QString explanation;
    for (const QString &m : std::as_const(m_ErrorList))
        explanation += m + QLatin1String("\r\n");
    // One operation ends in at most one SendFailed.
    if (!(m_busy && m_failureReported)) {
        m_failureReported = true;
        Q_EMIT SendFailed(explanation);
    }
    if (sckMail->State() != Winsock::sckClosed)
        CloseConnection();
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
    sckMail->SendData(toAnsi(text + QLatin1String("\r\n")));
}

void clsPostrider::Trace(const char *direction, const QString &text) const
{
    if (lcSmtp().isInfoEnabled()) {
        QString t = text;
        if (t.endsWith(QLatin1String("\r\n")))
            t.chop(2);
        qCInfo(lcSmtp).noquote() << direction << Printable(t, 4096);
    }
}

QString clsPostrider::MessageIdHost()
{
    const QString ip = sckMail->RemoteHostIP();
    // One reverse lookup per connection: a blocking name query for every message of a
    // persistent connection costs more than the message itself.
    if (!m_idHostKnown || ip != m_idHostIp) {
        m_idHostIp = ip;
        m_idHostName = ip.isEmpty() ? QString() : resolver::GetHostFromIP(ip);
        m_idHostKnown = true;
    }
    return m_idHostName.isEmpty() ? sckMail->RemoteHost() : m_idHostName;
}

bool clsPostrider::SendMessageText(bool multipart, bool related)
{
    const QString crlf = QStringLiteral("\r\n");
    QString h;
    h.reserve(1024 + m_Message.size());
    h += QStringLiteral("Message-ID: <") + GetMessageID(QDateTime::currentDateTimeUtc(), ComponentRandom(), MessageIdHost())
         + QLatin1Char('>') + crlf;
    const QString fromText = FromHeaderText(m_FromDisplayName, m_from);
    h += QStringLiteral("From: ") + fromText + crlf;
    h += QStringLiteral("To: ") + m_toHeader + crlf;
    if (!m_ccHeader.isEmpty())
        h += QStringLiteral("Cc: ") + m_ccHeader + crlf;
    h += QStringLiteral("Subject: ") + EncodeHeaderText(HeaderSafe(m_Subject), false) + crlf;
    if (!m_ReplyToAddress.isEmpty())
        h += QStringLiteral("Reply-to: <") + HeaderSafe(m_ReplyToAddress) + QLatin1Char('>') + crlf;
    h += QStringLiteral("Date: ") + GetRFCDate(QDateTime::currentDateTime(), m_TimeZoneOffset) + crlf;

    QString boundary;
    if (m_EncodeType == 0) {
        boundary = BoundaryText(QDateTime::currentDateTime());
        h += QStringLiteral("MIME-Version: 1.0") + crlf;
        if (m_Priority != 3) {
            h += QStringLiteral("X-Priority: ") + QString::number(m_Priority) + crlf;
            h += QStringLiteral("X-MSMail-Priority: ") + m_PriorityText + crlf;
        }
        if (m_Receipt)
            h += QStringLiteral("Disposition-Notification-To: ") + fromText + crlf;
        if (multipart) {
            h += related ? QStringLiteral("Content-Type: multipart/related;") : QStringLiteral("Content-Type: multipart/mixed;");
            h += crlf + QStringLiteral("\tboundary=\"") + boundary + QLatin1Char('"') + crlf + crlf;
            h += QStringLiteral("This is a multi-part message in MIME format.") + crlf + crlf;
            h += QStringLiteral("--") + boundary + crlf;
        }
        h += (m_AsHTML ? QStringLiteral("Content-Type: text/html;") : QStringLiteral("Content-Type: text/plain;")) + crlf;
        h += QStringLiteral("\tcharset=\"iso-8859-1\"") + crlf;
        h += QStringLiteral("Content-Transfer-Encoding: ") + (m_MessageHas8Bit ? QStringLiteral("8bit") : QStringLiteral("7bit")) + crlf;
        if (m_AsHTML && !m_ContentBase.isEmpty())
            h += QStringLiteral("Content-Base: \"") + HeaderSafe(m_ContentBase) + QLatin1Char('"') + crlf;
    }
    h += crlf;
    h += m_Message + crlf;
    if (m_AttachmentCount != 0)
        h += crlf;
    SendBytes(toAnsi(h));

    for (int i = 0; i < m_AttachmentCount; ++i) {
        const QString name = m_AttachmentNames.value(i);
        const QString safeName = HeaderSafe(name);
        const QString quotedName = QuoteEscaped(safeName);
        Q_EMIT Status((AttachmentEmbedded.value(i) ? QStringLiteral("Sending Embedded File, ") : QStringLiteral("Sending Attachment, "))
                      + name + QStringLiteral("..."));
        if (m_EncodeType != 0) {
            SendBytes(toAnsi(QStringLiteral("begin 600 ") + safeName + crlf));
            if (!SendFile(AttachmentList.value(i), 1))
                return false;
            SendBytes(QByteArrayLiteral("end\r\n"));
        } else {
            QString p;
            p += QStringLiteral("--") + boundary + crlf;
            p += QStringLiteral("Content-Type: ") + larkpost::GetContentType(name, QStringLiteral("application/octet-stream"))
                 + QLatin1Char(';') + crlf;
            p += QStringLiteral("\tname=\"") + quotedName + QLatin1Char('"') + crlf;
            p += QStringLiteral("Content-Transfer-Encoding: base64") + crlf;
            p += QStringLiteral("Content-Disposition: attachment;") + crlf;
            p += QStringLiteral("\tfilename=\"") + quotedName + QLatin1Char('"') + crlf;
            if (AttachmentEmbedded.value(i) && related)
                p += QStringLiteral("Content-ID: <") + safeName + QLatin1Char('>') + crlf;
            p += crlf;
            SendBytes(toAnsi(p));
            if (!SendFile(AttachmentList.value(i), 0))
                return false;
            SendBytes(QByteArrayLiteral("\r\n"));
        }
        if (!HoldBackWhileQueued(4096))
            return false;
    }
    if (multipart)
        SendBytes(toAnsi(QStringLiteral("--") + boundary + QStringLiteral("--") + crlf));
    return true;
}

void clsPostrider::SendBytes(const QByteArray &bytes) { sckMail->SendData(bytes); }

// Holds the sender back while more than limit bytes wait in the socket. Each change of the
// queue starts a new MessageTimeout; a queue that does not move at all is a timeout.
bool clsPostrider::HoldBackWhileQueued(qint64 limit)
{
    BytesPending = sckMail->bytesQueued();
    const WaitScope ticking;
    while (BytesPending > limit) {
        const qint64 remembered = BytesPending;
        QElapsedTimer clock;
        clock.start();
        const qint64 deadline = qint64(m_MessageTimeout) * 1000;
        while (BytesPending == remembered) {
            if (SessionFailed)
                return false;
            if (clock.elapsed() >= deadline) {
                ReportTimeout();
                return false;
            }
            PumpEventsOrSleep();
            BytesPending = sckMail->bytesQueued();
        }
    }
    return !SessionFailed;
}

bool clsPostrider::SendFile(const QString &path, int mode)
{
    QFile file(path);
    auto fail = [&](const QString &description) {
        AddError(description);
        ReportFailure();
        SessionFailed = true;
        return false;
    };
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    qint64 remaining = file.size();

    if (mode == 0) {
        QByteArray chunk(kBase64Chunk, Qt::Uninitialized);
        QByteArray encoded;
        encoded.reserve(kBase64Chunk * 4 / 3 + kBase64Chunk / 57 * 2 + 8);
        while (remaining > 0) {
            const qint64 n = std::min(kBase64Chunk, remaining);
            ProgressSeen = false;
            if (file.read(chunk.data(), n) != n)
                return fail(file.error() != QFileDevice::NoError ? file.errorString()
                                                                 : QStringLiteral("Unexpected end of file: ") + path);
            if (sckMail->State() != Winsock::sckConnected)
                return fail(kSocketNotOpen);
            encoded.clear();
            EncodeBase64Append(chunk.constData(), n, encoded);
            sckMail->SendData(encoded);
            remaining -= n;
            // No progress at all for 2 s means the peer stopped taking data: wait for the queue
            // to drain (or time out) rather than pausing 2 s per chunk.
            const bool moving = WaitForReply(ProgressSeen, 2, false);
            if (SessionFailed || !HoldBackWhileQueued(moving ? kStreamWindow : 4096))
                return false;
        }
        return true;
    }

    const qint64 block = kUUChunk * kUULinesPerWrite;
    QByteArray in(block, Qt::Uninitialized);
    QByteArray out;
    out.reserve(kUULinesPerWrite * 64);
    while (remaining > 0) {
        const qint64 n = std::min(block, remaining);
        if (file.read(in.data(), n) != n)
            return fail(file.error() != QFileDevice::NoError ? file.errorString()
                                                             : QStringLiteral("Unexpected end of file: ") + path);
        out.clear();
        for (qint64 off = 0; off < n; off += kUUChunk) {
            const qsizetype lineStart = out.size();
            UUEncodeLineAppend(in.constData() + off, std::min(kUUChunk, n - off), out);
            // The length character of a 14-byte piece is "."; stuff it like any data line.
            if (out.at(lineStart) == '.')
                out.insert(lineStart, '.');
            out.append("\r\n", 2);
        }
        if (sckMail->State() != Winsock::sckConnected)
            return fail(kSocketNotOpen);
        sckMail->SendData(out);
        remaining -= n;
        PumpEvents();
        if (SessionFailed || !HoldBackWhileQueued(kStreamWindow))
            return false;
    }
    return true;
}

// ---- socket events ----

void clsPostrider::OnSocketConnect() { SocketConnected = true; }

void clsPostrider::OnSocketClose() { SocketConnected = false; }

void clsPostrider::OnSocketDataArrival(qint64)
{
    // Read whatever arrived, also after the peer hung up: a refusal followed by a close
    // must still be seen.
    const QByteArray bytes = sckMail->GetData();
    if (bytes.isEmpty())
        return;
    const QList<QByteArray> replies = m_assembler.feed(bytes);
    const bool failedBefore = SessionFailed;
    for (const QByteArray &reply : replies) {
        const QString text = fromAnsi(reply);
        Trace("S:", text);
        HandleReply(text);
        if (SessionFailed && !failedBefore)
            return;
        if (m_discardPending) {
            // Bytes that came with the go-ahead for TLS were not protected: drop them.
            m_discardPending = false;
            m_assembler.reset();
            return;
        }
    }
    if (m_assembler.overflowed()) {
        m_assembler.reset();
        AddError(kReplyTooLong);
        ReportFailure();
    }
}

void clsPostrider::HandleReply(const QString &reply)
{
    if (m_closing) {
        // After QUIT only the goodbye matters; a complaint there cannot undo a delivered message.
        if (StartsWith(reply, "221"))
            ReplyOK = true;
        return;
    }
    if (StartsWith(reply, "220") || StartsWith(reply, "221") || StartsWith(reply, "251")) {
        ReplyOK = true;
        if (m_awaitingStartTls && StartsWith(reply, "220")) {
            m_awaitingStartTls = false;
            m_discardPending = true;
        }
    } else if (StartsWith(reply, "250")) {
        ReplyOK = true;
        for (const QString &line : reply.split(QLatin1Char('\n'))) {
            if (line.mid(4).trimmed().compare(QLatin1String("STARTTLS"), Qt::CaseInsensitive) == 0)
                StartTlsOffered = true;
        }
        if (reply.contains(QLatin1String("auth"), Qt::CaseInsensitive)
            && reply.contains(QLatin1String("login"), Qt::CaseInsensitive))
            AuthLoginOffered = true;
    } else if (StartsWith(reply, "235")) {
        AuthAccepted = true;
    } else if (StartsWith(reply, "334")) {
        AnswerChallenge(reply);
    } else if (StartsWith(reply, "354")) {
        DataReady = true;
    } else if (StartsWith(reply, "211") || StartsWith(reply, "214")) {
        // informational
    } else if (StartsWith(reply, "+OK")) {
        Pop3Step();
    } else if (StartsWith(reply, "-ER")) {
        Pop3Done = false;
        Pop3Stage = 0;
        SessionFailed = true;
        AddError(reply);
        ReportFailure();
    } else {
        AddError(reply);
        ReportFailure();
    }
}

void clsPostrider::AnswerChallenge(const QString &reply)
{
    QString prompt = TrimBlanks(reply.mid(3));
    prompt.remove(QLatin1String("\r\n"));
    const QString decoded = larkpost::DecodeBase64String(prompt);
    QString answer;
    // Some servers ask "User Name" (aiosmtpd); it is the same question.
    if (decoded.contains(QLatin1String("username"), Qt::CaseInsensitive)
        || decoded.contains(QLatin1String("user name"), Qt::CaseInsensitive))
        answer = m_Username;
    else if (decoded.contains(QLatin1String("password"), Qt::CaseInsensitive))
        answer = m_Password;
    else {
        sckMail->SendData(QByteArrayLiteral("\r\n*\r\n"));
        return;
    }
    // RFC 4954: the answer is one line, however long the name; an empty one is an empty line.
    QString line = EncodeBase64String(answer);
    line.remove(QLatin1String("\r\n"));
    SendLine(line, QStringLiteral("<credentials masked>"));
}

void clsPostrider::Pop3Step()
{
    switch (Pop3Stage) {
    case 0:
        if (m_TLSMode == 1 && !sckMail->IsEncrypted()) {
            // RFC 2595: STLS first; the login waits for the handshake (OnSocketEncrypted).
            m_awaitingStartTls = true;
            SendLine(QStringLiteral("STLS"));
            Pop3Stage = kPop3AwaitingStls;
            break;
        }
        SendLine(QStringLiteral("USER ") + m_Username);
        Pop3Stage = 1;
        break;
    case 1:
        SendLine(QStringLiteral("PASS ") + m_Password, QStringLiteral("PASS <masked>"));
        Pop3Stage = 2;
        break;
    case 2:
        SendLine(QStringLiteral("QUIT"));
        Pop3Stage = 3;
        break;
    case 3:
        Pop3Done = true;
        Pop3Stage = 0;
        break;
    case kPop3AwaitingStls:
        m_awaitingStartTls = false;
        m_discardPending = true;
        Pop3Stage = kPop3Handshaking;
        sckMail->StartClientEncryption();
        break;
    default:
        break;
    }
}

void clsPostrider::OnSocketSendProgress(qint64 bytesSent, qint64 bytesRemaining)
{
    BytesSent += bytesSent;
    ProgressSeen = true;
    int percent = 0;
    if (EstimatedSize >= 1) {
        const float quotient = float(BytesSent) / float(EstimatedSize);
        const float scaled = quotient * 100.0f;
        percent = scaled >= 100.0f ? 100 : int(std::nearbyint(scaled));
    }
    if (percent != LastPercent) {
        LastPercent = percent;
        // The goodbye is not message data: its bytes move no progress bar.
        if (sckMail->State() == Winsock::sckConnected && !m_closing)
            Q_EMIT Progress(percent);
    }
    BytesPending = bytesRemaining;
}

void clsPostrider::OnSocketEncrypted()
{
    TlsReady = true;
    if (Pop3Stage == kPop3Handshaking) {
        SendLine(QStringLiteral("USER ") + m_Username);
        Pop3Stage = 1;
    }
}

void clsPostrider::OnSocketError(int, const QString &description)
{
    AddError(description);
    ReportFailure();
}

// ---- size estimate ----

qint64 clsPostrider::EstimateMessageSize() const
{
    qint64 size = m_from.size() + 93;
    if (m_UseAuthentication) {
        size += 25 + m_from.size();
        if (!m_Username.isEmpty())
            size += (4 * qint64(m_Username.size())) / 3;
        if (!m_Password.isEmpty())
            size += (4 * qint64(m_Password.size())) / 3;
    }
    auto addresses = [&](const QStringList &list, bool doubled) {
        for (qsizetype i = 0; i < list.size(); ++i)
            size += 15 + (doubled ? 2 : 1) * list.at(i).size() + (i > 0 ? 6 : 0);
    };
    auto names = [&](const QStringList &list) {
        for (const QString &n : list)
            size += n.size() + 11;
    };
    addresses(RecipientList, true);
    names(RecipientDisplayNameList);
    addresses(CcRecipientList, true);
    names(CcDisplayNameList);
    addresses(BccRecipientList, false);
    if (!m_FromDisplayName.isEmpty())
        size += m_FromDisplayName.size() + 3;
    size += m_from.size();
    if (!m_ReplyToAddress.isEmpty())
        size += m_ReplyToAddress.size() + 14;
    size += m_Subject.size() + m_Message.size();
    if (m_EncodeType == 0) {
        size += 64;
        if (!m_ContentBase.isEmpty() && m_AsHTML)
            size += m_ContentBase.size() + 18;
        if (m_Receipt)
            size += 36 + m_FromDisplayName.size() + m_from.size();
    }
    if (m_AttachmentCount > 0) {
        const qint64 t = m_AttachmentTotalSize;
        const qint64 n = m_AttachmentNameChars;
        if (m_EncodeType != 0)
            size += 4 * t / 3 + 3 * (t / 45) + n + 20 * qint64(m_AttachmentCount);
        else
            size += 4 * t / 3 + 2 * (t / 57) + 42 + 2 * n + 182 * qint64(m_AttachmentCount) + 290;
    }
    return size;
}
