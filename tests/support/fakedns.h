#pragma once
// A scripted DNS server on a loopback address for the MX client tests, over UDP and TCP on
// the same port. The client blocks its caller while it waits, so the server answers from a
// thread of its own.

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <thread>

namespace larkpost::test {

// Where a test DNS server listens: port 53 of an address in 127.0.53.0/24 when this process
// may bind it (root, as in CI), else an ephemeral port that the client is pointed at. The
// same port number is held for UDP and TCP.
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
        int to = -1; // the index of the query whose sender gets it; -1: the query just received
    };
    // Turns one received query into the datagrams sent back, in order.
    using Script = std::function<QList<Datagram>(const QByteArray &query)>;

    // What the TCP side writes for one question: bytes as they go on the wire (the length
    // prefix included, so a test can make it lie), then the connection is closed.
    struct Stream {
        QByteArray bytes;
        int byteDelayMs = 0;   // > 0: one byte at a time, this far apart (a slow peer)
        bool holdOpen = false; // after the bytes, keep the connection silent until the client leaves
    };
    using StreamScript = std::function<Stream(const QByteArray &query)>;

    // Without a stream script the TCP port is held but not listened on: connections are refused.
    explicit FakeDns(Script script, StreamScript stream = {});
    ~FakeDns();
    FakeDns(const FakeDns &) = delete;
    FakeDns &operator=(const FakeDns &) = delete;

    // Binds and starts answering; false with the reason when no socket could be bound.
    bool start(QString *why);
    DnsEndpoint endpoint() const { return m_endpoint; }
    // The question name of every query received so far, in order.
    QStringList askedNames() const;
    QList<QByteArray> queries() const;
    // Every query received over TCP, without its length prefix.
    QList<QByteArray> streamQueries() const;

private:
    void serve();
    void serveStream();
    bool waitReadable(int fd, int timeoutMs) const;

    Script m_script;
    StreamScript m_stream;
    DnsEndpoint m_endpoint;
    int m_fd = -1;
    int m_tcpFd = -1;
    int m_otherFd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable QMutex m_mutex;
    QList<QByteArray> m_queries;
    QList<QByteArray> m_streamQueries;
    QList<sockaddr_in> m_senders; // by query index; only the serving thread touches it
};

// Binds port 53 (or an ephemeral port where 53 is not allowed) for UDP and TCP on the first
// address of 127.0.53.0/24 where both are free; the two sockets, or false with why.
bool BindLoopbackDnsSockets(DnsEndpoint &endpoint, int &udpFd, int &tcpFd, QString *why);
// A free endpoint for an outside server to take (probed, then released).
bool PickLoopbackDnsEndpoint(DnsEndpoint &endpoint, QString *why);
// Asks endpoint until any reply arrives or timeoutMs passes: whether a server is answering.
bool WaitForDnsServer(const DnsEndpoint &endpoint, int timeoutMs);
// Sends query to endpoint over UDP once and returns the first reply ("" after timeoutMs).
QByteArray AskOnce(const DnsEndpoint &endpoint, const QByteArray &query, int timeoutMs);

struct MxAnswer {
    quint16 preference;
    QByteArray exchange; // dotted
    QByteArray wire = {}; // when not empty: the exchange exactly as it goes on the wire
};
quint16 QueryId(const QByteArray &query);
// The dotted question name of a query ("" when it has none).
QString QueryName(const QByteArray &query);
// A response carrying the query's question and the given MX answers. id defaults to the
// query's own.
QByteArray MxReply(const QByteArray &query, const QList<MxAnswer> &answers, int id = -1);
// A response with no answer and no error, as a server gives for a name without MX records.
QByteArray EmptyReply(const QByteArray &query);
// reply with its flags (bytes 2 and 3) replaced.
QByteArray WithFlags(QByteArray reply, quint16 flags);
// A message behind its two-byte length, as it goes over TCP.
QByteArray Framed(const QByteArray &message);

} // namespace larkpost::test
