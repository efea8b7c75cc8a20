#pragma once
// Name services whose host lookup and MX query wait at a gate the test opens, to show that a
// caller gives up on a lookup (or leaves it running) without waiting for it.

#include "resolver/lookupjobs.h"
#include "resolver/nameservices.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace larkpost::test {

// Shared by a test and its BlockingServices, so the test can watch the services go away on
// the worker's thread.
class LookupGate {
public:
    // A lookup left waiting opens the gate itself after this long, so a caller that waits
    // for it fails its test instead of hanging.
    static constexpr int kSafetyMs = 30000;

    void open() { set(m_opened); }
    bool waitEntered(int timeoutMs = kSafetyMs) { return waitFor(m_entered, timeoutMs); }
    bool waitGone(int timeoutMs = kSafetyMs) { return waitFor(m_gone, timeoutMs); }
    // Whether a lookup returned to its caller already.
    bool finished()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_finished;
    }

    // The services' side.
    void pass()
    {
        set(m_entered);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(kSafetyMs), [this] { return m_opened; });
        m_finished = true;
    }
    void gone() { set(m_gone); }

private:
    void set(bool &flag)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            flag = true;
        }
        m_changed.notify_all();
    }
    bool waitFor(bool &flag, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&flag] { return flag; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_opened = false;
    bool m_finished = false;
    bool m_gone = false;
};

class BlockingServices : public larkpost::NameServices {
public:
    BlockingServices(std::shared_ptr<LookupGate> gate, QString address, MxAnswer mx = {})
        : m_gate(std::move(gate)), m_address(std::move(address)), m_mx(std::move(mx))
    {
    }
    ~BlockingServices() override { m_gate->gone(); }

    QString HostAddress(QString &name) override
    {
        m_gate->pass();
        name = name.trimmed();
        return m_address;
    }
    QString MXQuery(const QString &, QString *error) override
    {
        m_gate->pass();
        if (error)
            *error = m_mx.error;
        return m_mx.host;
    }

private:
    std::shared_ptr<LookupGate> m_gate;
    QString m_address;
    MxAnswer m_mx;
};

} // namespace larkpost::test
