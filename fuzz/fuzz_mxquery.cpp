// The MX lookup's whole reply path: DnsMXQuery asks a DNS server on loopback that answers
// every question with the fuzz input (carrying the question's ID, so it is accepted), and
// the result is compared with the pure parse of the same datagram.
//
// Input: the reply datagram (its first two bytes are replaced by the question's ID).
//
// Invariants: the lookup never reads outside the datagram (ASan); it returns a host of at
// most 255 characters; its result and error are those of ReadHeader + ParseMXAnswers over
// the last datagram it received; a reply without answers yields no host.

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

std::mutex g_mutex;
QByteArray g_reply;      // what the server answers with (guarded)
QByteArray g_lastSent;   // the last datagram it sent (guarded)
int g_answered = 0;      // questions answered since the last reset (guarded)

void serve(int fd)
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
            reply = QByteArray(buffer, 2) + g_reply.mid(2);
            g_lastSent = reply;
            ++g_answered;
        }
        ::sendto(fd, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::perror("fuzz_mxquery: loopback DNS server");
        std::abort();
    }
    std::thread(serve, fd).detach();

    static QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("resolv.conf"));
    FILE *f = std::fopen(conf.toLocal8Bit().constData(), "w");
    if (!f)
        std::abort();
    std::fputs("nameserver 127.0.0.1\ndomain example.com\n", f);
    std::fclose(f);
    modMXQuery::SetResolvConfPathForTests(conf);
    modMXQuery::SetDnsPortForTests(ntohs(addr.sin_port));
    modMXQuery::SetReverseLookupForTests([](const QString &) { return QString(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxDatagram)
        return 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reply = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
        g_lastSent.clear();
        g_answered = 0;
    }

    QString error;
    const QString host = modMXQuery::DnsMXQuery(QStringLiteral("mail.sub.example.com"), &error);

    QByteArray sent;
    int answered = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        sent = g_lastSent;
        answered = g_answered;
    }
    FUZZ_CHECK(answered >= 1 && answered <= 3, QString::number(answered) + QLatin1Char(' ') + error);
    FUZZ_CHECK(host.size() <= dns::MaxNameLength, QString::number(host.size()));

    dns::Header header;
    const dns::ReadStatus hs = dns::ReadHeader(sent, header);
    if (!hs.ok) {
        FUZZ_CHECK(host.isEmpty() && error == QLatin1String("Malformed DNS reply: ") + hs.error, error);
        return 0;
    }
    if (header.answerCount == 0) {
        FUZZ_CHECK(host.isEmpty() && error.isEmpty(), error);
        return 0;
    }
    const dns::MXResult expected = dns::ParseMXAnswers(sent, dns::HeaderSize, header.answerCount);
    if (expected.status.ok) {
        FUZZ_CHECK(error.isEmpty() && host == expected.host, visible(host) + QLatin1String(" vs ") + visible(expected.host));
        FUZZ_CHECK(modMXQuery::State().BestMXHost == host, QString());
    } else {
        FUZZ_CHECK(host.isEmpty() && error == QLatin1String("Malformed DNS reply: ") + expected.status.error, error);
    }
    return 0;
}
