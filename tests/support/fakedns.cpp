/*
 * Implements the scripted loopback DNS server declared in fakedns.h and the helpers tests use to
 * build replies. start() binds UDP and TCP on one loopback port, trying port 53 first and then an
 * ephemeral port, plus a second UDP socket on another port. It then runs serve() on its own
 * thread. serve() records each UDP query under the mutex, sends whatever the script returns, and
 * hands each waiting TCP connection to serveStream(), which handles it to the end before UDP is
 * read again. The destructor raises m_stop, which the serving loops check, joins the thread and
 * only then closes the sockets.
 */
#include "support/fakedns.h"

#include "resolver/dnsmessage.h"

#include <QMutexLocker>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace larkpost::test {

namespace {

constexpr int kAddressesTried = 32;

// Network byte order, high byte first: 0x1234 gives the bytes 0x12 then 0x34.
QByteArray u16(quint16 v)
{
    const char bytes[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    return QByteArray(bytes, 2);
}

sockaddr_in socketAddress(const QString &address, quint16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr);
    return sa;
}

// Gives the descriptor, or -1 with errno in *error; a socket whose bind fails is closed before
// returning, so a failure leaves nothing open.
int boundSocket(int type, const QString &address, quint16 port, int *error)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (type == SOCK_STREAM) {
        // A port left in TIME_WAIT by the test before must not block the next one.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    const sockaddr_in sa = socketAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

// UDP and TCP on one address and port (0: any port, the same for both).
bool boundPair(const QString &address, quint16 port, int &udpFd, int &tcpFd, int *error)
{
    // With port 0 the kernel picks the UDP port; getsockname reads it back and TCP binds that same
    // number. When TCP fails, the UDP socket is closed and udpFd reset, so the caller never holds
    // half a pair.
    udpFd = boundSocket(SOCK_DGRAM, address, port, error);
    if (udpFd < 0)
        return false;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(udpFd, reinterpret_cast<sockaddr *>(&sa), &len);
    tcpFd = boundSocket(SOCK_STREAM, address, ntohs(sa.sin_port), error);
    if (tcpFd >= 0)
        return true;
    ::close(udpFd);
    udpFd = -1;
    return false;
}

quint16 localPort(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

// The question section of a query: everything after the header up to QTYPE and QCLASS.
QByteArray questionOf(const QByteArray &query)
{
    // ReadDnsName moves pos past the name, and the four bytes after it are QTYPE and QCLASS. A
    // 12-byte header followed by a 5-byte name gives pos 17 and a slice of 9 bytes from offset 12.
    // An unreadable name or a query too short for those four bytes gives an empty question.
    qsizetype pos = dns::HeaderSize;
    QString name;
    if (!dns::ReadDnsName(query, pos, name).ok || query.size() < pos + 4)
        return QByteArray();
    return query.mid(dns::HeaderSize, pos + 4 - dns::HeaderSize);
}

QByteArray responseHeader(quint16 id, quint16 flags, quint16 answers)
{
    // Twelve header bytes: id, flags, one question, the answer count, and zero authority and
    // additional records.
    return u16(id) + u16(flags) + u16(1) + u16(answers) + u16(0) + u16(0);
}

} // namespace

bool BindLoopbackDnsSockets(DnsEndpoint &endpoint, int &udpFd, int &tcpFd, QString *why)
{
    int error = 0;
    // Moves to the next address only when the failure is EADDRINUSE, as when another server holds
    // that address. Any other error, such as a refused privileged port, goes straight to the
    // ephemeral fallback.
    for (int i = 1; i <= kAddressesTried; ++i) {
        const QString address = QStringLiteral("127.0.53.%1").arg(i);
        if (boundPair(address, 53, udpFd, tcpFd, &error)) {
            endpoint = {address, 53};
            return true;
        }
        if (error != EADDRINUSE)
            break;
    }
    // Port 53 is privileged: point the client at an ephemeral one instead. The TCP side of
    // a free UDP port may be taken, so a few are tried.
    const QString address = QStringLiteral("127.0.53.1");
    // Each attempt gets a fresh kernel-chosen UDP port; error keeps the last failure for the
    // message in why.
    for (int attempt = 0; attempt < kAddressesTried; ++attempt) {
        if (boundPair(address, 0, udpFd, tcpFd, &error)) {
            endpoint = {address, localPort(udpFd)};
            return true;
        }
    }
    if (why)
        *why = QStringLiteral("cannot bind UDP and TCP sockets on %1: %2").arg(address, QString::fromLocal8Bit(strerror(error)));
    return false;
}

bool PickLoopbackDnsEndpoint(DnsEndpoint &endpoint, QString *why)
{
    int udpFd = -1, tcpFd = -1;
    // Both sockets are closed again, so the endpoint was free a moment ago but is not held for the
    // caller.
    if (!BindLoopbackDnsSockets(endpoint, udpFd, tcpFd, why))
        return false;
    ::close(udpFd);
    ::close(tcpFd);
    return true;
}

bool WaitForDnsServer(const DnsEndpoint &endpoint, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in to = socketAddress(endpoint.address, endpoint.port);
    // Any reply counts as a live server; its contents are never checked.
    const QByteArray probe = dns::BuildMXQuery(0x5EED, "probe.invalid");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        ::sendto(fd, probe.constData(), static_cast<size_t>(probe.size()), 0,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        // Waits at most 100 ms before sending the probe again, so a server that starts late is
        // still asked before the deadline.
        if (::poll(&p, 1, 100) > 0) {
            char buf[512];
            answered = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
        }
    }
    ::close(fd);
    return answered;
}

QByteArray AskOnce(const DnsEndpoint &endpoint, const QByteArray &query, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QByteArray();
    const sockaddr_in to = socketAddress(endpoint.address, endpoint.port);
    ::sendto(fd, query.constData(), static_cast<size_t>(query.size()), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    QByteArray reply;
    pollfd p{fd, POLLIN, 0};
    // One wait only: no reply, a failed socket or a timeout all give an empty result, and a reply
    // over 2048 bytes is cut short.
    if (::poll(&p, 1, timeoutMs) > 0) {
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            reply = QByteArray(buf, n);
    }
    ::close(fd);
    return reply;
}

FakeDns::FakeDns(Script script, StreamScript stream) : m_script(std::move(script)), m_stream(std::move(stream)) {}

FakeDns::~FakeDns()
{
    // The serving loops check m_stop between polls, so join returns once the loop in progress sees
    // it; the sockets are closed only after that, while no thread uses them.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_tcpFd >= 0)
        ::close(m_tcpFd);
    if (m_otherFd >= 0)
        ::close(m_otherFd);
}

bool FakeDns::start(QString *why)
{
    if (!BindLoopbackDnsSockets(m_endpoint, m_fd, m_tcpFd, why))
        return false;
    // Without a stream script the TCP socket stays bound but never listens: the port stays taken
    // and connections to it are refused.
    if (m_stream && ::listen(m_tcpFd, 4) != 0) {
        if (why)
            *why = QStringLiteral("cannot listen on TCP: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    int error = 0;
    // Datagrams marked From::OtherPort leave from this socket, so they come from the server's
    // address but not its port.
    m_otherFd = boundSocket(SOCK_DGRAM, m_endpoint.address, 0, &error);
    if (m_otherFd < 0) {
        if (why)
            *why = QStringLiteral("cannot bind a second UDP socket: %1").arg(QString::fromLocal8Bit(strerror(error)));
        return false;
    }
    // Started only after every socket exists; on an earlier failure the sockets already bound stay
    // in the members for the destructor to close.
    m_thread = std::thread([this] { serve(); });
    return true;
}

QList<QByteArray> FakeDns::queries() const
{
    QMutexLocker lock(&m_mutex);
    return m_queries;
}

QList<QByteArray> FakeDns::streamQueries() const
{
    QMutexLocker lock(&m_mutex);
    return m_streamQueries;
}

QStringList FakeDns::askedNames() const
{
    QStringList names;
    for (const QByteArray &q : queries())
        names << QueryName(q);
    return names;
}

void FakeDns::serve()
{
    char buf[2048];
    while (!m_stop) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_tcpFd, POLLIN, 0}};
        // With one descriptor polled, p[1].revents keeps its initial 0, so the TCP branch below
        // never runs.
        if (::poll(p, m_stream ? 2 : 1, 50) <= 0)
            continue;
        if (p[1].revents & POLLIN)
            serveStream();
        if (!(p[0].revents & POLLIN))
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n <= 0)
            continue;
        const QByteArray query(buf, static_cast<qsizetype>(n));
        {
            QMutexLocker lock(&m_mutex);
            m_queries.append(query);
        }
        // Appended once per query, like m_queries, so index i of both lists is the same query.
        m_senders.append(from);
        for (const Datagram &d : m_script(query)) {
            const int fd = d.from == From::Server ? m_fd : m_otherFd;
            // An index outside the list, or -1, means the sender of this query; 0 sends to the
            // first query's sender, even while a later query is being answered.
            const sockaddr_in &to = d.to >= 0 && d.to < m_senders.size() ? m_senders.at(d.to) : from;
            ::sendto(fd, d.bytes.constData(), static_cast<size_t>(d.bytes.size()), 0,
                     reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
    }
}

bool FakeDns::waitReadable(int fd, int timeoutMs) const
{
    for (int waited = 0; waited < timeoutMs && !m_stop; waited += 50) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0)
            return true;
    }
    return false;
}

// One connection at a time: read one length-prefixed question, play the script, close.
void FakeDns::serveStream()
{
    const int conn = ::accept4(m_tcpFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0)
        return;
    QByteArray in;
    char buf[512];
    // A question is small; a client that sends more or stalls is cut off.
    while (in.size() < 2 || in.size() < 2 + ((static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]))) {
        if (in.size() > 1024 || !waitReadable(conn, 2000)) {
            ::close(conn);
            return;
        }
        const ssize_t n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            ::close(conn);
            return;
        }
        in.append(buf, n);
    }
    // Bytes past the declared length are ignored.
    const QByteArray query = in.mid(2, (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]));
    {
        QMutexLocker lock(&m_mutex);
        m_streamQueries.append(query);
    }
    const Stream reply = m_stream(query);
    // MSG_NOSIGNAL makes a client that already hung up an error return instead of a SIGPIPE.
    if (reply.byteDelayMs <= 0) {
        ::send(conn, reply.bytes.constData(), static_cast<size_t>(reply.bytes.size()), MSG_NOSIGNAL);
    } else {
        for (qsizetype i = 0; i < reply.bytes.size() && !m_stop; ++i) {
            if (::send(conn, reply.bytes.constData() + i, 1, MSG_NOSIGNAL) != 1)
                break;
            // The client closing shows as readable: stop dribbling then.
            pollfd p{conn, POLLIN, 0};
            // The wait between bytes doubles as the check for a client that closed.
            if (::poll(&p, 1, reply.byteDelayMs) > 0)
                break;
        }
    }
    if (reply.holdOpen) {
        // Silent until the client hangs up (readable with nothing to read) or the test ends.
        while (!m_stop) {
            if (!waitReadable(conn, 50))
                continue;
            // recv of zero or less means the client hung up; any data it sends is discarded and
            // the silence goes on.
            if (::recv(conn, buf, sizeof buf, MSG_DONTWAIT) <= 0)
                break;
        }
    }
    ::close(conn);
}

