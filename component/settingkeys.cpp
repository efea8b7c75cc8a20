/*
 * Maps each Setting to its stored name and to the Properties member that holds its value, through
 * a table kept in enum order so that a setting's row is found by index. A row's locator returns a
 * Slot aimed at a text, integer or flag member. Default text is read from a freshly built
 * Properties, so defaults exist only as member initializers. Stored text goes into a text member
 * as it is; numbers and flags are parsed leniently and fall back to the default when the text does
 * not convert.
 */
#include "component/settingkeys.h"

#include <cmath>
#include <iterator>

namespace larkpost {

namespace {

// Where a setting's value lives, and so how its text is read: exactly one pointer is set.
// (Not std::variant: its std::get would export bad_variant_access from the library.)
struct Slot {
    // These implicit constructors let a locator return a member's address directly, and the
    // member's type decides which pointer is set.
    Slot(QString *v) : text(v) {}
    Slot(int *v) : number(v) {}
    Slot(bool *v) : flag(v) {}
    QString *text = nullptr;
    int *number = nullptr;
    bool *flag = nullptr;
};
using Locate = Slot (*)(Properties &);

// Member is a pointer to a member of the nested struct, so each instantiation is a separate plain
// function that fits Locate in kRows.
template <auto Member> Slot Connection(Properties &p) { return &(p.connection.*Member); }
template <auto Member> Slot Message(Properties &p) { return &(p.message.*Member); }
template <auto Member> Slot Option(Properties &p) { return &(p.options.*Member); }

struct Row {
    Setting id;
    const char *name;
    Locate at;
};

// RowOf indexes this table by enum value, so the rows must follow enum order; the static_asserts
// below check the count and the order at compile time.
constexpr Row kRows[] = {
    {Setting::PersistentSettings, "PersistentSettings", Option<&ComponentOptions::persistentSettings>},
    {Setting::From, "From", Message<&MessageSettings::from>},
    {Setting::FromDisplayName, "FromDisplayName", Message<&MessageSettings::fromDisplayName>},
    {Setting::Pop3Host, "Pop3Host", Connection<&SessionSettings::pop3Host>},
    {Setting::RemoteHost, "RemoteHost", Connection<&SessionSettings::smtpHost>},
    {Setting::RemotePort, "RemotePort", Connection<&SessionSettings::smtpPort>},
    {Setting::SMTPHostValidation, "SMTPHostValidation", Option<&ComponentOptions::smtpHostValidation>},
    {Setting::EmailValidation, "EmailValidation", Option<&ComponentOptions::emailAddressValidation>},
    {Setting::ConnectTimeout, "ConnectTimeout", Connection<&SessionSettings::connectTimeout>},
    {Setting::MessageTimeout, "MessageTimeout", Connection<&SessionSettings::messageTimeout>},
    {Setting::ConnectRetry, "ConnectRetry", Connection<&SessionSettings::connectRetry>},
    {Setting::EncodeType, "EncodeType", Message<&MessageSettings::encodeType>},
    {Setting::Username, "Username", Connection<&SessionSettings::username>},
    {Setting::UseAuthentication, "UseAuthentication", Connection<&SessionSettings::useAuthentication>},
    {Setting::UsePopAuthentication, "UsePopAuthentication", Connection<&SessionSettings::usePopAuthentication>},
    {Setting::MaxRecipients, "MaxRecipients", Option<&ComponentOptions::maxRecipients>},
    {Setting::TLSMode, "TLSMode", Connection<&SessionSettings::tlsMode>},
    {Setting::CACertificates, "CACertificates", Connection<&SessionSettings::caCertificates>},
    {Setting::AuthMechanism, "AuthMechanism", Connection<&SessionSettings::authMechanism>},
    {Setting::Pop3Port, "Pop3Port", Connection<&SessionSettings::pop3Port>},
};
static_assert(std::size(kRows) == std::size_t(kSettingCount), "a setting without its row");

constexpr bool InOrder()
{
    for (std::size_t i = 0; i < std::size(kRows); ++i)
        if (static_cast<std::size_t>(kRows[i].id) != i)
            return false;
    return true;
}
static_assert(InOrder(), "settings table out of enum order");

// The setting must be one of the enumerators, because the index is not checked.
const Row &RowOf(Setting s) { return kRows[static_cast<std::size_t>(s)]; }

int IntFromText(const QString &text, int def)
{
    const QString t = text.trimmed();
    bool ok = false;
    const int v = t.toInt(&ok);
    if (ok)
        return v;
    const double d = t.toDouble(&ok);
    // The range test keeps the conversion defined; "3e9" fails it and gives def.
    if (ok && std::isfinite(d) && d >= -2147483648.0 && d <= 2147483647.0)
        return int(std::nearbyint(d));
    return def;
}

bool FlagFromText(const QString &text, bool def)
{
    const QString t = text.trimmed();
    // Other finite numbers count as on when non-zero, so "-1" and "0.5" read true and "0" reads
    // false.
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const double d = t.toDouble(&ok);
    if (ok && std::isfinite(d))
        return d != 0.0;
    return def;
}

} // namespace

QLatin1String SettingName(Setting s) { return QLatin1String(RowOf(s).name); }

QString DefaultText(Setting s)
{
    // A default-constructed Properties holds only member initializers, so its slot is the default.
    Properties defaults;
    const Slot def = RowOf(s).at(defaults);
    if (def.text)
        return *def.text;
    if (def.number)
        return QString::number(*def.number);
    return FlagText(*def.flag);
}

void TakeStoredText(Properties &p, Setting s, const QString &text)
{
    Properties defaults;
    const Slot def = RowOf(s).at(defaults);
    const Slot slot = RowOf(s).at(p);
    if (slot.text)
        *slot.text = text;
    else if (slot.number)
        *slot.number = IntFromText(text, *def.number);
    else
        *slot.flag = FlagFromText(text, *def.flag);
}

// A non-negative value gets a blank where a minus sign would go: 25 gives " 25" and -30 gives
// "-30".
QString BlankSigned(int v) { return v >= 0 ? QLatin1Char(' ') + QString::number(v) : QString::number(v); }

QString FlagText(bool v) { return v ? QStringLiteral("-1") : QStringLiteral("0"); }

} // namespace larkpost
