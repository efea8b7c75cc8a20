#pragma once
// Pure text encoders of the component: Base64, UUencode, header words, and the Date,
// Message-ID and boundary texts. No sockets, clocks or settings inside: time and randomness
// are passed in.

#include <QByteArray>
#include <QDateTime>
#include <QRandomGenerator>
#include <QString>

namespace larkpost {

// RFC 2045 Base64: lines of 76 characters joined by CR LF, a last line of 4..76, final CR LF.
// Empty input gives an empty result. Input split at multiples of 57 bytes encodes piece by
// piece to exactly the text of the whole.
QByteArray EncodeBase64(const QByteArray &bytes);
// Appends the encoding of data[0..n) to out (no allocation when out has the capacity).
void EncodeBase64Append(const char *data, qsizetype n, QByteArray &out);

// Base64 of the text's ANSI bytes with every line break and the final CR LF; "" for "".
QString EncodeBase64String(const QString &text);

// Accepts exactly the 65-character alphabet; anything else makes the whole result "".
QString DecodeBase64String(const QString &str2Decode);

// One UUencoded line without its line end; "" for more than 63 characters.
QString UUEncodeLine(const QString &text);
// The same from bytes (file pieces of up to 45 bytes); empty for more than 63 bytes.
QByteArray UUEncodeLineBytes(const char *data, qsizetype n);
// The same appended to out (which keeps its bytes); nothing for more than 63 bytes.
void UUEncodeLineAppend(const char *data, qsizetype n, QByteArray &out);

// A UUencode line inside a quoted-printable text: the "=" padding from index from on becomes
// "=3D" (every other UUencode character is printable ASCII that quoted-printable keeps).
void QuoteUULineTail(QByteArray &line, qsizetype from);

// The text, the text in double quotes (with '"' and '\' escaped), ISO-8859-1 B-words when it
// fits ISO-8859-1 with a character above 126, UTF-8 B-words when it holds anything beyond;
// words joined by CR LF TAB. A value too long for one header line is folded (headertext.h).
QString EncodeHeaderText(const QString &text, bool quote);

// RFC 2045 6.7 quoted-printable of one line of octets (no line break in it), appended to out
// as lines of at most 76 characters joined by soft breaks ("=" CR LF). A "." that would begin
// a line is encoded, so the result never needs SMTP dot-stuffing; utf8 keeps a character's
// octets on one line.
void QuotedPrintableLineAppend(const char *data, qsizetype n, bool utf8, QByteArray &out);

// Sign and four digits from a UTC offset in minutes east of UTC (+60 gives "+0100").
QString TimeZoneOffsetText(int minutesEastOfUtc);
// The local offset now.
QString LocalTimeZoneOffset();

// "Sun, 6 Dec 2026 03:02:09 +0100" from a local date and time and the offset text.
QString GetRFCDate(const QDateTime &local, const QString &timeZoneOffset);

// 17 digits of the UTC time, ".", 20 characters from "A".."Z","a".."z","0".."8", "@", host.
QString GetMessageID(const QDateTime &utc, QRandomGenerator &random, const QString &host);

// "----_=_NextPart_000_" + 8 hex digits + "." + 8 hex digits (upper case).
QString BoundaryText(quint32 first, quint32 second);

} // namespace larkpost
