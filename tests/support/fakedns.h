#pragma once
// A scripted DNS server on a loopback address for the MX client tests. The client blocks its
// caller while it waits, so the server answers from a thread of its own.

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <thread>

namespace larkpost::test {

// Where a test DNS server listens: port 53 of an address in 127.0.53.0/24 when this process
// may bind it (root, as in CI), else an ephemeral port that the client is pointed at.
struct DnsEndpoint {
    QString address;
    quint16 port = 0;
};

class FakeDns {
public:
    enum class From { Server, OtherPort };
    struct Datagram {
        QByteArray bytes;
        From from = From::Server;
    };
    // Turns one received query into the datagrams sent back, in order.
    using Script = std::function<QList<Datagram>(const QByteArray &query)>;

    explicit FakeDns(Script script);
    ~FakeDns();
    FakeDns(const FakeDns &) = delete;
    FakeDns &operator=(const FakeDns &) = delete;

    // Binds and starts answering; false with the reason when no socket could be bound.
    bool start(QString *why);
    DnsEndpoint endpoint() const { return m_endpoint; }
    // The question name of every query received so far, in order.
    QStringList askedNames() const;
    QList<QByteArray> queries() const;

private:
    void serve();

    Script m_script;
    DnsEndpoint m_endpoint;
    int m_fd = -1;
    int m_otherFd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable QMutex m_mutex;
    QList<QByteArray> m_queries;
};

// Binds port 53 (or an ephemeral port where 53 is not allowed) on the first free address of
// 127.0.53.0/24 and returns the bound socket, -1 with why on failure.
int BindLoopbackDnsSocket(DnsEndpoint &endpoint, QString *why);
// A free endpoint for an outside server to take (probed, then released).
bool PickLoopbackDnsEndpoint(DnsEndpoint &endpoint, QString *why);
// Asks endpoint until any reply arrives or timeoutMs passes: whether a server is answering.
bool WaitForDnsServer(const DnsEndpoint &endpoint, int timeoutMs);

struct MxAnswer {
    quint16 preference;
    QByteArray exchange;
};
quint16 QueryId(const QByteArray &query);
// The dotted question name of a query ("" when it has none).
QString QueryName(const QByteArray &query);
// A response carrying the query's question and the given MX answers. id defaults to the
// query's own.
QByteArray MxReply(const QByteArray &query, const QList<MxAnswer> &answers, int id = -1);
// A response with no answer (name error), as a server gives for a name without MX records.
QByteArray EmptyReply(const QByteArray &query);

} // namespace larkpost::test
