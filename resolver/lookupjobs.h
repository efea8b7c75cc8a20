#pragma once
// Name lookups that never hold their caller beyond a limit: each runs on a worker thread of
// its own, which keeps what it needs alive by itself.

#include "resolver/nameservices.h"

#include <QFuture>
#include <QString>

#include <memory>

namespace larkpost {

struct MxAnswer {
    QString host;
    QString error;
};

// Returns at once; the future finishes with the answer. The caller may drop the future, its
// watcher and its own pointer at any time.
QFuture<MxAnswer> MXQueryAsync(std::shared_ptr<NameServices> services, const QString &domain);

// services->HostAddress(name) that gives up after timeoutMs: returns "" and sets *timedOut.
QString HostAddressWithin(std::shared_ptr<NameServices> services, QString &name, int timeoutMs,
                          bool *timedOut = nullptr);

} // namespace larkpost
