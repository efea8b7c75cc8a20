// The component's operations on the session: Send with its checks, Connect, Disconnect,
// Shutdown, and the requests of SendAsync.

#include "component/clsPostrider_p.h"

#include "component/addresslists.h"
#include "component/postriderreply_p.h"
#include "mime/attachments.h"
#include "mime/messagewriter.h"
#include "platform/winsock.h"
#include "smtp/smtpsession.h"
#include "text/textutil.h"

#include <QEventLoop>
#include <QMetaObject>

using namespace larkpost;

static_assert(int(Failure::Aborted) == int(PostriderReply::Aborted)
                  && int(Failure::ProtocolError) == int(PostriderReply::ProtocolError)
                  && int(Failure::RecipientRefused) == int(PostriderReply::RecipientRefused),
              "Failure and PostriderReply::Error out of step");

SessionSettings clsPostriderPrivate::CurrentSettings() const
{
    SessionSettings s = connection;
    const qsizetype at = message.from.indexOf(QLatin1Char('@'));
    s.heloDomain = at >= 0 ? message.from.mid(at + 1) : message.from;
    return s;
}

MessageJob clsPostriderPrivate::CurrentMessage(bool allOrNothing)
{
    if (!message.to.isEmpty())
        message.toNames.resize(message.to.size());
    if (!message.cc.isEmpty())
        message.ccNames.resize(message.cc.size());

    MessageJob job;
    job.allOrNothing = allOrNothing;
    job.from = message.from;
    job.recipients = EnvelopeRecipients();
    job.timeZoneOffset = TimeZoneOffset;
    job.estimatedSize = q->EstimateMessageSize();

    MessageFields &m = job.fields;
    static_cast<MessageSettings &>(m) = message;
    QList<bool> embedded(AttachmentCount, false);
    if (AttachmentCount != 0 && message.asHTML)
        m.related = ProcessEmbeddedFiles(m.body, AttachmentNames.mid(0, AttachmentCount), embedded);
    m.multipart = message.encodeType == 0 && AttachmentCount >= 1;
    for (int i = 0; i < AttachmentCount; ++i) {
        const QString name = AttachmentNames.value(i);
        m.attachments.append({name, larkpost::GetContentType(name, QStringLiteral("application/octet-stream")),
                              embedded.value(i)});
        job.attachmentPaths.append(AttachmentList.value(i));
    }
    // Unless the cid: rewrite changed it, the body is the property's own.
    if (m.body.isSharedWith(message.body))
        job.wireBody = MessageWire();
    return job;
}

std::shared_ptr<const WireBody> clsPostriderPrivate::MessageWire() const
{
    if (!messageWire)
        messageWire = std::make_shared<const WireBody>(BodyForWire(message.body, false));
    return messageWire;
}

bool clsPostriderPrivate::RunClassic()
{
    const QPointer<clsPostrider> guard(q);
    if (!session->busy())
        return true;
    QEventLoop loop;
    QObject::connect(session, &SmtpSession::finished, &loop, &QEventLoop::quit);
    QObject::connect(q, &QObject::destroyed, &loop, &QEventLoop::quit);
    // Only user input waits: every socket, timer and other session is served meanwhile.
    loop.exec();
    return !guard.isNull();
}

void clsPostriderPrivate::ReportPending()
{
    const QPointer<clsPostrider> guard(q);
    const QString text = explanation();
    ErrorList.clear();
    Q_EMIT q->SendFailed(text);
    if (!guard)
        return;
    // A failure closes a kept connection too.
    if (sckMail && sckMail->State() != Winsock::sckClosed && session->close())
        RunClassic();
}

bool clsPostrider::Connect()
{
    if (d->session->busy()) {
        Q_EMIT Status(QStringLiteral("Connect refused: a send or connection is already under way"));
        return false;
    }
    d->session->setPersistent(true);
    d->CredentialChecks();
    // HELO carries the sender's domain: the envelope rule holds for Connect alone too.
    if (!IsSafeEnvelopeAddress(d->message.from))
        d->AddError(Msg::Sender);
    if (!d->ErrorList.isEmpty()) {
        d->ReportPending();
        return false;
    }
    d->session->open(d->CurrentSettings());
    if (!d->RunClassic())
        return false;
    return d->lastOutcome.ok();
}

void clsPostrider::Disconnect()
{
    const QPointer<clsPostrider> guard(this);
    d->session->setPersistent(false);
    if (d->session->busy()) {
        // A send under way ends as cancelled: the server did nothing wrong.
        d->session->cancel(MessageText(Msg::Cancelled));
        if (guard)
            d->RunClassic();
        return;
    }
    if (d->session->close())
        d->RunClassic();
}

void clsPostrider::Shutdown()
{
    const QPointer<clsPostrider> guard(this);
    d->AbortRequests();
    d->session->cancel(MessageText(Msg::Cancelled));
}

