// The component's operations on the session: Send with its checks, Connect and Disconnect.

#include "component/clsPostrider_p.h"

#include "component/addresslists.h"
#include "mime/attachments.h"
#include "mime/messagewriter.h"
#include "text/textutil.h"
#include "platform/winsock.h"

#include <exception>
#include <utility>

using namespace larkpost;

namespace {

using Step = SmtpSession::Step;

// Keeps the session Busy for one operation.
class Operation {
public:
    Operation(SmtpSession &session, const SessionSettings &settings) : m_session(session)
    {
        m_started = session.BeginOperation(settings);
    }
    ~Operation()
    {
        if (m_started)
            m_session.EndOperation();
    }
    bool started() const { return m_started; }

private:
    SmtpSession &m_session;
    bool m_started = false;
};

} // namespace

SessionSettings clsPostriderPrivate::CurrentSettings() const
{
    SessionSettings s;
    s.smtpHost = SMTPHost;
    s.smtpPort = SMTPPort;
    s.pop3Host = POP3Host;
    s.pop3Port = POP3Port;
    s.connectTimeout = ConnectTimeout;
    s.connectRetry = ConnectRetry;
    s.messageTimeout = MessageTimeout;
    s.tlsMode = TLSMode;
    s.caCertificates = CACertificates;
    s.useAuthentication = UseAuthentication;
    s.usePopAuthentication = UsePopAuthentication;
    s.username = Username;
    s.password = Password;
    s.accessToken = AccessToken;
    s.authMechanism = AuthMechanism;
    const qsizetype at = from.indexOf(QLatin1Char('@'));
    s.heloDomain = at >= 0 ? from.mid(at + 1) : from;
    return s;
}

bool clsPostrider::Connect()
{
    Operation op(d->session, d->CurrentSettings());
    if (!op.started()) {
        Q_EMIT Status(QStringLiteral("Connect refused: a send or connection is already under way"));
        return false;
    }
    d->session.setPersistent(true);
    d->CredentialChecks();
    // HELO carries the sender's domain: the envelope rule holds for Connect alone too.
    if (!IsSafeEnvelopeAddress(d->from))
        d->AddError(Msg::Sender);
    if (!d->ErrorList.isEmpty()) {
        d->session.ReportFailure();
        return false;
    }
    return d->OpenSession();
}

// Opens the session unless it is open, asking the MX query for a server when none is set.
bool clsPostriderPrivate::OpenSession()
{
    if (session.connected())
        return true;
    if (SMTPHost.isEmpty()) {
        SMTPHost = q->MXQuery(QString());
        if (SMTPHost.isEmpty()) {
            session.Fail(MessageText(Msg::SmtpHost));
            return false;
        }
        session.settings().smtpHost = SMTPHost;
    }
    return session.Open();
}

void clsPostrider::Disconnect()
{
    d->session.setPersistent(false);
    d->session.Close();
}

void clsPostrider::Send()
{
    Operation op(d->session, d->CurrentSettings());
    if (!op.started()) {
        Q_EMIT Status(QStringLiteral("Send refused: a send or connection is already under way"));
        return;
    }
    try {
        d->SendSteps();
    } catch (const std::exception &e) {
        d->session.Fail(QString::fromLocal8Bit(e.what()));
    }
}

void clsPostriderPrivate::SendSteps()
{
    const bool multipart = EncodeType == 0 && AttachmentCount >= 1;

    if (from.isEmpty())
        AddError(Msg::Sender);
    if (AsHTML && EncodeType == 1)
        AddError(Msg::HtmlNeedsMime);
    const qsizetype total = RecipientList.size() + CcRecipientList.size() + BccRecipientList.size();
    if (total == 0)
        AddError(Msg::NoRecipient);
    else if (total > MaxRecipients)
        AddError(Msg::TooManyRecipients);
    EnvelopeChecks();
    CredentialChecks();

    if (!RecipientList.isEmpty())
        RecipientDisplayNameList.resize(RecipientList.size());
    if (!CcRecipientList.isEmpty())
        CcDisplayNameList.resize(CcRecipientList.size());

    if (!ErrorList.isEmpty()) {
        session.ReportFailure();
        return;
    }

    bool related = false;
    if (AttachmentCount != 0 && AsHTML) {
        AttachmentEmbedded.resize(AttachmentCount);
        related = ProcessEmbeddedFiles(Message, AttachmentNames.mid(0, AttachmentCount), AttachmentEmbedded);
    }

    const qint64 estimate = q->EstimateMessageSize();
    session.StartProgress(estimate);
    if (!OpenSession())
        return;
    // The envelope starts the count afresh: what the login sent is not message data.
    session.StartProgress(estimate);
    const bool pipelining = session.capabilities().pipelining;
    if (!(pipelining ? PipelinedEnvelope() : Envelope()))
        return;
    if (!SendMessageText(multipart, related))
        return;
    // With pipelining a closing QUIT rides with the final dot (RFC 2920 3.1).
    const bool quitWithDot = pipelining && !session.persistent();
    if (quitWithDot) {
        session.SendGroup({Step::EndOfData, Step::Quit}, {QStringLiteral("."), QStringLiteral("QUIT")});
        QByteArray reply;
        const SmtpSession::Verdict v = session.NextAnswer(&reply);
        if (v == SmtpSession::Verdict::Refused)
            session.Fail(QString::fromLatin1(reply));
        if (v != SmtpSession::Verdict::Accepted)
            return;
    } else if (!session.Command(Step::EndOfData, QStringLiteral("."))) {
        return;
    }
    progress(100);
    status(QStringLiteral("Transmission Complete..."));
    if (!session.persistent())
        session.Close();
    Q_EMIT q->SendSuccesful();
}

