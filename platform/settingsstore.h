#pragma once
// The per-user settings store: text values under application "vbPostrider", section
// "Settings", in the INI file <config>/vbPostrider/vbPostrider.ini, where <config> is
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config. The variable is read on
// every call, so a change takes effect at once. The file is readable by its owner only.

#include <QString>

namespace larkpost {

// The stored text, or def when it is absent, not a text (a hand-written "@Rect(...)" and the
// like) or the store cannot be read. A hand-written value with bare commas, which the INI
// reader splits, comes back joined with ", ". A settings file that is a symbolic link is
// read through; but a file (or link target) that is not a regular file, has more than one
// name (a hard link) or is not owned by the user (effective user ID) is not read at all:
// every name gives def.
QString ReadStoredSetting(const QString &name, const QString &def);
// What became of a write. Refused: the settings file is a symbolic link or not a regular
// file, which is never written through (a link's target may be any file of the user's), or
// it is a hard link (a second name of a file that may be anywhere) or owned by another user;
// the caller should say so. Any other failure (a read-only folder, a full disk) is Failed
// and, like before, not worth a word.
enum class StoreWrite { Written, Failed, Refused };

// Stores the text exactly (leading blanks and quotes included). A file the INI reader
// finds damaged is first copied to vbPostrider.ini.bak, since rewriting it drops the lines
// it could not parse. When the write is Refused and refusal is given, *refusal is the
// reason as the end of a sentence that starts with the file's path: "is a symbolic link or
// not a regular file", "is a hard link" or "is owned by another user".
StoreWrite WriteStoredSetting(const QString &name, const QString &text, QString *refusal = nullptr);
// Where the store lives now (for tests and diagnostics).
QString StoredSettingsPath();

} // namespace larkpost
