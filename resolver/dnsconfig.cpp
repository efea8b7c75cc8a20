/*
 * Turns resolver configuration text into IPv4 server addresses and a local domain, then fills
 * DnsInfo from the file the options name. When the file gives no domain, the first server's
 * reverse name supplies one, through the options' reverseLookup hook if set, else GetHostFromIP. A
 * file that cannot be opened leaves no servers and an empty domain.
 */
#include "resolver/dnsconfig.h"

#include "resolver/hostlookup.h"
#include "resolver/mxquery.h"

#include <QFile>
#include <QRegularExpression>

namespace larkpost::modMXQuery {

namespace {

// A resolver file is a few lines; anything past this is not one.
constexpr qint64 kMaxResolvConfSize = 64 * 1024;

QString withoutRootDot(QString name)
{
    // Only one trailing dot is removed: "corp.example." gives "corp.example".
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name;
}

} // namespace

ResolverConfig ParseResolvConf(const QByteArray &text)
{
    ResolverConfig config;
    bool haveDomainLine = false;
    QString domainLine;
    QString firstSearch;

    for (const QByteArray &rawLine : text.split('\n')) {
        const QString line = QString::fromLocal8Bit(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        const QStringList words = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (words.size() < 2)
            continue;
        const QString &key = words.at(0);
        if (key == QLatin1String("nameserver")) {
            if (!words.at(1).contains(QLatin1Char(':')))
                config.servers.append(words.at(1));
        } else if (key == QLatin1String("domain")) {
            // The flag lets any domain line win over search lines, whatever their order.
            haveDomainLine = true;
            domainLine = words.at(1);
        } else if (key == QLatin1String("search")) {
            // Each search line overwrites this, so the last line's first entry is kept.
            firstSearch = words.at(1);
        }
    }
    config.domain = withoutRootDot(haveDomainLine ? domainLine : firstSearch);
    return config;
}

DnsInfo GetDnsInfo(const QueryOptions &options)
{
    ResolverConfig config;
    QFile file(options.resolvConfPath);
    // At most 64 KiB is read; anything past it is ignored.
    if (file.open(QIODevice::ReadOnly))
        config = ParseResolvConf(file.read(kMaxResolvConfSize));

    DnsInfo info;
    info.DnsServers = config.servers;
    info.DefaultDomain = config.domain;
    info.ConfigPath = options.resolvConfPath;

    // Without a configured domain the first server's own name hints at the local one.
    QString domainText = config.domain;
    if (domainText.isEmpty() && !info.DnsServers.isEmpty()) {
        domainText = options.reverseLookup ? options.reverseLookup(info.DnsServers.first())
                                           : resolver::GetHostFromIP(info.DnsServers.first());
        // A server named "ns1.corp.example.com" gives DefaultDomain "corp.example.com"; a name
        // without a dot leaves DefaultDomain empty.
        const qsizetype dot = domainText.indexOf(QLatin1Char('.'));
        if (dot >= 0)
            info.DefaultDomain = domainText.mid(dot + 1);
    }

    const QStringList pieces = domainText.split(QLatin1Char('.'));
    // Keeps the last two labels: "corp.example.com" gives "example.com"; a single-label or empty
    // name is kept whole.
    info.BaseDomain = pieces.size() < 2 ? domainText
                                        : pieces.at(pieces.size() - 2) + QLatin1Char('.') + pieces.last();
    return info;
}

} // namespace larkpost::modMXQuery
