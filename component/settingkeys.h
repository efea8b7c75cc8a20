#pragma once
// The stored settings: each value name with its default text, written once.

#include <QString>

namespace larkpost {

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

struct SettingKey {
    const char *name;
    const char *defaultText;
};

const SettingKey &Key(Setting s);

} // namespace larkpost
