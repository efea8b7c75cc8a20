#include "resolver/mxquery.h"

#include "resolver/datagram.h"
#include "resolver/dnsmessage.h"
#include "resolver/streamquery.h"

#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

namespace larkpost::modMXQuery {

namespace {

using Clock = std::chrono::steady_clock;

// Without EDNS a server sends at most 512 bytes; this leaves room for any that send more.
constexpr int kReceiveSize = 2048;

const QString kNoServers = QStringLiteral("No DNS entries found, MX Query cannot contine.");
const QString kNoDomain = QStringLiteral("No Valid Domain Specified");
const QString kSendFailed = QStringLiteral("Problem sending MX query");
const QString kReceiveFailed = QStringLiteral("Problem receiving MX query");
const QString kTcpFailed = QStringLiteral("DNS answer too long for UDP, and over TCP: ");

// A server entry as an IPv4 address: dotted text as it stands, else a host name looked up.
bool GetServerAddress(const QString &server, in_addr &address)
{
    const QByteArray text = server.toLatin1();
    if (text.isEmpty())
        return false;
    if (::inet_aton(text.constData(), &address) != 0)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(text.constData(), nullptr, &hints, &found) != 0 || !found)
        return false;
    bool ok = false;
    if (found->ai_family == AF_INET && found->ai_addr) {
        address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
        ok = true;
    }
    ::freeaddrinfo(found);
    return ok;
}

quint16 idOf(const char *datagram)
{
    return static_cast<quint16>((static_cast<unsigned char>(datagram[0]) << 8)
                                | static_cast<unsigned char>(datagram[1]));
}

// Sends the question and waits for its answer. Only a datagram from the server's address
// and port that carries the question's ID counts: anything else could be a forged mail
// exchanger, so it is dropped and the wait goes on until the deadline. Returns false with
// error empty when the lookup gives up silently.
bool AskOverUdp(const sockaddr_in &to, const QByteArray &query, quint16 id, Clock::time_point deadline,
                QByteArray &reply, QString &error)
{
    const resolver::SocketDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        return false;

    const ssize_t sent = ::sendto(socket.fd(), query.constData(), static_cast<size_t>(query.size()),
                                  0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent <= 0) {
        error = kSendFailed;
        return false;
    }

    unsigned char buffer[kReceiveSize];
    const bool answered = resolver::ReceiveUntil(socket.fd(), deadline, buffer, sizeof buffer,
                                                 [&](std::size_t n, const sockaddr_in &from) {
        const auto *bytes = reinterpret_cast<const char *>(buffer);
        const bool fromServer = from.sin_family == AF_INET && from.sin_addr.s_addr == to.sin_addr.s_addr
            && from.sin_port == to.sin_port;
        if (!fromServer || n < 2 || idOf(bytes) != id)
            return false;
        reply = QByteArray(bytes, static_cast<qsizetype>(n));
        return true;
    });
    if (answered)
        return true;
    error = kReceiveFailed;
    return false;
}

// One question for name, judged in full. An answer that did not fit a datagram is asked
// again over TCP within the same time; its truncated first part is never used, since it
// holds only some of the exchangers (or none, which would send the lookup to the parent
// domain). ok false with error empty: the lookup gives up silently.
dns::MXReply AskServer(const sockaddr_in &server, const QByteArray &name, int waitMs, QString &error)
{
    dns::MXReply failed;
    failed.status = dns::ReadStatus::failure(QString());

    const auto id = static_cast<quint16>(QRandomGenerator::system()->generate());
    const QByteArray query = dns::BuildMXQuery(id, name);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);

    QByteArray reply;
    if (!AskOverUdp(server, query, id, deadline, reply, error))
        return failed;
    dns::MXReply judged = dns::ReadMXReply(reply, id, name);
    if (!judged.truncated)
        return judged;

    QString why;
    if (!resolver::AskOverTcp(server, query, deadline, reply, why)) {
        error = kTcpFailed + why;
        return failed;
    }
    judged = dns::ReadMXReply(reply, id, name);
    if (judged.truncated) {
        // A stream has room for any answer, so a cut one there is no answer at all.
        judged = failed;
        error = kTcpFailed + QStringLiteral("answer marked truncated");
    }
    return judged;
}

} // namespace

MXLookup LookupMX(const QString &domain, const QueryOptions &options)
{
    MXLookup result;
    result.dns = GetDnsInfo(options);
    const DnsInfo &info = result.dns;
    if (info.DnsServers.isEmpty() && options.server.isEmpty()) {
        result.error = kNoServers;
        return result;
    }

    sockaddr_in server{};
    bool haveServer = false;
    QString name = domain.isEmpty() ? info.DefaultDomain : domain;
    // Each turn asks a strictly shorter name, so the chain ends.
    for (;;) {
        if (name.size() < 5) {
            result.error = kNoDomain;
            return result;
        }
        result.domain = name;

        // A label over 63 bytes or an empty one would put a different question on the wire.
        const QByteArray wireName = name.toLatin1();
        if (!dns::IsEncodableDnsName(wireName)) {
            result.error = kNoDomain;
            return result;
        }

        if (!haveServer) {
            // Only the first server is asked, as the machine's resolver would first.
            server.sin_family = AF_INET;
            server.sin_port = htons(options.port);
            if (!GetServerAddress(options.server.isEmpty() ? info.DnsServers.first() : options.server,
                                  server.sin_addr))
                return result;
            haveServer = true;
        }

        QString error;
        const dns::MXReply reply = AskServer(server, wireName, options.waitMs, error);
        if (!reply.status.ok) {
            result.error = error.isEmpty() ? reply.status.error : error;
            return result;
        }
        if (reply.answerCount != 0) {
            result.host = reply.host;
            return result;
        }

        // No answer: a name below the local base domain is tried one parent at a time.
        if (info.BaseDomain.isEmpty() || name.indexOf(info.BaseDomain) <= 0)
            return result;
        const qsizetype dot = name.indexOf(QLatin1Char('.'));
        const QString parent = dot < 0 ? name : name.mid(dot + 1);
        if (parent.isEmpty() || parent == name)
            return result;
        name = parent;
    }
}

QString DnsMXQuery(const QString &domain, QString *error, const QueryOptions &options)
{
    MXLookup result = LookupMX(domain, options);
    if (error)
        *error = std::move(result.error);
    return result.host;
}

} // namespace larkpost::modMXQuery
