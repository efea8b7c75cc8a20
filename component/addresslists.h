#pragma once
// Delimited lists and the syntax checks of addresses, domains and dotted IPv4 text.

#include <QString>
#include <QStringList>

namespace larkpost {

// The fixed table of top-level domain names, searched as one text.
extern const char TopLevelDomains[];

// Cuts at every delimiter (case-insensitive), keeping empty pieces. "" gives no entries;
// an empty delimiter gives one entry holding the whole text.
QStringList SplitList(const QString &text, const QString &delimiter);
// Joins with the delimiter (the inverse for getters).
QString JoinList(const QStringList &list, const QString &delimiter);

// Per entry: trim spaces, drop every CR LF pair, drop every tab, in that order.
void CleanList(QStringList &list);

bool IsValidEmailAddress(const QString &AddressString);
bool IsValidDomain(const QString &text);
bool IsIPAddress(const QString &text);

} // namespace larkpost
