#pragma once
// Host-name lookups and the ICMP echo (blocking calls).

#include <QByteArray>
#include <QString>

namespace larkpost::resolver {

// The local host name, "" when it can't be had.
QString GetIPHost();
// Trims sHostName in place (an empty name becomes the local host name) and returns its
// first IPv4 address as dotted text, "" when it can't be resolved.
QString GetIPAddress(QString &sHostName);
// The host name of a dotted IPv4 address, "" when the text is not one or nothing is found.
QString GetHostFromIP(const QString &dottedAddress);
// "1.2.3.4" -> the address with 01 02 03 04 in memory order; 0 unless there are four parts.
quint32 IpToLong(const QString &dottedAddress);

// Reply status values besides 0 (success), numbered as the classic ICMP interface does.
inline constexpr quint32 EchoTimedOut = 11010;
inline constexpr quint32 EchoGeneralFailure = 11050; // no ICMP socket permitted, or send failed

struct EchoReply {
    quint32 address = 0;      // replying host, network byte order in memory
    quint32 status = EchoGeneralFailure; // 0 success
    quint32 roundTripMs = 0;
    quint16 dataSize = 0;
    QByteArray data;          // echoed data
};

// One ICMP echo to destination (network order in memory) carrying data, waiting at most
// timeoutMs. Uses an ICMP datagram socket where allowed, else a raw socket; where neither
// is permitted the reply keeps its non-zero status.
EchoReply IcmpEcho(quint32 destination, const QByteArray &data, int timeoutMs);

} // namespace larkpost::resolver
