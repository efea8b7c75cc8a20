/*
 * Host-name and address helpers for IPv4 over the C resolver calls, and a single ICMP echo.
 * IcmpEcho builds its request with echoRequest and checksum and sends it on the socket
 * openIcmpSocket yields. ReceiveUntil then gets a predicate that picks the reply answering that
 * request, and SocketDescriptor closes the socket on every return. Addresses travel as quint32 in
 * network byte order, as IpToLong gives them and as they go into and come out of s_addr.
 */
#include "resolver/hostlookup.h"

#include "resolver/datagram.h"

#include <QRandomGenerator>
#include <QStringList>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace larkpost::resolver {

QString GetIPHost()
{
    char buf[256];
    // The buffer is zeroed and passed to gethostname one byte short, so a name that fills it still
    // ends in a zero.
    std::memset(buf, 0, sizeof buf);
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0')
        return QString();
    return QString::fromLocal8Bit(buf);
}

QString GetIPAddress(QString &sHostName)
{
    // sHostName is in/out: an empty one is replaced by this machine's name, and the trimmed name
    // is left in it.
    if (sHostName.isEmpty())
        sHostName = GetIPHost();
    sHostName = sHostName.trimmed();
    // A NUL character would cut the name short in the C string passed to getaddrinfo.
    if (sHostName.isEmpty() || sHostName.contains(QChar(0)))
        return QString();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(sHostName.toLocal8Bit().constData(), nullptr, &hints, &res) != 0 || !res)
        return QString();
    QString out;
    // Only the first result is used; its address bytes are in network order, so they print as
    // dotted text left to right.
    if (res->ai_family == AF_INET && res->ai_addr) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
        const auto *b = reinterpret_cast<const unsigned char *>(&sin->sin_addr);
        out = QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
    }
    freeaddrinfo(res);
    return out;
}

QString GetHostFromIP(const QString &dottedAddress)
{
    in_addr addr{};
    // inet_pton takes only a full dotted quad, so partial forms such as "10.1" yield "".
    if (inet_pton(AF_INET, dottedAddress.toLatin1().constData(), &addr) != 1)
        return QString();
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name an error, which gives "" rather than the address
    // as text.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return QString();
    return QString::fromLocal8Bit(host).trimmed();
}

quint32 IpToLong(const QString &dottedAddress)
{
    const QStringList parts = dottedAddress.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return 0;
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const qlonglong value = parts[i].trimmed().toLongLong(&ok);
        if (!ok)
            return 0;
        // Only the low byte of each part counts ("256" wraps to 0, "-1" to 255).
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
    }
    quint32 v;
    std::memcpy(&v, bytes, 4);
    return v;
}

namespace {

constexpr quint8 kEchoReply = 0;
constexpr quint8 kEchoRequest = 8;
constexpr std::size_t kIcmpHeaderSize = 8;

// An unprivileged ICMP datagram socket when net.ipv4.ping_group_range admits us, else a raw
// one (needs CAP_NET_RAW); raw tells which.
int openIcmpSocket(bool &raw)
{
    raw = false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0)
        return fd;
    const int rawFd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = rawFd >= 0;
    return rawFd;
}

// RFC 1071 Internet checksum.
quint16 checksum(const QByteArray &bytes)
{
    quint32 sum = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    qsizetype n = bytes.size();
    // Sums 16-bit big-endian words; an odd last byte counts as the high byte of a word padded with
    // zero.
    for (; n > 1; p += 2, n -= 2)
        sum += static_cast<quint32>((p[0] << 8) | p[1]);
    if (n == 1)
        sum += static_cast<quint32>(p[0] << 8);
    // Carries fold back in: 0x1FFFE becomes 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<quint16>(~sum & 0xFFFF);
}

quint16 be16(const unsigned char *p) { return static_cast<quint16>((p[0] << 8) | p[1]); }

QByteArray echoRequest(quint16 id, quint16 sequence, const QByteArray &data)
{
    // The packet starts zero-filled, so the checksum is computed over a zero checksum field, and
    // the code byte stays zero.
    QByteArray packet(kIcmpHeaderSize, '\0');
    packet[0] = static_cast<char>(kEchoRequest);
    packet[4] = static_cast<char>(id >> 8);
    packet[5] = static_cast<char>(id & 0xFF);
    packet[6] = static_cast<char>(sequence >> 8);
    packet[7] = static_cast<char>(sequence & 0xFF);
    packet.append(data);
    const quint16 sum = checksum(packet);
    packet[2] = static_cast<char>(sum >> 8);
    packet[3] = static_cast<char>(sum & 0xFF);
    return packet;
}

} // namespace

EchoReply IcmpEcho(quint32 destination, const QByteArray &data, int timeoutMs)
{
    EchoReply reply;
    bool raw = false;
    const SocketDescriptor socket(openIcmpSocket(raw));
    if (!socket.valid())
        return reply;

    // The kernel puts its own identifier into a datagram socket's echoes and hands that
    // socket only the replies carrying it; a raw socket sees every ICMP message, so there the
    // identifier is ours to choose and check.
    const quint32 random = QRandomGenerator::system()->generate();
    // One random draw gives both values: its high half is the identifier, its low half the
    // sequence.
    const auto id = static_cast<quint16>(random >> 16);
    const auto sequence = static_cast<quint16>(random & 0xFFFF);
    const QByteArray request = echoRequest(id, sequence, data);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    using Clock = std::chrono::steady_clock;
    // Timing starts before the send, so both the round trip and the deadline include it.
    const Clock::time_point start = Clock::now();
    if (::sendto(socket.fd(), request.constData(), static_cast<size_t>(request.size()), 0,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to) <= 0)
        return reply;

    // A negative timeout counts as zero, which ends the wait at once and reports EchoTimedOut.
    const Clock::time_point deadline = start + std::chrono::milliseconds(qMax(timeoutMs, 0));
    unsigned char buffer[2048];
    const bool answered = ReceiveUntil(socket.fd(), deadline, buffer, sizeof buffer,
                                       [&](std::size_t n, const sockaddr_in &from) {
        std::size_t offset = 0;
        if (raw) { // a raw socket hands over the IP header too
            if (n < 20)
                return false;
            // The IP header length is the low nibble of its first byte, in 32-bit words: 0x45
            // gives 20.
            offset = std::size_t(buffer[0] & 0x0F) * 4;
        }
        if (n < offset || n - offset < kIcmpHeaderSize)
            return false;
        const unsigned char *icmp = buffer + offset;
        // Only an echo reply with code 0 and our sequence is taken; on a datagram socket the
        // kernel already filters by identifier.
        if (icmp[0] != kEchoReply || icmp[1] != 0 || be16(icmp + 6) != sequence)
            return false;
        if (raw && be16(icmp + 4) != id)
            return false;

        reply.status = 0;
        // ReceiveUntil zeroes a sender that is not IPv4.
        reply.address = from.sin_addr.s_addr;
        reply.roundTripMs = static_cast<quint32>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        const auto payload = static_cast<qsizetype>(n - offset - kIcmpHeaderSize);
        // The buffer is 2048 bytes, so the payload size fits in quint16.
        reply.dataSize = static_cast<quint16>(payload);
        reply.data = QByteArray(reinterpret_cast<const char *>(icmp + kIcmpHeaderSize), payload);
        return true;
    });
    if (answered)
        return reply;
    reply.status = EchoTimedOut;
    return reply;
}

} // namespace larkpost::resolver
