#include "resolver/lookupjobs.h"

#include <QPromise>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace larkpost {

QFuture<MxAnswer> MXQueryAsync(std::shared_ptr<NameServices> services, const QString &domain)
{
    auto promise = std::make_shared<QPromise<MxAnswer>>();
    QFuture<MxAnswer> future = promise->future();
    promise->start();
    std::thread([services = std::move(services), domain, promise] {
        MxAnswer answer;
        answer.host = services->MXQuery(domain, &answer.error);
        promise->addResult(answer);
        promise->finish();
    }).detach();
    return future;
}

QString HostAddressWithin(std::shared_ptr<NameServices> services, QString &name, int timeoutMs, bool *timedOut)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        QString name, address;
    };
    auto shared = std::make_shared<Shared>();
    shared->name = name;
    std::thread([services = std::move(services), shared] {
        QString n = shared->name;
        const QString address = services->HostAddress(n);
        const std::lock_guard<std::mutex> lock(shared->mutex);
        shared->name = n;
        shared->address = address;
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mutex);
    const bool finished = shared->done.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                                [&] { return shared->finished; });
    if (timedOut)
        *timedOut = !finished;
    if (!finished)
        return QString();
    name = shared->name;
    return shared->address;
}

} // namespace larkpost