quint16 QueryId(const QByteArray &query)
{
    if (query.size() < 2)
        return 0;
    // The first two bytes, high byte first; a query shorter than that gives 0.
    return static_cast<quint16>((static_cast<unsigned char>(query[0]) << 8)
                                | static_cast<unsigned char>(query[1]));
}

QString QueryName(const QByteArray &query)
{
    qsizetype pos = dns::HeaderSize;
    QString name;
    if (!dns::ReadDnsName(query, pos, name).ok)
        return QString();
    return name;
}

QByteArray MxReply(const QByteArray &query, const QList<MxAnswer> &answers, int id)
{
    // An explicit id lets a test send a reply whose id does not match the query.
    const quint16 replyId = id < 0 ? QueryId(query) : static_cast<quint16>(id);
    QByteArray out = responseHeader(replyId, 0x8180, static_cast<quint16>(answers.size()))
        + questionOf(query);
    for (const MxAnswer &a : answers) {
        // A non-empty wire goes out exactly as given; otherwise the encoded exchange with a zero
        // byte appended.
        const QByteArray name = a.wire.isEmpty() ? dns::EncodeDnsName(a.exchange) + '\0' : a.wire;
        const QByteArray rdata = u16(a.preference) + name;
        // The two u16 values 0 and 300 form the 32-bit TTL, and the rdata length counts the 2-byte
        // preference plus the name bytes.
        out += u16(0xC00C)                                    // owner: the question name
            + u16(dns::TypeMX) + u16(dns::ClassIN) + u16(0) + u16(300) // TTL 300
            + u16(static_cast<quint16>(rdata.size())) + rdata;
    }
    return out;
}

QByteArray EmptyReply(const QByteArray &query)
{
    return responseHeader(QueryId(query), 0x8180, 0) + questionOf(query);
}

QByteArray WithFlags(QByteArray reply, quint16 flags)
{
    // A reply shorter than four bytes has no flags to replace and comes back unchanged.
    if (reply.size() >= 4)
        reply.replace(2, 2, u16(flags));
    return reply;
}

QByteArray Framed(const QByteArray &message)
{
    // A 29-byte message is preceded by the bytes 0x00 0x1D.
    return u16(static_cast<quint16>(message.size())) + message;
}

} // namespace larkpost::test
