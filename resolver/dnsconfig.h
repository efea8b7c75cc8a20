#pragma once
// Where the MX lookup learns the machine's DNS servers and local domain: the resolver
// configuration file (/etc/resolv.conf).

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace larkpost::modMXQuery {

struct ResolverConfig {
    QStringList servers; // IPv4 servers in file order
    QString domain;      // "" when none is configured
};

// Reads resolv.conf text: each "nameserver" line adds a server (IPv6 ones are left out, the
// lookup speaks IPv4 only); the domain is the last "domain" line's, else the first entry of
// the last "search" line. A trailing "." is dropped from the domain.
ResolverConfig ParseResolvConf(const QByteArray &text);

} // namespace larkpost::modMXQuery
