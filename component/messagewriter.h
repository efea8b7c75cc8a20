#pragma once
// Texts of the written message that depend only on their inputs: body line rules and the
// pieces of the address headers.

#include <QString>

namespace larkpost {

// Every CR LF, lone CR and lone LF is a line break, written as CR LF. A line (or a piece cut
// from a long line) that begins with "." gets one more "."; lines longer than 998
// characters are cut after the last blank at or before 998, else at 998.
QString PrepareBodyLines(const QString &text);

// A header value never starts a new header line: each CR LF, CR or LF becomes one blank.
QString HeaderSafe(const QString &text);

// '"' and '\' escaped with a backslash, for use inside a quoted string.
QString QuoteEscaped(const QString &text);

// One entry of a To or Cc header: the encoded display name, or the address in quotes when
// the name is empty, then " <" + address + ">".
QString AddressEntryText(const QString &displayName, const QString &address);

// The From header text; also used by Disposition-Notification-To.
QString FromHeaderText(const QString &fromDisplayName, const QString &fromAddress);

} // namespace larkpost
