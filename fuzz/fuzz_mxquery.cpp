// The MX lookup's whole reply path: LookupMX asks a DNS server on loopback that answers
// every UDP question with one datagram from the fuzz input and every TCP question with the
// rest of it (both carrying the question's ID, so they get past the ID check), and the result
// is compared with a model built from the pure reply reader.
//
// Input: two bytes (big-endian) giving the datagram's length N, the datagram (its first two
// bytes replaced by the question's ID), then the bytes the TCP side writes, length prefix
// included, before it closes (bytes 2 and 3 of them, the message's ID, replaced too). A
// complete TCP answer without records sends the lookup on to the parent domain, which meets
// the same bytes again.
//
// Invariants: the lookup never reads outside what it received (ASan) and never hangs; it
// returns "" or a host name (letters, digits, hyphens, dots; at most 253 characters); its
// questions, streams, result and error follow a model: each datagram judged by ReadMXReply,
// a truncated one replaced by the TCP answer as far as the stream holds it, the parent
// domain asked only after a complete answer without records.

#include "fuzzcheck.h"
#include "resolver/dnsmessage.h"
#include "resolver/mxquery.h"

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace larkpost;
using larkpost::fuzz::visible;

namespace {

// The largest datagram the lookup reads.
constexpr size_t kMaxDatagram = 2048;
const QString kTcpFailed = QStringLiteral("DNS answer too long for UDP, and over TCP: ");

std::mutex g_mutex;
QByteArray g_datagram;   // what the UDP side answers with (guarded)
QByteArray g_stream;     // what the TCP side writes (guarded)
// Since the last reset (all guarded): each UDP question, the datagram sent for it, and the
// bytes the TCP side wrote for each connection.
QList<QByteArray> g_queries;
QList<QByteArray> g_sent;
QList<QByteArray> g_streams;

void serveUdp(int fd)
{
    char buffer[4096];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 2)
            continue;
        QByteArray reply;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            reply = QByteArray(buffer, 2) + g_datagram.mid(2);
            g_queries.append(QByteArray(buffer, n));
            g_sent.append(reply);
        }
        ::sendto(fd, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
    }
}

// Reads the length-prefixed question (bounded, 2 s at most), writes the input's stream
// bytes and closes.
void serveTcp(int listener)
{
    for (;;) {
        const int conn = ::accept(listener, nullptr, nullptr);
        if (conn < 0)
            continue;
        QByteArray in;
        char buffer[512];
        while (in.size() < 2 || in.size() < 2 + ((uchar(in[0]) << 8) | uchar(in[1]))) {
            pollfd p{conn, POLLIN, 0};
            if (in.size() > 1024 || ::poll(&p, 1, 2000) <= 0)
                break;
            const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            in.append(buffer, n);
        }
        QByteArray out;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            out = g_stream;
            if (out.size() >= 4 && in.size() >= 4)
                out.replace(2, 2, in.mid(2, 2));
            g_streams.append(out);
        }
        ::send(conn, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
        ::close(conn);
    }
}

// UDP and TCP on one loopback port, or false.
bool bindPair(int &udp, int &tcp, quint16 &port)
{
    for (int attempt = 0; attempt < 32; ++attempt) {
        udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr *>(&addr), len) != 0
            || ::getsockname(udp, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return false;
        tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tcp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr *>(&addr), len) == 0 && ::listen(tcp, 4) == 0) {
            port = ntohs(addr.sin_port);
            return true;
        }
        ::close(udp);
        if (tcp >= 0)
            ::close(tcp);
    }
    return false;
}

modMXQuery::QueryOptions g_options;

