#pragma once
// modMXQuery: the MX lookup over UDP (TCP when the answer does not fit). Nothing is kept
// between lookups: each reads the resolver file afresh, so lookups may run on several
// threads at once.

#include <QString>
#include <QStringList>

#include <functional>

namespace larkpost::modMXQuery {

inline constexpr int ReplyWaitMs = 5000;

// Where a lookup asks. The defaults are the machine's: the servers and domain of
// /etc/resolv.conf, port 53, the real reverse lookup.
struct QueryOptions {
    QString resolvConfPath = QStringLiteral("/etc/resolv.conf");
    QString server;            // asked instead of the file's first server when not empty
    quint16 port = 53;         // UDP, and TCP for an answer that does not fit
    int waitMs = ReplyWaitMs;  // per question, UDP and any TCP retry together
    // Derives the local domain from the first server's address when the file names none;
    // empty: the real reverse lookup.
    std::function<QString(const QString &)> reverseLookup;
};

// What the resolver file of a lookup said.
struct DnsInfo {
    QStringList DnsServers;  // IPv4 servers in file order
    QString DefaultDomain;   // asked when the caller names no domain
    QString BaseDomain;      // the last two labels of the local domain: where parent retries stop
    QString ConfigPath;      // the file read
};

// Reads the resolver file of options (and, when it names no domain, the reverse name of its
// first server).
DnsInfo GetDnsInfo(const QueryOptions &options = QueryOptions());

// The outcome of one lookup.
struct MXLookup {
    QString host;     // the preferred mail exchanger, "" when none was found
    QString error;    // the reportable reason host is "", else ""
    QString domain;   // the last name asked ("" when none was)
    DnsInfo dns;
};

// The preferred mail exchanger of domain ("" for the local domain). A name without MX
// records below the local base domain is tried one parent at a time.
MXLookup LookupMX(const QString &domain, const QueryOptions &options = QueryOptions());

// LookupMX's host; *error receives its error.
QString DnsMXQuery(const QString &domain, QString *error, const QueryOptions &options = QueryOptions());

} // namespace larkpost::modMXQuery
