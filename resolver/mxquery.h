#pragma once
// modMXQuery: the MX lookup over UDP and the process-wide DNS state it keeps.

#include <QString>
#include <QStringList>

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
QString DnsMXQuery(const QString &domain, QString *error);

// Tests only: read this file instead of /etc/resolv.conf and forget discovered state.
void SetResolvConfPathForTests(const QString &path);

} // namespace larkpost::modMXQuery
