/*
 * Runs two blocking NameServices lookups on detached std::threads so a caller is never held past
 * its own limit. MXQueryAsync hands its answer back through a shared QPromise. HostAddressWithin
 * shares a HostJob, guarded by its mutex, and waits on its condition variable. Each worker keeps
 * its own shared_ptr copies, so a caller that stops waiting still leaves the worker live state to
 * write into.
 */
#include "resolver/lookupjobs.h"

#include <QPromise>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace larkpost {

namespace {

const QString kNoThread = QStringLiteral("MX Query could not start: no thread available");

// What a host lookup and its caller share; the last of the two to let go frees it.
struct HostJob {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    QString name;
    QString address;
};

} // namespace

QFuture<MxAnswer> MXQueryAsync(std::shared_ptr<NameServices> services, const QString &domain)
{
    auto promise = std::make_shared<QPromise<MxAnswer>>();
    QFuture<MxAnswer> future = promise->future();
    // The promise is started before any thread exists, so either the worker or the failure branch
    // below can add a result and finish it.
    promise->start();
    try {
        std::thread([services = std::move(services), promise, domain] {
            MxAnswer answer;
            answer.host = services->MXQuery(domain, &answer.error);
            promise->addResult(std::move(answer));
            promise->finish();
        }).detach();
    } catch (const std::system_error &) {
        // std::thread throws system_error when no thread can be made; the future still finishes,
        // with an empty host and kNoThread.
        promise->addResult(MxAnswer{QString(), kNoThread});
        promise->finish();
    }
    return future;
}

QString HostAddressWithin(std::shared_ptr<NameServices> services, QString &name, int timeoutMs, bool *timedOut)
{
    if (timedOut)
        *timedOut = false;
    auto job = std::make_shared<HostJob>();
    job->name = name;
    try {
        std::thread([services = std::move(services), job] {
            // The worker works on its own copy; the trimmed name reaches the caller only through
            // job->name, which the caller reads after seeing done.
            QString lookedUp = job->name;
            const QString address = services->HostAddress(lookedUp);
            {
                const std::lock_guard<std::mutex> lock(job->mutex);
                job->name = lookedUp;
                job->address = address;
                job->done = true;
            }
            job->finished.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        return QString();
    }

    std::unique_lock<std::mutex> lock(job->mutex);
    // The predicate covers spurious wakeups and a notify that came before the wait began. False
    // means timeoutMs passed without done being set.
    if (!job->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return job->done; })) {
        if (timedOut)
            *timedOut = true;
        return QString();
    }
    name = job->name;
    return job->address;
}

} // namespace larkpost
