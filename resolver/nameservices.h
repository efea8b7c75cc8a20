#pragma once
// The name services the component uses: host and reverse lookups, the MX query, the ICMP echo
// and the POP3 port. The system implementation asks the resolver; tests hand the component
// their own to reach fake servers without root or fixed ports.

#include "resolver/hostlookup.h"
#include "resolver/mxquery.h"

#include <QString>

namespace larkpost {

// Lookups may run on worker threads while the owner goes on, so an instance holds nothing
// that changes after construction.
class NameServices {
public:
    // mxOptions: where MXQuery asks; the default is the machine's resolver.
    explicit NameServices(modMXQuery::QueryOptions mxOptions = modMXQuery::QueryOptions());
    virtual ~NameServices() = default;
    NameServices(const NameServices &) = delete;
    NameServices &operator=(const NameServices &) = delete;

    const modMXQuery::QueryOptions &mxOptions() const { return m_mxOptions; }

    virtual QString LocalHostName();
    // Trims name in place (empty: the local host) and returns its first IPv4 address, or "".
    virtual QString HostAddress(QString &name);
    virtual QString HostFromIP(const QString &dottedAddress);
    // The preferred mail exchanger of domain, or "" with *error set when it failed.
    virtual QString MXQuery(const QString &domain, QString *error);
    virtual resolver::EchoReply Echo(quint32 destination, const QByteArray &data, int timeoutMs);
    virtual quint16 Pop3Port(bool implicitTls);

private:
    const modMXQuery::QueryOptions m_mxOptions;
};

} // namespace larkpost
