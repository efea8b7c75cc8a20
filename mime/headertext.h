#pragma once
// Header values as 7-bit octets: unstructured text and display names (quoted strings or
// RFC 2047 encoded words), addresses, MIME parameters (RFC 2231), the Content-Base URL and
// the UUencode "begin" line. Every result is ASCII, holds CR LF only as a fold followed by
// a blank or tab, and keeps its lines within 998 octets (RFC 5322 2.1.1).
//
// Text that fits ISO-8859-1 comes out as it always has: as it is, in double quotes, or as
// "=?ISO-8859-1?B?" words of 42 characters. Text holding anything else (Windows-1252 extras
// such as the euro sign, C1 controls, every other script) becomes "=?UTF-8?B?" words.

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace larkpost {

// Where a text stands: 7-bit (nothing above 126), ISO-8859-1 with 8-bit characters, or
// beyond ISO-8859-1 (U+0080..U+009F count as beyond: no reader shows them as intended).
enum class TextRange { Ascii, Latin1, Unicode };
TextRange ClassifyText(QStringView text);

// A header value that starts at column (octets already on its first line) and is followed
// on its last line by trailing more octets. quote: a display name (quoted string when it
// stays plain), else unstructured text. CR, LF and NUL are blanks first (HeaderSafe).
struct HeaderValue {
    QByteArray text;
    bool asBefore = true;   // the form every earlier version wrote (plain, quoted or ISO words)
    int lastColumn = 0;     // octets on the last line, after column was counted in
};
HeaderValue EncodeHeaderValue(const QString &text, bool quote, int column, int trailing = 0);

// B-words of text's UTF-8 octets appended at column: never more than 45 octets a word, never
// a character cut in two, the first word sized to end by column 76 when it can; CR LF TAB
// between words. Returns the column after the last word.
int AppendUtf8Words(QByteArray &out, int column, QStringView text);

// An address for a header: HeaderSafe, a domain beyond ASCII in its IDNA form, and any other
// character beyond ASCII as "?". Never raw 8-bit.
QByteArray HeaderAddress(const QString &address);
// True when HeaderAddress keeps every character (nothing became "?") and the result fits
// RFC 5321's 254 octets.
bool IsWritableHeaderAddress(const QString &address);

// To/Cc entries "name <address>" joined by ", " CR LF TAB; names[i] may be missing or empty
// (the address in quotes stands in). column: octets before the first entry.
QByteArray AddressListValue(const QStringList &names, const QStringList &addresses, int column);
// The From text (also Disposition-Notification-To): the display name, or the address in
// quotes when the name is blank, then " <address>".
QByteArray FromValue(const QString &displayName, const QString &address, int column);

// One MIME parameter as whole lines without the final CR LF: TAB + param="value" for a plain
// ASCII value (quotes and backslashes escaped); else an RFC 2047 fallback in quotes for older
// readers, ";" CR LF, and the RFC 2231 form param*=utf-8''... (continued as param*0*, param*1*
// ... when it would pass column 78).
QByteArray ParameterLines(const char *param, const QString &value);

// The Content-Base value with its quotes: the URL quoted and escaped; characters beyond ASCII,
// controls and, once folding is needed, blanks percent-encoded (RFC 3987 3.1); a URL too
// long for one line folded with CR LF TAB, which RFC 2017 readers skip inside a URL.
QByteArray ContentBaseValue(const QString &url, int column);

// "begin 600 " + the file name: as it is when plain ASCII, else its UTF-8 octets
// percent-encoded (and "%" itself) so that uudecode gets an ASCII name that can be decoded.
QByteArray UUBeginLine(const QString &name);

} // namespace larkpost
