#include "resolver/hostlookup.h"

#include <QStringList>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace larkpost::resolver {

QString GetIPHost()
{
    char buf[256];
    std::memset(buf, 0, sizeof buf);
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0')
        return QString();
    return QString::fromLocal8Bit(buf);
}

QString GetIPAddress(QString &sHostName)
{
    if (sHostName.isEmpty())
        sHostName = GetIPHost();
    sHostName = sHostName.trimmed();
    if (sHostName.isEmpty() || sHostName.contains(QChar(0)))
        return QString();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(sHostName.toLocal8Bit().constData(), nullptr, &hints, &res) != 0 || !res)
        return QString();
    QString out;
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
    if (inet_pton(AF_INET, dottedAddress.toLatin1().constData(), &addr) != 1)
        return QString();
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    char host[NI_MAXHOST];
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
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(parts[i].trimmed().toDouble() + 0.5);
    quint32 v;
    std::memcpy(&v, bytes, 4);
    return v;
}

} // namespace larkpost::resolver
