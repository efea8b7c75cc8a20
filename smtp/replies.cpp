// The session's socket events: whole replies judged against the step that awaits them and
// handed to the dialogue in order, the TLS go-ahead, progress, errors and hang-ups.

#include "smtp/smtpsession.h"

#include "platform/winsock.h"
#include "text/ansi.h"
#include "text/messages.h"

#include <cmath>

namespace larkpost {

// Each awaited step has its own set of success codes. A reply whose lines disagree gets code -1
// from MakeReply, so every SMTP step refuses it. Only Rcpt also takes 251, so a 252 to RCPT counts
// as a refusal.
bool SmtpSession::Accepts(Step step, const Reply &reply)
{
    switch (step) {
    case Step::Greeting:
    case Step::StartTls:
        return reply.code == 220;
    case Step::Hello:
    case Step::Mail:
    case Step::EndOfData:
        return reply.code == 250;
    case Step::Rcpt:
        return reply.code == 250 || reply.code == 251;
    case Step::Data:
        return reply.code == 354;
    case Step::AuthStart:
    case Step::AuthSecond:
        // The first two login steps take either another challenge (334) or success (235), so a
        // server that finishes the login early is still accepted. The third step takes only 235.
        return reply.code == 334 || reply.code == 235;
    case Step::AuthThird:
        return reply.code == 235;
    case Step::AuthErrorAck:
        return false;   // the end of a failed token login: always a refusal
    case Step::Quit:
        return true;    // after QUIT only the goodbye matters; a complaint cannot undo a delivery
    case Step::Pop3Greeting:
    case Step::Pop3Stls:
    case Step::Pop3User:
    case Step::Pop3Pass:
    case Step::Pop3Quit:
        return reply.pop3Ok;
    }
    // Reached only for a step value outside the listed enumerators, which is then refused.
    return false;
}

// Only the two connecting phases move on, each arming the connect timeout in milliseconds (40
// seconds gives 40000). A connect event in any other phase is ignored.
void SmtpSession::OnConnect()
{
    Entry e(this);
    if (m_abandoned)
        return;
    m_socketConnected = true;
    if (m_phase == Phase::Pop3Connecting) {
        SetPhase(Phase::Pop3Dialogue);
        // One limit for the whole POP3 exchange.
        Arm(qint64(m_cfg.connectTimeout) * 1000);
    } else if (m_phase == Phase::Connecting) {
        SetPhase(Phase::Greeting);
        Arm(qint64(m_cfg.connectTimeout) * 1000);
    } else {
        return;
    }
    // Dispatch held back any replies that arrived while the phase was still Connecting or
    // Pop3Connecting, such as the greeting. They are handed over now.
    Dispatch();
}

void SmtpSession::OnClose()
{
    Entry e(this);
    if (m_abandoned)
        return;
    // A refusal followed by a hang-up must still be seen.
    OnDataArrival();
    // Handling the answers read just above can abandon the session, so the flag is checked again.
    if (m_abandoned)
        return;
    m_socketConnected = false;
    if (!busy())
        return;
    switch (m_phase) {
    case Phase::Pop3Dialogue:
    case Phase::Pop3Handshake:
        Pop3Done(false);
        return;
    case Phase::Greeting:
        Timeout();
        return;
    case Phase::Login:
        LoginUnanswered();
        return;
    case Phase::Hello:
    case Phase::HelloAgain:
    case Phase::StartTls:
    case Phase::TlsHandshake:
    case Phase::Envelope:
    case Phase::EndOfData:
        // The awaited steps are dropped before failing, so a late reply finds m_expected empty and
        // is ignored by OnDataArrival.
        m_expected.clear();
        Fail(Failure::ConnectionLost, MessageText(Msg::Closed));
        return;
    case Phase::Streaming:
        Fail(Failure::ConnectionLost, MessageText(Msg::SocketNotOpen));
        return;
    case Phase::Quitting:
        Closed();
        return;
    default:
        return;
    }
}

void SmtpSession::OnDataArrival()
{
    Entry e(this);
    if (m_abandoned || !m_socket)
        return;
    // Read whatever arrived, also after the peer hung up.
    const QByteArray bytes = m_socket->GetData();
    if (bytes.isEmpty())
        return;
    // This can be empty when the bytes hold only part of a reply; the assembler keeps the rest for
    // the next read.
    const QList<Reply> replies = m_assembler.takeReplies(bytes);
    const bool tracing = TraceEnabled();
    for (const Reply &reply : replies) {
        if (tracing)
            Trace("S:", fromAnsi(reply.raw));
        // Informational replies (HELP, status) answer nothing we send.
        if (reply.code == 211 || reply.code == 214)
            continue;
        if (m_expected.isEmpty()) {
            Trace("-", QStringLiteral("(not awaited, ignored)"));
            continue;
        }
        // Replies are matched strictly in order: the oldest awaited step takes the next reply. A
        // pipelined MAIL, RCPT, RCPT, DATA queues four steps, answered in that order.
        const Step step = m_expected.takeFirst();
        const bool accepted = Accepts(step, reply);
        // A refusal inside a pipelined group is followed by the answers to the rest.
        m_answers.append({step, accepted, reply});
        if (accepted && (step == Step::StartTls || step == Step::Pop3Stls)) {
            // Bytes that came with the go-ahead for TLS were not protected: drop them.
            m_expected.clear();
            m_assembler.reset();
            // The break also leaves any further replies in this read unhandled.
            break;
        }
    }
    // The assembler dropped a reply larger than MaxReplyBytes (65536). The oldest awaited step
    // gets a refusal with code -1 carrying the ReplyTooLong text, and the other awaited steps are
    // discarded.
    if (m_assembler.overflowed()) {
        m_assembler.reset();
        if (!m_expected.isEmpty()) {
            Reply tooLong;
            tooLong.raw = toAnsi(MessageText(Msg::ReplyTooLong));
            m_answers.append({m_expected.takeFirst(), false, tooLong});
            m_expected.clear();
        }
    }
    Dispatch();
}

// Hands the answers to the dialogue in order, once the connection counts as made.
void SmtpSession::Dispatch()
{
    while (!m_answers.isEmpty() && !m_abandoned) {
        // These answers stay queued; OnConnect calls Dispatch again once the phase has moved on.
        if (m_phase == Phase::Connecting || m_phase == Phase::Pop3Connecting)
            return;
        const Answer answer = m_answers.takeFirst();
        OnAnswer(answer);
    }
}

// An answer reaches its handler only while the phase still matches its step. An answer that
// arrives after the phase has moved on is dropped without effect.
void SmtpSession::OnAnswer(const Answer &answer)
{
    switch (answer.step) {
    case Step::Pop3Greeting:
    case Step::Pop3Stls:
    case Step::Pop3User:
    case Step::Pop3Pass:
    case Step::Pop3Quit:
        if (m_phase == Phase::Pop3Dialogue)
            Pop3Next(answer);
        return;
    case Step::Greeting:
        if (m_phase != Phase::Greeting)
            return;
        Disarm();
        if (!answer.accepted) {
            FailWithReply(Failure::ConnectionFailed, answer.reply);
            return;
        }
        if (!Say(QStringLiteral("Initializing Communications...")))
            return;
        SetPhase(Phase::Hello);
        m_heloFallback = false;
        // Extensions (STARTTLS, AUTH, PIPELINING) are offered only in an EHLO reply.
        SendHello(m_cfg.request || m_cfg.useAuthentication || m_cfg.tlsMode == 1);
        return;
    case Step::Hello:
        if (m_phase == Phase::Hello || m_phase == Phase::HelloAgain)
            OnHello(answer);
        return;
    case Step::StartTls:
        if (m_phase != Phase::StartTls)
            return;
        Disarm();
        if (!answer.accepted) {
            FailWithReply(Failure::TlsFailed, answer.reply);
            return;
        }
        // StartClientEncryption is called after the phase change, so OnEncrypted finds
        // TlsHandshake. The handshake gets its own connect timeout.
        SetPhase(Phase::TlsHandshake);
        m_socket->StartClientEncryption();
        Arm(qint64(m_cfg.connectTimeout) * 1000);
        return;
    case Step::AuthStart:
    case Step::AuthSecond:
    case Step::AuthThird:
    case Step::AuthErrorAck:
        if (m_phase == Phase::Login)
            OnLogin(answer);
        return;
    case Step::Mail:
    case Step::Rcpt:
    case Step::Data:
        if (m_phase == Phase::Envelope)
            OnEnvelope(answer);
        return;
    case Step::EndOfData:
        if (m_phase == Phase::EndOfData)
            OnEndOfData(answer);
        return;
    case Step::Quit:
        if (m_phase == Phase::Quitting)
            Closed();
        return;
    }
}

void SmtpSession::OnSendProgress(qint64 bytesSent, qint64 bytesRemaining)
{
    Entry e(this);
    if (m_abandoned)
        return;
    // bytesSent is added to a running total. The percent is that total over the estimate, times
    // 100, rounded to nearest and capped at 100. With 1500 of 4000, the result is 37.5, which
    // rounds to 38; 5000 of 4000 gives 100. An estimate below 1 leaves 0.
    m_bytesSent += bytesSent;
    m_bytesPending = bytesRemaining;
    int percent = 0;
    if (m_estimatedSize >= 1) {
        const float quotient = float(m_bytesSent) / float(m_estimatedSize);
        const float scaled = quotient * 100.0f;
        percent = scaled >= 100.0f ? 100 : int(std::nearbyint(scaled));
    }
    // A signal is posted only when the percent changes, so many chunks within one percent post one
    // progress signal.
    if (percent != m_lastPercent) {
        m_lastPercent = percent;
        // The goodbye is not message data: its bytes move no progress bar.
        if (connected() && !m_closing && busy())
            Post([this, percent] { Q_EMIT progress(percent); });
    }
    if (busy() && !m_closing)
        Post([this, sent = m_bytesSent, total = std::max(m_estimatedSize, m_bytesSent)] { Q_EMIT transferred(sent, total); });
    // While streaming, each progress event calls Arm again with messageTimeout in milliseconds. It
    // also calls Stream unless the stream timer is already pending.
    if (m_phase == Phase::Streaming) {
        Arm(qint64(m_cfg.messageTimeout) * 1000);
        if (!m_streamTimer.isActive())
            Stream();
    }
}

void SmtpSession::OnEncrypted()
{
    Entry e(this);
    if (m_abandoned)
        return;
    if (m_phase == Phase::TlsHandshake) {
        Disarm();
        if (!Say(QStringLiteral("TLS Connection Established...")))
            return;
        // Capabilities learned before TLS are replaced with a default value before the hello is
        // sent again.
        m_caps = Capabilities();
        SetPhase(Phase::HelloAgain);
        SendHello(true);
    } else if (m_phase == Phase::Pop3Handshake) {
        SetPhase(Phase::Pop3Dialogue);
        // The POP3 login goes on with USER only when WarnIfUnencrypted returns true.
        if (WarnIfUnencrypted())
            SendLine(Step::Pop3User, QStringLiteral("USER ") + m_cfg.username);
    }
}

void SmtpSession::OnError(int number, const QString &description)
{
    Entry e(this);
    if (m_abandoned || !busy())
        return;
    // An error while quitting ends the session as a close, not as a failure. A socket error in any
    // other busy phase fails with a kind chosen by the error number.
    if (m_phase == Phase::Quitting) {
        Closed();
        return;
    }
    Fail(SocketFailureKind(number), description);
}

} // namespace larkpost