// What the lookup must have made of the stream after a truncated datagram.
dns::MXReply expectedFromStream(const QByteArray &stream, quint16 id, const QByteArray &name, QString &error)
{
    dns::MXReply failed;
    failed.status = dns::ReadStatus::failure(QString());
    if (stream.size() < 2) {
        error = kTcpFailed + QStringLiteral("connection closed after %1 of 2 bytes").arg(stream.size());
        return failed;
    }
    const qsizetype length = (uchar(stream[0]) << 8) | uchar(stream[1]);
    if (length == 0) {
        error = kTcpFailed + QStringLiteral("empty answer");
        return failed;
    }
    if (stream.size() - 2 < length) {
        error = kTcpFailed + QStringLiteral("connection closed after %1 of %2 bytes").arg(stream.size() - 2).arg(length);
        return failed;
    }
    dns::MXReply reply = dns::ReadMXReply(stream.mid(2, length), id, name);
    if (reply.truncated) {
        error = kTcpFailed + QStringLiteral("answer marked truncated");
        return failed;
    }
    error = reply.status.error;
    return reply;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int udp = -1, tcp = -1;
    quint16 port = 0;
    if (!bindPair(udp, tcp, port)) {
        std::perror("fuzz_mxquery: loopback DNS server");
        std::abort();
    }
    std::thread(serveUdp, udp).detach();
    std::thread(serveTcp, tcp).detach();

    static QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("resolv.conf"));
    FILE *f = std::fopen(conf.toLocal8Bit().constData(), "w");
    if (!f)
        std::abort();
    std::fputs("nameserver 127.0.0.1\ndomain example.com\n", f);
    std::fclose(f);
    g_options.resolvConfPath = conf;
    g_options.port = port;
    g_options.reverseLookup = [](const QString &) { return QString(); };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype datagramSize = (uchar(input[0]) << 8) | uchar(input[1]);
    if (datagramSize > qsizetype(kMaxDatagram) || datagramSize > input.size() - 2)
        return 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_datagram = input.mid(2, datagramSize);
        g_stream = input.mid(2 + datagramSize);
        g_queries.clear();
        g_sent.clear();
        g_streams.clear();
    }

    const modMXQuery::MXLookup lookup = modMXQuery::LookupMX(QStringLiteral("mail.sub.example.com"), g_options);
    const QString &host = lookup.host;
    const QString &error = lookup.error;

    QList<QByteArray> queries, sent, streams;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        queries = g_queries;
        sent = g_sent;
        streams = g_streams;
    }

    // Whatever came in, the result is a host name or nothing.
    FUZZ_CHECK(host.isEmpty() || dns::IsHostName(host.toLatin1().split('.')), visible(host));
    FUZZ_CHECK(host.isEmpty() || error.isEmpty(), error);

    // The model: each question judged in turn, a truncated datagram replaced by the stream,
    // the parent asked only after a complete answer without records.
    const QByteArray chain[] = {"mail.sub.example.com", "sub.example.com", "example.com"};
    qsizetype udp = 0, tcp = 0;
    QByteArray lastAsked;
    for (const QByteArray &name : chain) {
        FUZZ_CHECK(udp < queries.size(), QString::fromLatin1(name) + QLatin1Char(' ') + error);
        lastAsked = name;
        const QByteArray &query = queries.at(udp);
        FUZZ_CHECK(query.mid(2) == dns::BuildMXQuery(0, name).mid(2), visible(query));
        const auto id = quint16((uchar(query[0]) << 8) | uchar(query[1]));
        dns::MXReply expected = dns::ReadMXReply(sent.at(udp++), id, name);
        QString expectedError = expected.status.error;
        if (expected.truncated) {
            FUZZ_CHECK(tcp < streams.size(), QString::fromLatin1(name));
            expected = expectedFromStream(streams.at(tcp++), id, name, expectedError);
        }
        if (!expected.status.ok) {
            FUZZ_CHECK(host.isEmpty() && error == expectedError, error + QLatin1String(" vs ") + expectedError);
            break;
        }
        if (expected.answerCount != 0) {
            FUZZ_CHECK(error.isEmpty() && host == expected.host, visible(host) + QLatin1String(" vs ") + visible(expected.host));
            break;
        }
        if (name == chain[2])
            FUZZ_CHECK(host.isEmpty() && error.isEmpty(), error);
    }
    FUZZ_CHECK(lookup.domain == QString::fromLatin1(lastAsked), lookup.domain);
    FUZZ_CHECK(udp == queries.size() && tcp == streams.size(),
               QStringLiteral("%1/%2 questions, %3/%4 streams").arg(udp).arg(queries.size()).arg(tcp).arg(streams.size()));
    return 0;
}
