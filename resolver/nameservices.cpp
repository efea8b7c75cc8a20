/*
 * Forwards each NameServices member to the resolver functions and passes the stored options to
 * every MX query; Pop3Port gives 995 for implicit TLS and 110 otherwise.
 */
#include "resolver/nameservices.h"

#include "resolver/mxquery.h"

namespace larkpost {

// The options are moved in once and never changed, so lookups on several threads can read them.
NameServices::NameServices(modMXQuery::QueryOptions mxOptions) : m_mxOptions(std::move(mxOptions)) {}

QString NameServices::LocalHostName() { return resolver::GetIPHost(); }

QString NameServices::HostAddress(QString &name) { return resolver::GetIPAddress(name); }

QString NameServices::HostFromIP(const QString &dottedAddress) { return resolver::GetHostFromIP(dottedAddress); }

QString NameServices::MXQuery(const QString &domain, QString *error) { return modMXQuery::DnsMXQuery(domain, error, m_mxOptions); }

resolver::EchoReply NameServices::Echo(quint32 destination, const QByteArray &data, int timeoutMs)
{
    return resolver::IcmpEcho(destination, data, timeoutMs);
}

quint16 NameServices::Pop3Port(bool implicitTls) { return implicitTls ? 995 : 110; }

} // namespace larkpost
