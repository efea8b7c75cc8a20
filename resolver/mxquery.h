#pragma once
// modMXQuery: the MX lookup over UDP (TCP when the answer does not fit) and the process-wide
// DNS state it keeps.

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
    QString ConfigPath; // the resolver file the servers and domains above came from
};

// The process-wide state (one copy per process).
DnsState &State();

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

// The options of a caller that passes none: the machine's, unless an override is alive.
const QueryOptions &DefaultOptions();

// Replaces DefaultOptions() for its lifetime. Only for tests of callers that cannot pass
// options themselves (the component); everything else passes QueryOptions.
class DefaultOptionsOverride {
public:
    explicit DefaultOptionsOverride(QueryOptions options);
    ~DefaultOptionsOverride();
    DefaultOptionsOverride(const DefaultOptionsOverride &) = delete;
    DefaultOptionsOverride &operator=(const DefaultOptionsOverride &) = delete;

private:
    QueryOptions m_previous;
};

// Fills DnsServers, DnsServerCount, DefaultDomain, BaseDomain and ConfigPath from the
// resolver file of options.
void GetDnsInfo(const QueryOptions &options = DefaultOptions());

// The preferred mail exchanger of domain ("" for DefaultDomain), or "". When the lookup
// fails with a reportable error, *error receives its description and the result is "".
// Discovery runs again when nothing was found yet or options name another resolver file.
QString DnsMXQuery(const QString &domain, QString *error, const QueryOptions &options = DefaultOptions());

} // namespace larkpost::modMXQuery