QStringList clsPostriderPrivate::EnvelopeRecipients() const
{
    QStringList all = RecipientList + CcRecipientList;
    for (const QString &bcc : BccRecipientList)
        all.append(TrimBlanks(bcc));
    return all;
}

// MAIL, each RCPT, DATA: one round trip each.
bool clsPostriderPrivate::Envelope()
{
    status(QStringLiteral("Sending Sender Information..."));
    if (!session.Command(Step::Mail, QStringLiteral("MAIL FROM: <") + from + QLatin1Char('>')))
        return false;
    status(QStringLiteral("Sending Recipient Information..."));
    for (const QString &rcpt : EnvelopeRecipients()) {
        if (!session.Command(Step::Rcpt, QStringLiteral("RCPT TO: <") + rcpt + QLatin1Char('>')))
            return false;
    }
    status(QStringLiteral("Sending Message..."));
    return session.Command(Step::Data, QStringLiteral("DATA"));
}

// The same commands in one write (RFC 2920); the answers are read in order and raise the
// same events. After a refusal the rest are still read: a DATA accepted after a refused
// recipient must not get a message, so that connection is dropped without a word.
bool clsPostriderPrivate::PipelinedEnvelope()
{
    const QStringList recipients = EnvelopeRecipients();
    QList<Step> steps{Step::Mail};
    QStringList lines{QStringLiteral("MAIL FROM: <") + from + QLatin1Char('>')};
    for (const QString &rcpt : recipients) {
        steps.append(Step::Rcpt);
        lines.append(QStringLiteral("RCPT TO: <") + rcpt + QLatin1Char('>'));
    }
    steps.append(Step::Data);
    lines.append(QStringLiteral("DATA"));

    status(QStringLiteral("Sending Sender Information..."));
    session.SendGroup(steps, lines);
    QByteArray refusal;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        QByteArray reply;
        const SmtpSession::Verdict v = session.NextAnswer(&reply);
        if (v == SmtpSession::Verdict::Failed)
            return false;
        if (v == SmtpSession::Verdict::Refused && refusal.isNull())
            refusal = reply;
        if (!refusal.isNull()) {
            if (steps.at(i) == Step::Data && v == SmtpSession::Verdict::Accepted)
                session.DropOnClose();
            continue;
        }
        if (steps.at(i) == Step::Mail)
            status(QStringLiteral("Sending Recipient Information..."));
        else if (i + 2 == steps.size())
            status(QStringLiteral("Sending Message..."));
    }
    if (!refusal.isNull()) {
        session.Fail(QString::fromLatin1(refusal));
        return false;
    }
    return true;
}

// Values that would end or split a command line, or add parameters to it, never reach the
// server, whatever the address validation setting says. Bcc entries go out trimmed.
void clsPostriderPrivate::EnvelopeChecks()
{
    auto anyUnsafe = [](const QStringList &list, bool trimmed) {
        for (const QString &e : list)
            if (!IsSafeEnvelopeAddress(trimmed ? TrimBlanks(e) : e))
                return true;
        return false;
    };
    if (!IsSafeEnvelopeAddress(from))
        AddError(Msg::Sender);
    if (anyUnsafe(RecipientList, false))
        AddError(Msg::Recipient);
    if (anyUnsafe(CcRecipientList, false))
        AddError(Msg::Cc);
    if (anyUnsafe(BccRecipientList, true))
        AddError(Msg::Bcc);
}

// Credentials go out inside command lines (POP3) or around NUL separators (SASL PLAIN): one
// holding CR, LF or NUL is refused for every operation that could send it.
void clsPostriderPrivate::CredentialChecks()
{
    if (!UseAuthentication && !UsePopAuthentication)
        return;
    if (HasLineBreakOrNul(Username))
        AddError(Msg::BadUsername);
    if (HasLineBreakOrNul(Password))
        AddError(Msg::BadPassword);
    if (HasLineBreakOrNul(AccessToken))
        AddError(Msg::BadAccessToken);
}
