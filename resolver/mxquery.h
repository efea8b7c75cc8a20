#pragma once
// modMXQuery: the MX lookup over UDP and the process-wide DNS state it keeps.

#include <QString>
#include <QStringList>

#include <functional>

namespace larkpost::modMXQuery {

struct DnsState {
    QStringList DnsServers;
    int DnsServerCount = 0;
    QString DefaultDomain;
    QString BaseDomain;
    QString CurrentDomain;
    QString BestMXHost;
};

// The process-wide state (one copy per process).
DnsState &State();

// Fills DnsServers, DnsServerCount, DefaultDomain and BaseDomain from the resolver
// configuration (/etc/resolv.conf).
void GetDnsInfo();

// The preferred mail exchanger of domain ("" for DefaultDomain), or "". When the lookup
// fails with a reportable error, *error receives its description and the result is "".
// Each question waits at most ReplyWaitMs for its answer.
QString DnsMXQuery(const QString &domain, QString *error);

inline constexpr int ReplyWaitMs = 5000;

// Tests only: read this file instead of /etc/resolv.conf and forget discovered state.
void SetResolvConfPathForTests(const QString &path);
// Tests only: ask the DNS server on this UDP port instead of 53 (0 restores 53).
void SetDnsPortForTests(quint16 port);
// Tests only: replaces the reverse lookup that derives a domain from the first server's name
// (an empty function restores the real one).
void SetReverseLookupForTests(std::function<QString(const QString &)> lookup);

} // namespace larkpost::modMXQuery