void clsPostriderPrivate::SendChecks()
{
    if (message.from.isEmpty())
        AddError(Msg::Sender);
    if (message.asHTML && message.encodeType == 1)
        AddError(Msg::HtmlNeedsMime);
    const qsizetype total = message.to.size() + message.cc.size() + BccRecipientList.size();
    if (total == 0)
        AddError(Msg::NoRecipient);
    else if (total > options.maxRecipients)
        AddError(Msg::TooManyRecipients);
    EnvelopeChecks();
    CredentialChecks();
}

void clsPostrider::Send()
{
    if (d->session->busy()) {
        Q_EMIT Status(QStringLiteral("Send refused: a send or connection is already under way"));
        return;
    }
    d->SendChecks();
    if (!d->ErrorList.isEmpty()) {
        d->ReportPending();
        return;
    }
    const MessageJob job = d->CurrentMessage(true);
    d->session->send(d->CurrentSettings(), job);
    // SendSuccesful comes from inside the loop, as the send ends: a Send() nested in one of its
    // slots may still be running then.
    d->sending = true;
    d->RunClassic();
}

PostriderReply *clsPostrider::SendAsync()
{
    auto *reply = new PostriderReply;
    d->SendChecks();
    if (!d->ErrorList.isEmpty()) {
        Outcome o;
        o.failure = Failure::InvalidInput;
        o.messages = d->ErrorList;
        d->ErrorList.clear();
        PostriderReplyPrivate::get(reply)->finishLater(o);
        return reply;
    }
    SessionSettings settings = d->CurrentSettings();
    settings.request = true;
    d->StartRequest(reply, settings, d->CurrentMessage(false));
    return reply;
}

void clsPostriderPrivate::StartRequest(PostriderReply *reply, const SessionSettings &settings, const MessageJob &job)
{
    auto *s = new SmtpSession;
    s->setNameServices(services);
    requests.append({reply, s});
    QObject::connect(s, &SmtpSession::status, reply, &PostriderReply::status);
    QObject::connect(s, &SmtpSession::transferred, reply, &PostriderReply::progress);
    QObject::connect(s, &SmtpSession::finished, reply, [this, s, reply](const Outcome &outcome) {
        EndRequest(s);
        PostriderReplyPrivate::get(reply)->finishNow(outcome);
    });
    PostriderReplyPrivate::get(reply)->abortRequest = [this, s] { return EndRequest(s); };
    s->send(settings, job);
}

// Forgets the request and lets its session go (a QUIT nobody waits for, or a hang-up); gives
// what the request ends in when it is stopped now.
Outcome clsPostriderPrivate::EndRequest(SmtpSession *s)
{
    Outcome o = StoppedOutcome(*s);
    for (qsizetype i = 0; i < requests.size(); ++i) {
        if (requests.at(i).session != s)
            continue;
        if (requests.at(i).reply)
            PostriderReplyPrivate::get(requests.at(i).reply)->abortRequest = nullptr;
        requests.removeAt(i);
        s->abandon();
        break;
    }
    return o;
}

Outcome clsPostriderPrivate::StoppedOutcome(const SmtpSession &s)
{
    if (s.delivered())
        return s.outcome();
    Outcome o;
    o.failure = Failure::Aborted;
    o.messages = {MessageText(Msg::Cancelled)};
    return o;
}

void clsPostriderPrivate::AbortRequests()
{
    const QList<Request> running = std::exchange(requests, {});
    for (const Request &r : running) {
        const Outcome o = StoppedOutcome(*r.session);
        r.session->abandon();
        if (!r.reply)
            continue;
        PostriderReplyPrivate *rd = PostriderReplyPrivate::get(r.reply);
        rd->abortRequest = nullptr;
        rd->finishLater(o);
    }
}

QStringList clsPostriderPrivate::EnvelopeRecipients() const
{
    QStringList all = message.to + message.cc;
    for (const QString &bcc : BccRecipientList)
        all.append(TrimBlanks(bcc));
    return all;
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
    if (!IsSafeEnvelopeAddress(message.from))
        AddError(Msg::Sender);
    if (anyUnsafe(message.to, false))
        AddError(Msg::Recipient);
    if (anyUnsafe(message.cc, false))
        AddError(Msg::Cc);
    if (anyUnsafe(BccRecipientList, true))
        AddError(Msg::Bcc);
}

// Credentials go out inside command lines (POP3) or around NUL separators (SASL PLAIN): one
// holding CR, LF or NUL is refused for every operation that could send it.
void clsPostriderPrivate::CredentialChecks()
{
    if (!connection.useAuthentication && !connection.usePopAuthentication)
        return;
    if (HasLineBreakOrNul(connection.username))
        AddError(Msg::BadUsername);
    if (HasLineBreakOrNul(connection.password))
        AddError(Msg::BadPassword);
    if (HasLineBreakOrNul(connection.accessToken))
        AddError(Msg::BadAccessToken);
}
