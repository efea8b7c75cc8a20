#pragma once
// The per-user settings store: text values under application "vbPostrider", section
// "Settings", in an INI file below $XDG_CONFIG_HOME (else ~/.config), readable by its owner only.

#include <QString>

namespace larkpost {

// The stored text, or def when it is absent or the store cannot be read.
QString ReadStoredSetting(const QString &name, const QString &def);
// Stores the text exactly (leading blanks and quotes included); a failure is ignored.
void WriteStoredSetting(const QString &name, const QString &text);
// Where the store lives now (for tests and diagnostics).
QString StoredSettingsPath();

} // namespace larkpost
