// The socket's events: the reply parser (the only writer of the reply flags), the AUTH
// LOGIN answers, the POP3 exchange and progress.

#include "component/clsPostrider.h"

#include "component/ansi.h"
#include "component/encoders.h"
#include "component/textutil.h"

#include <cmath>

using namespace larkpost;

namespace {

const QString kReplyTooLong = QStringLiteral("Reply from the server exceeds 65536 bytes");

// POP3 stages beyond the login's 0..3 while STLS is negotiated.
constexpr int kPop3AwaitingStls = 10;
constexpr int kPop3Handshaking = 11;

bool StartsWith(const QString &text, const char *code)
{
    return text.startsWith(QLatin1String(code), Qt::CaseInsensitive);
}

} // namespace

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
    for (const QByteArray &reply : replies) {
        const QString text = fromAnsi(reply);
        Trace("S:", text);
        HandleReply(text);
        if (m_failurePending)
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
        RequestFailureReport();
    }
}

// The parser runs inside the socket's own read notification, where a nested wait would not
// see further data; the report (which says goodbye and waits) therefore runs from the next
// wait turn, or from the event queue when nothing is waiting.
void clsPostrider::RequestFailureReport()
{
    if (m_failurePending)
        return;
    m_failurePending = true;
    QMetaObject::invokeMethod(this, &clsPostrider::ReportPendingFailure, Qt::QueuedConnection);
}

void clsPostrider::ReportPendingFailure()
{
    if (!m_failurePending)
        return;
    m_failurePending = false;
    ReportFailure();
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
        // Looked at in place: every reply of a message passes here.
        const QStringView all(reply);
        for (qsizetype start = 0; start < all.size();) {
            qsizetype end = all.indexOf(u'\n', start);
            if (end < 0)
                end = all.size();
            const QStringView line = all.mid(start, end - start);
            if (line.size() > 4 && line.mid(4).trimmed().compare(u"STARTTLS", Qt::CaseInsensitive) == 0)
                StartTlsOffered = true;
            start = end + 1;
        }
        if (all.contains(u"auth", Qt::CaseInsensitive) && all.contains(u"login", Qt::CaseInsensitive))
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
        RequestFailureReport();
    } else {
        AddError(reply);
        RequestFailureReport();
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
