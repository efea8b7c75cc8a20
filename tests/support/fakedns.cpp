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

int boundSocket(const QString &address, quint16 port, int *error)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    const sockaddr_in sa = socketAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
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
    qsizetype pos = dns::HeaderSize;
    QString name;
    if (!dns::ReadDnsName(query, pos, name).ok || query.size() < pos + 4)
        return QByteArray();
    return query.mid(dns::HeaderSize, pos + 4 - dns::HeaderSize);
}

QByteArray responseHeader(quint16 id, quint16 flags, quint16 answers)
{
    return u16(id) + u16(flags) + u16(1) + u16(answers) + u16(0) + u16(0);
}

} // namespace

int BindLoopbackDnsSocket(DnsEndpoint &endpoint, QString *why)
{
    int error = 0;
    for (int i = 1; i <= kAddressesTried; ++i) {
        const QString address = QStringLiteral("127.0.53.%1").arg(i);
        const int fd = boundSocket(address, 53, &error);
        if (fd >= 0) {
            endpoint = {address, 53};
            return fd;
        }
        if (error != EADDRINUSE)
            break;
    }
    // Port 53 is privileged: point the client at an ephemeral one instead.
    const QString address = QStringLiteral("127.0.53.1");
    const int fd = boundSocket(address, 0, &error);
    if (fd < 0) {
        if (why)
            *why = QStringLiteral("cannot bind a UDP socket on %1: %2").arg(address, QString::fromLocal8Bit(strerror(error)));
        return -1;
    }
    endpoint = {address, localPort(fd)};
    return fd;
}

bool PickLoopbackDnsEndpoint(DnsEndpoint &endpoint, QString *why)
{
    const int fd = BindLoopbackDnsSocket(endpoint, why);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool WaitForDnsServer(const DnsEndpoint &endpoint, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in to = socketAddress(endpoint.address, endpoint.port);
    const QByteArray probe = dns::BuildMXQuery(0x5EED, "probe.invalid");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        ::sendto(fd, probe.constData(), static_cast<size_t>(probe.size()), 0,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[512];
            answered = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
        }
    }
    ::close(fd);
    return answered;
}

FakeDns::FakeDns(Script script) : m_script(std::move(script)) {}

FakeDns::~FakeDns()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_otherFd >= 0)
        ::close(m_otherFd);
}

bool FakeDns::start(QString *why)
{
    m_fd = BindLoopbackDnsSocket(m_endpoint, why);
    if (m_fd < 0)
        return false;
    int error = 0;
    m_otherFd = boundSocket(m_endpoint.address, 0, &error);
    if (m_otherFd < 0) {
        if (why)
            *why = QStringLiteral("cannot bind a second UDP socket: %1").arg(QString::fromLocal8Bit(strerror(error)));
        return false;
    }
    m_thread = std::thread([this] { serve(); });
    return true;
}

QList<QByteArray> FakeDns::queries() const
{
    QMutexLocker lock(&m_mutex);
    return m_queries;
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
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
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
        for (const Datagram &d : m_script(query)) {
            const int fd = d.from == From::Server ? m_fd : m_otherFd;
            ::sendto(fd, d.bytes.constData(), static_cast<size_t>(d.bytes.size()), 0,
                     reinterpret_cast<const sockaddr *>(&from), fromLength);
        }
    }
}

quint16 QueryId(const QByteArray &query)
{
    if (query.size() < 2)
        return 0;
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
    const quint16 replyId = id < 0 ? QueryId(query) : static_cast<quint16>(id);
    QByteArray out = responseHeader(replyId, 0x8180, static_cast<quint16>(answers.size()))
        + questionOf(query);
    for (const MxAnswer &a : answers) {
        const QByteArray rdata = u16(a.preference) + dns::EncodeDnsName(a.exchange) + '\0';
        out += u16(0xC00C)                                    // owner: the question name
            + u16(dns::TypeMX) + u16(dns::ClassIN) + u16(0) + u16(300) // TTL 300
            + u16(static_cast<quint16>(rdata.size())) + rdata;
    }
    return out;
}

QByteArray EmptyReply(const QByteArray &query)
{
    return responseHeader(QueryId(query), 0x8183, 0) + questionOf(query);
}

} // namespace larkpost::test
