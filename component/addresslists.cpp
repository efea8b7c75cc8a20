#include "component/addresslists.h"

#include <QLocale>

namespace larkpost {

// Searched as one text, so its order and single spaces matter: "OM" is found inside "COM".
const char TopLevelDomains[] =
    "AERO BIZ COM COOP EDU GOV INFO INT MIL MUSEUM NAME NET ORG PRO "
    "AC AD AE AF AG AI AL AM AN AO AQ AR AS AT AU AW AZ BA BB BD BE BF BG BH BI BJ BM BN BO BR "
    "BS BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CX CY CZ DE DJ DK DM DO DZ "
    "EC EE EG EH ER ES ET FI FJ FK FM FO FR GA GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW "
    "GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW "
    "KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD MG MH MK ML MM MN MO MP MQ MR MS MT MU MV "
    "MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW "
    "PY QA RE RO RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR ST SV SY SZ TC TD TF TG TH "
    "TJ TK TM TN TO TP TR TT TV TW TZ UA UG UK UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT YU "
    "ZA ZM ZW";

namespace {

// Only the space character counts: a tab or line break at the edge is left for the caller.
QString TrimSpaces(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == QLatin1Char(' '))
        ++begin;
    while (end > begin && text.at(end - 1) == QLatin1Char(' '))
        --end;
    return text.mid(begin, end - begin);
}

bool IsAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Strict number syntax: [blanks][+|-]digits[.digits][(e|E)[+|-]digits][blanks], where the
// mantissa needs at least one digit on either side of the point. No hexadecimal, no group
// separators, no "inf"/"nan": QLocale's parser accepts those, so it only sees checked text.
bool ParseDecimal(const QString &text, double &value)
{
    const QString t = TrimSpaces(text);
    qsizetype i = 0;
    const qsizetype n = t.size();
    if (i < n && (t.at(i) == QLatin1Char('+') || t.at(i) == QLatin1Char('-')))
        ++i;
    qsizetype digits = 0;
    while (i < n && IsAsciiDigit(t.at(i))) {
        ++i;
        ++digits;
    }
    if (i < n && t.at(i) == QLatin1Char('.')) {
        ++i;
        while (i < n && IsAsciiDigit(t.at(i))) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (i < n && (t.at(i) == QLatin1Char('e') || t.at(i) == QLatin1Char('E'))) {
        ++i;
        if (i < n && (t.at(i) == QLatin1Char('+') || t.at(i) == QLatin1Char('-')))
            ++i;
        qsizetype expDigits = 0;
        while (i < n && IsAsciiDigit(t.at(i))) {
            ++i;
            ++expDigits;
        }
        if (expDigits == 0)
            return false;
    }
    if (i != n)
        return false;
    // Overflow gives +-infinity, which the bound check still orders correctly.
    value = QLocale::c().toDouble(t);
    return true;
}

} // namespace

QStringList SplitList(const QString &text, const QString &delimiter)
{
    if (text.isEmpty())
        return {};
    if (delimiter.isEmpty())
        return {text};
    return text.split(delimiter, Qt::KeepEmptyParts, Qt::CaseInsensitive);
}

QString JoinList(const QStringList &list, const QString &delimiter)
{
    return list.join(delimiter);
}

void CleanList(QStringList &list)
{
    // The steps run in this order and spaces uncovered by the later one stay. Between other
    // characters a CR, LF or tab stays: taking it out would join two pieces into an address
    // nobody typed ("x@y.com\r\nRSET" into "x@y.comRSET"); kept, it makes the entry unfit
    // for the envelope, and Send refuses it.
    for (QString &entry : list) {
        entry = TrimSpaces(entry);
        const auto pairAt = [&entry](qsizetype i) {
            return entry.at(i) == QLatin1Char('\r') && entry.at(i + 1) == QLatin1Char('\n');
        };
        qsizetype begin = 0;
        qsizetype end = entry.size();
        for (;;) {
            if (end - begin >= 2 && pairAt(begin))
                begin += 2;
            else if (begin < end && entry.at(begin) == QLatin1Char('\t'))
                ++begin;
            else
                break;
        }
        for (;;) {
            if (end - begin >= 2 && pairAt(end - 2))
                end -= 2;
            else if (end > begin && entry.at(end - 1) == QLatin1Char('\t'))
                --end;
            else
                break;
        }
        if (begin != 0 || end != entry.size())
            entry = entry.mid(begin, end - begin);
    }
}

bool IsValidEmailAddress(const QString &AddressString)
{
    // The local part is not examined.
    const QStringList pieces = AddressString.split(QLatin1Char('@'));
    if (pieces.size() != 2)
        return false;
    return IsValidDomain(pieces.at(1));
}

bool IsValidDomain(const QString &text)
{
    const QString t = TrimSpaces(text).toUpper();
    if (t.isEmpty())
        return false;
    if (IsIPAddress(t))
        return true;
    const QStringList pieces = t.split(QLatin1Char('.'));
    if (pieces.size() < 2)
        return false;
    // A substring search, not a name match: an empty last piece is always found.
    return QLatin1String(TopLevelDomains).contains(pieces.last());
}

bool IsIPAddress(const QString &text)
{
    const QStringList pieces = text.split(QLatin1Char('.'));
    if (pieces.size() != 4)
        return false;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        double value = 0;
        if (!ParseDecimal(pieces.at(i), value))
            return false;
        // Upper bounds only: the first octet stops below the class E range.
        if (value > (i == 0 ? 239.0 : 255.0))
            return false;
    }
    return true;
}

bool IsSafeEnvelopeAddress(const QString &address)
{
    if (address.size() > kMaxAddressOctets)
        return false;
    for (const QChar c : address) {
        // Only printable ASCII: one character is then one octet on the wire.
        const char16_t u = c.unicode();
        if (u <= u' ' || u > u'~' || u == u'<' || u == u'>')
            return false;
    }
    // The domain cannot hold an "@", so the last one ends the local part; without any, the
    // whole text is a local part ("postmaster").
    const qsizetype at = address.lastIndexOf(u'@');
    return (at < 0 ? address.size() : at) <= kMaxLocalPartOctets;
}

} // namespace larkpost
