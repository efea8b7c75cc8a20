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

// Per entry: trim spaces, then drop the CR LF pairs and tabs at either end. A CR, LF or tab
// between other characters stays (and makes the entry unfit for the envelope: Send refuses
// it, whatever EmailAddressValidation says).
void CleanList(QStringList &list);

bool IsValidEmailAddress(const QString &AddressString);
bool IsValidDomain(const QString &text);
bool IsIPAddress(const QString &text);

// RFC 5321 4.5.3.1: at most 64 octets before the last "@", 254 in all (a path of 256
// octets holds the address and its angle brackets).
constexpr qsizetype kMaxLocalPartOctets = 64;
constexpr qsizetype kMaxAddressOctets = 254;

// Whether the text may stand between "<" and ">" of MAIL FROM or RCPT TO: printable ASCII
// other than blanks and angle brackets, within the lengths above. Anything else could close
// the path early and add parameters (" SIZE=1", " NOTIFY=NEVER") or a second command. The
// empty text (the null path) passes.
bool IsSafeEnvelopeAddress(const QString &address);

} // namespace larkpost
