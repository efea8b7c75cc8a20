#pragma once
// Texts of the written message that depend only on their inputs: body line rules, the body
// as it goes on the wire, and the pieces of the address headers.

#include <QByteArray>
#include <QString>

namespace larkpost {

// Every CR LF, lone CR and lone LF is a line break, written as CR LF. A line (or a piece cut
// from a long line) that begins with "." gets one more "."; lines longer than 998
// characters are cut after the last blank at or before 998, else at 998. Text holding
// characters beyond ISO-8859-1 is not cut: it goes as UTF-8 in quoted-printable (or 8bit
// when every line fits), which keeps long lines whole.
QString PrepareBodyLines(const QString &text);

// Any character above 126: the body is not 7-bit.
bool HasEightBitText(const QString &text);

enum class TransferEncoding { SevenBit, EightBit, QuotedPrintable };
struct BodyForm {
    bool utf8 = false;   // charset "utf-8", else "iso-8859-1"
    TransferEncoding encoding = TransferEncoding::SevenBit;
};
const char *CharsetName(const BodyForm &form);
const char *TransferEncodingName(const BodyForm &form);

// A prepared body (PrepareBodyLines, then perhaps the "cid:" rewrite) as it goes between the
// header's empty line and the CR LF that ends it. Text that fits ISO-8859-1 goes as its
// bytes, 7bit or 8bit, as always; text beyond it as UTF-8, 8bit only when the server offered
// 8BITMIME. Either becomes quoted-printable when it holds NUL or a line longer than 998
// octets, which 7bit and 8bit forbid (RFC 2045 2.7, 2.8). Only CR LF line ends, no NUL, no
// line over 998 octets, every line beginning with "." stuffed.
struct WireBody {
    BodyForm form;
    QByteArray bytes;
};
WireBody BodyForWire(const QString &preparedBody, bool eightBitMime);

// A header value never starts a new header line and holds no NUL: each CR LF, CR, LF or NUL
// becomes one blank.
QString HeaderSafe(const QString &text);

// '"' and '\' escaped with a backslash, for use inside a quoted string.
QString QuoteEscaped(const QString &text);

// One entry of a To or Cc header: the encoded display name, or the address in quotes when
// the name is empty, then " <" + address + ">" (as on the first line of "To: ").
QString AddressEntryText(const QString &displayName, const QString &address);

// The From header text; also used by Disposition-Notification-To.
QString FromHeaderText(const QString &fromDisplayName, const QString &fromAddress);

} // namespace larkpost
