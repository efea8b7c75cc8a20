/*
 * Carries the result of one SendAsync send. The private part records the Outcome once, through
 * take(), and finished() then follows either queued (finishLater) or at once (finishNow). ended
 * marks the outcome as taken and finished marks the signal as delivered; the getters report
 * results only after finished, except recipientResults.
 */
#include "component/postriderreply_p.h"

#include "text/messages.h"

#include <QMetaObject>

using namespace larkpost;

PostriderReply::PostriderReply(QObject *parent) : QObject(parent), d(std::make_unique<PostriderReplyPrivate>(this)) {}

PostriderReply::~PostriderReply()
{
    // Destroying a reply with a pending stop request runs it; exchange clears it first so it
    // cannot run twice.
    if (auto stop = std::exchange(d->abortRequest, nullptr))
        stop();
}

bool PostriderReply::isFinished() const { return d->finished; }
PostriderReply::Error PostriderReply::error() const { return d->finished ? d->error : NoError; }
QString PostriderReply::errorString() const { return d->finished ? d->errorString : QString(); }
int PostriderReply::smtpCode() const { return d->finished ? d->smtpCode : 0; }
QString PostriderReply::enhancedCode() const { return d->finished ? d->enhancedCode : QString(); }
QString PostriderReply::serverReply() const { return d->finished ? d->serverReply : QString(); }
QList<PostriderReply::RecipientResult> PostriderReply::recipientResults() const { return d->recipients; }

void PostriderReply::abort()
{
    // Once an outcome has been taken, abort does nothing.
    if (d->ended)
        return;
    Outcome o;
    o.failure = Failure::Aborted;
    o.messages = {MessageText(Msg::Cancelled)};
    // A pending stop request's returned Outcome replaces the default Aborted one.
    if (auto stop = std::exchange(d->abortRequest, nullptr))
        o = stop();
    d->finishLater(o);
}

void PostriderReplyPrivate::take(const Outcome &outcome)
{
    // Marks the outcome as taken and drops the stop request, so a later abort or finish call does
    // nothing.
    ended = true;
    abortRequest = nullptr;
    error = PostriderReply::Error(int(outcome.failure));
    QStringList texts;
    for (const QString &m : outcome.messages)
        texts.append(m.trimmed());
    errorString = texts.join(QLatin1Char('\n'));
    // Codes of zero or below are reported as 0.
    smtpCode = outcome.reply.code > 0 ? outcome.reply.code : 0;
    enhancedCode = EnhancedStatusCode(outcome.reply);
    serverReply = QString::fromLatin1(outcome.reply.raw).trimmed();
    recipients.clear();
    for (const RecipientOutcome &r : outcome.recipients)
        recipients.append({r.address, r.accepted, r.code > 0 ? r.code : 0, r.reply});
}

void PostriderReplyPrivate::finishLater(const Outcome &outcome)
{
    if (ended)
        return;
    take(outcome);
    // Queued so that finished() comes after the current call returns. finished is set only there,
    // so the getters report nothing until the signal.
    QMetaObject::invokeMethod(
        q,
        [q = q] {
            q->d->finished = true;
            Q_EMIT q->finished();
        },
        Qt::QueuedConnection);
}

void PostriderReplyPrivate::finishNow(const Outcome &outcome)
{
    if (ended)
        return;
    take(outcome);
    finished = true;
    Q_EMIT q->finished();
}
