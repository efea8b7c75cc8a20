#pragma once
// What postrider prints: one line per event or operation result, plain or JSON. Every text
// in it may come from a server, a DNS answer or a file, so control and format characters
// never reach the terminal as they came.

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace larkpost::cli {

// text with every control character (C0, DEL, C1) written as an escape: \r, \n, \t, else
// \xNN; format characters (Cf: bidirectional overrides and isolates, zero-width characters,
// U+FEFF...) and U+2028, U+2029 as \uNNNN, beyond the BMP as \UNNNNNNNN (Printable in
// text/textutil.h). Nothing else changes, so plain text reads as before.
QString PlainText(const QString &text);
// text as a JSON string literal, quotes included; control characters as \n, \r, \t or \u00NN,
// format characters and U+2028, U+2029 as \uNNNN (beyond the BMP as an escaped surrogate pair).
QString JsonString(const QString &text);

// The lines, without their line end.
QString StatusLine(bool json, const QString &status);
// StatusLine as UTF-8 with its line end, appended to out without an intermediate string:
// several statuses are printed per message.
void AppendStatusLine(QByteArray &out, bool json, const QString &status);
QString SendFailedLine(bool json, const QString &explanation);
QString TextResultLine(bool json, const QString &operation, const QString &result);
QString FlagResultLine(bool json, const QString &operation, bool result);
// "Get NAME: value"; flags as true/false, integers as numbers, anything else as text.
QString GetLine(bool json, const QString &name, const QVariant &value);
QString PingLine(bool json, bool result, const QString &address, const QString &roundTripTime,
                 const QString &dataSize, bool dataMatch);

} // namespace larkpost::cli
