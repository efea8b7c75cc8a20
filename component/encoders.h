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

// The text, the text in double quotes (with '"' and '\' escaped), or ISO-8859-1 B-words
// joined by CR LF TAB when any ANSI byte is above 126.
QString EncodeHeaderText(const QString &text, bool quote);

// Sign and four digits from a UTC offset in minutes east of UTC (+60 gives "+0100").
QString TimeZoneOffsetText(int minutesEastOfUtc);
// The local offset now.
QString LocalTimeZoneOffset();

// "Sun, 6 Dec 2026 03:02:09 +0100" from a local date and time and the offset text.
QString GetRFCDate(const QDateTime &local, const QString &timeZoneOffset);

// 17 digits of the UTC time, ".", 20 characters from "A".."Z","a".."z","0".."8", "@", host.
QString GetMessageID(const QDateTime &utc, QRandomGenerator &random, const QString &host);

// "----_=_NextPart_000_" + 8 hex digits of the day serial + "." + 8 hex digits of the
// day fraction times 100,000,000 (rounded half to even).
QString BoundaryText(const QDateTime &local);

} // namespace larkpost
