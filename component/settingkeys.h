#pragma once
// The component's property values and its stored settings. A default is the initial value of
// its member (here, in SessionSettings or in MessageSettings) and nothing else: a stored
// setting's default text and its fallback for unreadable text are derived from it.

#include "mime/headerblock.h"
#include "smtp/request.h"

#include <QLatin1String>
#include <QString>

namespace larkpost {

// What only the component itself uses.
struct ComponentOptions {
    int persistentSettings = 0;   // 0 or -1, any non-zero value is on
    int smtpHostValidation = 3;
    int emailAddressValidation = 1;
    int maxRecipients = 100;
};

// The properties that a stored setting can fill; Send copies the first two as they are.
struct Properties {
    SessionSettings connection;   // heloDomain and request stay unset here
    MessageSettings message;
    ComponentOptions options;
};

enum class Setting {
    PersistentSettings,
    From,
    FromDisplayName,
    Pop3Host,
    RemoteHost,
    RemotePort,
    SMTPHostValidation,
    EmailValidation,
    ConnectTimeout,
    MessageTimeout,
    ConnectRetry,
    EncodeType,
    Username,
    UseAuthentication,
    UsePopAuthentication,
    MaxRecipients,
    TLSMode,
    CACertificates,
    AuthMechanism,
    Pop3Port,
};
inline constexpr int kSettingCount = int(Setting::Pop3Port) + 1;

QLatin1String SettingName(Setting s);
// What a setting missing from the store reads as: its property's default.
QString DefaultText(Setting s);
// Puts a stored text into its property, unchecked; a number or flag that does not convert (a
// hand-edited store) gives the property's default.
void TakeStoredText(Properties &p, Setting s, const QString &text);

// The stored forms: " 25" / "-30" for integers that carry a sign position, "-1" / "0" for flags.
QString BlankSigned(int v);
QString FlagText(bool v);

} // namespace larkpost
