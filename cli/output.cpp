/*
 * Formats each line postrider prints, either as plain text or as a one-line JSON object. Every
 * text that may come from outside passes through PlainText or JsonString before it goes into a
 * line. Fixed keys, true/false and integers are written as they are. PlainText leaves text
 * untouched unless it holds something unprintable and then hands it to Printable, while JsonString
 * escapes one UTF-16 code unit at a time.
 */
#include "cli/output.h"

#include "text/textutil.h"

#include <limits>

namespace larkpost::cli {

namespace {

// C0, DEL and C1: the characters a terminal may act on instead of showing.
bool isControl(char16_t u) { return u < 0x20 || (u >= 0x7F && u < 0xA0); }

QString hex2(char16_t u) { return QStringLiteral("%1").arg(int(u), 2, 16, QLatin1Char('0')); }

QString hex4(char16_t u) { return QStringLiteral("%1").arg(int(u), 4, 16, QLatin1Char('0')); }

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

QString PlainText(const QString &text)
{
    // Checking first lets the common, fully printable text go back as it came, without a rebuilt
    // copy.
    if (HasUnprintable(text))
        return Printable(text, std::numeric_limits<qsizetype>::max());
    return text;
}

QString JsonString(const QString &text)
{
    QString out = QStringLiteral("\"");
    const qsizetype n = text.size();
    // i is advanced a second time inside the loop when a surrogate pair is consumed, so each pair
    // is handled once.
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            // JSON needs only C0 escaped; DEL, C1, the format characters and the line and
            // paragraph separators are too, for whoever reads the stream raw. Beyond the BMP
            // as the escaped surrogate pair (RFC 8259 7).
            if (isControl(c.unicode())) {
                out += QLatin1String("\\u00") + hex2(c.unicode());
            } else if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
                const QChar low = text.at(++i);
                if (IsUnprintable(QChar::surrogateToUcs4(c, low))) {
                    out += QLatin1String("\\u") + hex4(c.unicode()) + QLatin1String("\\u") + hex4(low.unicode());
                } else {
                    // A printable pair is copied as both code units, so characters beyond the BMP,
                    // such as emoji, pass through unescaped.
                    out += c;
                    out += low;
                }
            } else if (IsUnprintable(c.unicode())) {
                out += QLatin1String("\\u") + hex4(c.unicode());
            } else {
                out += c;
            }
        }
    }
    return out + QLatin1Char('"');
}

QString StatusLine(bool json, const QString &status)
{
    if (json)
        return QStringLiteral("{\"event\":\"Status\",\"Status\":") + JsonString(status) + QLatin1Char('}');
    return QStringLiteral("Status: ") + PlainText(status);
}

void AppendStatusLine(QByteArray &out, bool json, const QString &status)
{
    if (json) {
        // The JSON form reuses StatusLine; only the plain form is built straight into the byte
        // buffer.
        out += StatusLine(true, status).toUtf8();
    } else {
        out += "Status: ";
        out += PlainText(status).toUtf8();
    }
    out += '\n';
}

QString SendFailedLine(bool json, const QString &explanation)
{
    if (json)
        return QStringLiteral("{\"event\":\"SendFailed\",\"Explanation\":") + JsonString(explanation) + QLatin1Char('}');
    return QStringLiteral("SendFailed: ") + PlainText(explanation);
}

QString TextResultLine(bool json, const QString &operation, const QString &result)
{
    if (json)
        return QStringLiteral("{\"operation\":") + JsonString(operation) + QStringLiteral(",\"result\":")
            + JsonString(result) + QLatin1Char('}');
    return PlainText(operation) + QStringLiteral(": ") + PlainText(result);
}

QString FlagResultLine(bool json, const QString &operation, bool result)
{
    if (json)
        return QStringLiteral("{\"operation\":") + JsonString(operation) + QStringLiteral(",\"result\":")
            + flag(result) + QLatin1Char('}');
    return PlainText(operation) + QStringLiteral(": ") + flag(result);
}

QString GetLine(bool json, const QString &name, const QVariant &value)
{
    QString shown;
    // Bool is tested before Int. Numbers and flags stay unquoted in JSON, so Get SMTPPort gives
    // "result":25 and the plain "Get SMTPPort: 25". Any other type goes through toString and is
    // escaped.
    if (value.typeId() == QMetaType::Bool)
        shown = flag(value.toBool());
    else if (value.typeId() == QMetaType::Int)
        shown = QString::number(value.toInt());
    else
        shown = json ? JsonString(value.toString()) : PlainText(value.toString());
    if (json)
        return QStringLiteral("{\"operation\":\"Get\",\"name\":") + JsonString(name) + QStringLiteral(",\"result\":")
            + shown + QLatin1Char('}');
    return QStringLiteral("Get ") + PlainText(name) + QStringLiteral(": ") + shown;
}

QString PingLine(bool json, bool result, const QString &address, const QString &roundTripTime,
                 const QString &dataSize, bool dataMatch)
{
    if (json)
        return QStringLiteral("{\"operation\":\"Ping\",\"result\":") + flag(result) + QStringLiteral(",\"Address\":")
            + JsonString(address) + QStringLiteral(",\"RoundTripTime\":") + JsonString(roundTripTime)
            + QStringLiteral(",\"DataSize\":") + JsonString(dataSize) + QStringLiteral(",\"DataMatch\":")
            + flag(dataMatch) + QLatin1Char('}');
    // Example plain form: "Ping: true Address=HOST RoundTripTime=... DataSize=...
    // DataMatch=false", with each text through PlainText.
    return QStringLiteral("Ping: ") + flag(result) + QStringLiteral(" Address=") + PlainText(address)
        + QStringLiteral(" RoundTripTime=") + PlainText(roundTripTime) + QStringLiteral(" DataSize=")
        + PlainText(dataSize) + QStringLiteral(" DataMatch=") + flag(dataMatch);
}

} // namespace larkpost::cli
