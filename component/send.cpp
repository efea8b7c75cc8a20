// The component's operations on the session: Send with its checks, Connect and Disconnect.

#include "component/clsPostrider_p.h"

#include "component/attachments.h"
#include "component/messagewriter.h"
#include "component/textutil.h"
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
    if (!d->ErrorList.isEmpty()) {
        d->session.ReportFailure();
        return false;
    }
    if (d->SMTPHost.isEmpty() && !d->session.connected()) {
        d->SMTPHost = MXQuery(QString());
        if (d->SMTPHost.isEmpty()) {
            d->session.Fail(MessageText(Msg::SmtpHost));
            return false;
        }
        d->session.settings().smtpHost = d->SMTPHost;
    }
    return d->session.Open();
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

    session.StartProgress(q->EstimateMessageSize());

    if (!session.connected()) {
        if (SMTPHost.isEmpty()) {
            SMTPHost = q->MXQuery(QString());
            if (SMTPHost.isEmpty()) {
                session.Fail(MessageText(Msg::SmtpHost));
                return;
            }
            session.settings().smtpHost = SMTPHost;
        }
        if (!session.Open())
            return;
    }

    session.StartProgress(q->EstimateMessageSize());
    status(QStringLiteral("Sending Sender Information..."));
    if (!session.Command(Step::Mail, QStringLiteral("MAIL FROM: <") + from + QLatin1Char('>')))
        return;

    status(QStringLiteral("Sending Recipient Information..."));
    toHeader.clear();
    ccHeader.clear();
    for (qsizetype i = 0; i < RecipientList.size(); ++i) {
        if (!session.Command(Step::Rcpt, QStringLiteral("RCPT TO: <") + RecipientList.at(i) + QLatin1Char('>')))
            return;
        toHeader += AddressEntryText(RecipientDisplayNameList.value(i), RecipientList.at(i));
        if (i + 1 < RecipientList.size())
            toHeader += QLatin1String(", \r\n\t");
    }
    for (qsizetype i = 0; i < CcRecipientList.size(); ++i) {
        if (!session.Command(Step::Rcpt, QStringLiteral("RCPT TO: <") + CcRecipientList.at(i) + QLatin1Char('>')))
            return;
        ccHeader += AddressEntryText(CcDisplayNameList.value(i), CcRecipientList.at(i));
        if (i + 1 < CcRecipientList.size())
            ccHeader += QLatin1String(", \r\n\t");
    }
    for (const QString &bcc : std::as_const(BccRecipientList)) {
        if (!session.Command(Step::Rcpt, QStringLiteral("RCPT TO: <") + TrimBlanks(bcc) + QLatin1Char('>')))
            return;
    }

    status(QStringLiteral("Sending Message..."));
    if (!session.Command(Step::Data, QStringLiteral("DATA")))
        return;
    if (!SendMessageText(multipart, related))
        return;
    if (!session.Command(Step::EndOfData, QStringLiteral(".")))
        return;
    progress(100);
    status(QStringLiteral("Transmission Complete..."));
    if (!session.persistent())
        session.Close();
    Q_EMIT q->SendSuccesful();
}

// Values that would end or split a command line never reach the server, whatever the
// address validation setting says.
void clsPostriderPrivate::EnvelopeChecks()
{
    auto anyUnsafe = [](const QStringList &list) {
        for (const QString &e : list)
            if (HasLineBreakOrNul(e))
                return true;
        return false;
    };
    if (HasLineBreakOrNul(from))
        AddError(Msg::Sender);
    if (anyUnsafe(RecipientList))
        AddError(Msg::Recipient);
    if (anyUnsafe(CcRecipientList))
        AddError(Msg::Cc);
    if (anyUnsafe(BccRecipientList))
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
