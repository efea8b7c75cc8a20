#pragma once
// The reply's private side: its results, and the way back to the request that runs it.

#include "component/PostriderReply.h"
#include "smtp/request.h"

#include <functional>

class PostriderReplyPrivate {
public:
    explicit PostriderReplyPrivate(PostriderReply *reply) : q(reply) {}

    static PostriderReplyPrivate *get(PostriderReply *r) { return r->d.get(); }

    // Takes the outcome and emits finished() on the next turn of the event loop.
    void finishLater(const larkpost::Outcome &outcome);
    // Takes the outcome and emits finished() now (from the session's own handler).
    void finishNow(const larkpost::Outcome &outcome);

    PostriderReply *q;
    bool finished = false;        // finished() emitted
    bool ended = false;           // the outcome is in; finished() is on its way
    PostriderReply::Error error = PostriderReply::NoError;
    QString errorString;
    int smtpCode = 0;
    QString enhancedCode;
    QString serverReply;
    QList<PostriderReply::RecipientResult> recipients;
    // Stops the running request; empty once it ended or its component is gone. It gives the
    // outcome when the message was delivered already (a delivered message is never reported
    // as not sent), else an Aborted one.
    std::function<larkpost::Outcome()> abortRequest;

private:
    void take(const larkpost::Outcome &outcome);
};
