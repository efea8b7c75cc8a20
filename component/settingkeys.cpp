#include "component/settingkeys.h"

#include <iterator>

namespace larkpost {

namespace {

struct Row {
    Setting id;
    SettingKey key;
};

constexpr Row kKeys[] = {
    {Setting::PersistentSettings, {"PersistentSettings", "0"}},
    {Setting::From, {"From", ""}},
    {Setting::FromDisplayName, {"FromDisplayName", ""}},
    {Setting::Pop3Host, {"Pop3Host", ""}},
    {Setting::RemoteHost, {"RemoteHost", ""}},
    {Setting::RemotePort, {"RemotePort", "25"}},
    {Setting::SMTPHostValidation, {"SMTPHostValidation", "3"}},
    {Setting::EmailValidation, {"EmailValidation", "1"}},
    {Setting::ConnectTimeout, {"ConnectTimeout", "40"}},
    {Setting::MessageTimeout, {"MessageTimeout", "60"}},
    {Setting::ConnectRetry, {"ConnectRetry", "4"}},
    {Setting::EncodeType, {"EncodeType", "0"}},
    {Setting::Username, {"Username", ""}},
    {Setting::UseAuthentication, {"UseAuthentication", "False"}},
    {Setting::UsePopAuthentication, {"UsePopAuthentication", "False"}},
    {Setting::MaxRecipients, {"MaxRecipients", "100"}},
    {Setting::TLSMode, {"TLSMode", "0"}},
    {Setting::CACertificates, {"CACertificates", ""}},
    {Setting::AuthMechanism, {"AuthMechanism", ""}},
    {Setting::Pop3Port, {"Pop3Port", "0"}},
};

constexpr bool InOrder()
{
    for (std::size_t i = 0; i < std::size(kKeys); ++i)
        if (static_cast<std::size_t>(kKeys[i].id) != i)
            return false;
    return true;
}
static_assert(InOrder(), "settings table out of enum order");

} // namespace

const SettingKey &Key(Setting s) { return kKeys[static_cast<std::size_t>(s)].key; }

} // namespace larkpost
