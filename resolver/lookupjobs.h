#pragma once
// Name lookups that do not hold their caller: each runs on a detached thread of its own that
// shares only reference-counted state with the caller, so the caller may give up on it.
// Not a thread pool: a pool would wait at exit for a lookup stuck on a silent DNS server.

#include "resolver/nameservices.h"

#include <QFuture>
#include <QString>

#include <memory>

namespace larkpost {

struct MxAnswer {
    QString host;
    QString error;
};

// Runs services->MXQuery(domain, &error) on a detached worker thread and returns at once. The
// worker holds the shared_ptr, so the caller may drop the future, its watcher and its own
// pointer at any time.
QFuture<MxAnswer> MXQueryAsync(std::shared_ptr<NameServices> services, const QString &domain);

// services->HostAddress(name) that gives up after timeoutMs: returns "" and sets *timedOut;
// the abandoned lookup finishes on its own thread and touches nothing of the caller's.
QString HostAddressWithin(std::shared_ptr<NameServices> services, QString &name, int timeoutMs,
                          bool *timedOut = nullptr);

} // namespace larkpost
