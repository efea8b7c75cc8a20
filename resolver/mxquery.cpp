#include "resolver/mxquery.h"

#include "resolver/datagram.h"

#include "resolver/dnsmessage.h"

#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

namespace larkpost::modMXQuery {

namespace {

constexpr quint16 kDnsPort = 53;
// Without EDNS a server sends at most 512 bytes; this leaves room for any that send more.
constexpr int kReceiveSize = 2048;

const QString kNoServers = QStringLiteral("No DNS entries found, MX Query cannot contine.");
const QString kNoDomain = QStringLiteral("No Valid Domain Specified");
const QString kSendFailed = QStringLiteral("Problem sending MX query");
const QString kReceiveFailed = QStringLiteral("Problem receiving MX query");

quint16 &portOverride()
{
    static quint16 port = 0;
    return port;
}

quint16 dnsPort() { return portOverride() != 0 ? portOverride() : kDnsPort; }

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
bool AskServer(const in_addr &server, const QByteArray &query, quint16 id, QByteArray &reply,
               QString &error)
{
    const resolver::DatagramSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        return false;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dnsPort());
    to.sin_addr = server;
    const ssize_t sent = ::sendto(socket.fd(), query.constData(), static_cast<size_t>(query.size()),
                                  0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent <= 0) {
        error = kSendFailed;
        return false;
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ReplyWaitMs);
    unsigned char buffer[kReceiveSize];
    const bool answered = resolver::ReceiveUntil(socket.fd(), deadline, buffer, sizeof buffer,
                                                 [&](std::size_t n, const sockaddr_in &from) {
        const auto *bytes = reinterpret_cast<const char *>(buffer);
        const bool fromServer = from.sin_family == AF_INET && from.sin_addr.s_addr == server.s_addr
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

QString malformed(const QString &why) { return QStringLiteral("Malformed DNS reply: ") + why; }

} // namespace

DnsState &State()
{
    static DnsState state;
    return state;
}

void SetDnsPortForTests(quint16 port) { portOverride() = port; }

QString DnsMXQuery(const QString &domain, QString *error)
{
    QString ignored;
    QString &err = error ? *error : ignored;
    err.clear();

    DnsState &st = State();
    st.BestMXHost.clear();
    if (st.DnsServerCount == 0)
        GetDnsInfo();
    if (st.DnsServerCount == 0) {
        err = kNoServers;
        return QString();
    }

    const QString name = domain.isEmpty() ? st.DefaultDomain : domain;
    if (name.size() < 5) {
        err = kNoDomain;
        return QString();
    }
    st.CurrentDomain = name;

    // A label over 63 bytes or an empty one would put a different question on the wire.
    const auto id = static_cast<quint16>(QRandomGenerator::system()->generate());
    const QByteArray query = dns::BuildMXQuery(id, name.toLatin1());
    if (query.isEmpty()) {
        err = kNoDomain;
        return QString();
    }

    // Only the first server is asked, as the machine's resolver would first.
    in_addr server{};
    if (!GetServerAddress(st.DnsServers.first(), server))
        return QString();

    QByteArray reply;
    if (!AskServer(server, query, id, reply, err))
        return QString();

    dns::Header header;
    const dns::ReadStatus headerStatus = dns::ReadHeader(reply, header);
    if (!headerStatus.ok) {
        err = malformed(headerStatus.error);
        return QString();
    }

    if (header.answerCount != 0) {
        const dns::MXResult found = dns::ParseMXAnswers(reply, dns::HeaderSize, header.answerCount);
        if (!found.status.ok) {
            err = malformed(found.status.error);
            return QString();
        }
        st.BestMXHost = found.host;
        return found.host;
    }

    // No answer: a name below the local base domain is tried one parent at a time.
    const QString current = st.CurrentDomain;
    if (st.BaseDomain.isEmpty() || current.indexOf(st.BaseDomain) <= 0)
        return QString();
    const qsizetype dot = current.indexOf(QLatin1Char('.'));
    const QString parent = dot < 0 ? current : current.mid(dot + 1);
    if (parent.isEmpty() || parent == current)
        return QString();
    return DnsMXQuery(parent, error);
}

} // namespace larkpost::modMXQuery
