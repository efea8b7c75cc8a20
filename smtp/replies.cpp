// The session's socket events: whole replies judged against the step that awaits them, the
// TLS go-ahead, progress, errors. Nothing here sends: the dialogue code reads the answers.

#include "smtp/smtpsession.h"

#include "text/ansi.h"
#include "text/messages.h"
#include "platform/winsock.h"

#include <cmath>

namespace larkpost {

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
    return false;
}

void SmtpSession::OnConnect() { m_socketConnected = true; }

void SmtpSession::OnClose() { m_socketConnected = false; }

void SmtpSession::OnDataArrival(qint64)
{
    // Read whatever arrived, also after the peer hung up: a refusal followed by a close
    // must still be seen.
    const QByteArray bytes = m_socket->GetData();
    if (bytes.isEmpty())
        return;
    const QList<Reply> replies = m_assembler.takeReplies(bytes);
    for (const Reply &reply : replies) {
        Trace("S:", fromAnsi(reply.raw));
        // Informational replies (HELP, status) answer nothing we send.
        if (reply.code == 211 || reply.code == 214)
            continue;
        if (m_expected.isEmpty()) {
            Trace("-", QStringLiteral("(not awaited, ignored)"));
            continue;
        }
        const Step step = m_expected.takeFirst();
        const bool accepted = Accepts(step, reply);
        // A refusal inside a pipelined group is followed by the answers to the rest.
        m_answers.append({step, accepted, reply});
        if (accepted && (step == Step::StartTls || step == Step::Pop3Stls)) {
            // Bytes that came with the go-ahead for TLS were not protected: drop them.
            m_expected.clear();
            m_assembler.reset();
            return;
        }
    }
    if (m_assembler.overflowed()) {
        m_assembler.reset();
        if (!m_expected.isEmpty()) {
            Reply tooLong;
            tooLong.raw = toAnsi(MessageText(Msg::ReplyTooLong));
            m_answers.append({m_expected.takeFirst(), false, tooLong});
            m_expected.clear();
        }
    }
}

void SmtpSession::OnSendProgress(qint64 bytesSent, qint64 bytesRemaining)
{
    m_bytesSent += bytesSent;
    m_progressSeen = true;
    int percent = 0;
    if (m_estimatedSize >= 1) {
        const float quotient = float(m_bytesSent) / float(m_estimatedSize);
        const float scaled = quotient * 100.0f;
        percent = scaled >= 100.0f ? 100 : int(std::nearbyint(scaled));
    }
    if (percent != m_lastPercent) {
        m_lastPercent = percent;
        // The goodbye is not message data: its bytes move no progress bar.
        if (connected() && !m_closing)
            m_host.progress(percent);
    }
    m_bytesPending = bytesRemaining;
}

void SmtpSession::OnEncrypted() { m_tlsReady = true; }

void SmtpSession::OnError(int, const QString &description) { Fail(description); }

} // namespace larkpost
