/*
 * Turns body text into CR LF lines and then into the bytes that go on the wire, and builds small
 * pieces of header text. PrepareBodyLines splits the text at every kind of line break and hands
 * each line to appendLine, which dot-stuffs it and cuts it when allowed. BodyForWire expects that
 * prepared text: it chooses the charset and transfer encoding, checks the bytes with fitsLines,
 * and otherwise falls back to quotedPrintableBody, which removes the stuffing dots before
 * encoding. AddressEntryText and FromHeaderText call the headertext functions at a fixed starting
 * column.
 */
#include "mime/messagewriter.h"

#include "mime/encoders.h"
#include "mime/headertext.h"
#include "text/textutil.h"

#include <algorithm>

namespace larkpost {

namespace {

constexpr qsizetype kMaxLine = 998; // RFC 5322 2.1.1, without the CR LF

// Appends one logical line, dot-stuffed and cut into pieces of at most 998 characters.
// RFC 5321 4.5.2: every line of the data that begins with "." is stuffed, pieces included,
// so a lone "." can never end the data early.
void appendLine(QString &out, const QChar *s, qsizetype n, bool cutLong)
{
    // Without cutting, only the line's own leading dot is stuffed and the line stays whole,
    // however long it is.
    if (!cutLong) {
        if (n > 0 && s[0] == QLatin1Char('.'))
            out.append(QLatin1Char('.'));
        out.append(s, n);
        return;
    }
    qsizetype pos = 0;
    for (;;) {
        const bool stuff = pos < n && s[pos] == QLatin1Char('.');
        // A stuffed dot takes one of the 998 places, so a piece that begins with "." carries at
        // most 997 characters of text after it.
        const qsizetype budget = stuff ? kMaxLine - 1 : kMaxLine;
        const qsizetype rest = n - pos;
        if (stuff)
            out.append(QLatin1Char('.'));
        if (rest <= budget) {
            out.append(s + pos, rest);
            return;
        }
        // Cut after the last blank that keeps the piece within the budget.
        qsizetype cut = budget;
        // Scans back from the last character that fits. The cut keeps the blank at the end of the
        // piece, so a blank at pos+500 gives cut 501. With no blank, cut stays at budget and the
        // line is cut hard.
        for (qsizetype i = pos + budget - 1; i >= pos; --i) {
            if (s[i] == QLatin1Char(' ')) {
                cut = i - pos + 1;
                break;
            }
        }
        out.append(s + pos, cut);
        out.append(QLatin1String("\r\n"));
        pos += cut;
    }
}

} // namespace

QString PrepareBodyLines(const QString &text)
{
    QString out;
    if (text.isEmpty())
        return out;
    out.reserve(text.size() + text.size() / 32 + 16);
    // For Latin-1 or ASCII text each character is one octet, so 998 characters means 998 octets.
    // Unicode text is left whole because BodyForWire can carry it as quoted-printable.
    const bool cutLong = ClassifyText(text) != TextRange::Unicode;
    const QChar *s = text.constData();
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i].unicode();
        if (c != u'\r' && c != u'\n')
            continue;
        appendLine(out, s + start, i - start, cutLong);
        out.append(QLatin1String("\r\n"));
        // CR LF counts as one break; a lone CR or a lone LF also gives one CR LF.
        if (c == u'\r' && i + 1 < n && s[i + 1] == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    // The text after the last break goes without a CR LF; when the text ends in a break this piece
    // is empty and appends nothing.
    appendLine(out, s + start, n - start, cutLong);
    return out;
}

QString HeaderSafe(const QString &text)
{
    auto unsafe = [](QChar c) { return c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.unicode() == 0; };
    if (std::none_of(text.begin(), text.end(), unsafe))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!unsafe(c)) {
            out.append(c);
            continue;
        }
        out.append(QLatin1Char(' '));
        // CR LF becomes one blank, not two.
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
            ++i;
    }
    return out;
}

QString QuoteEscaped(const QString &text)
{
    auto special = [](QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\\'); };
    if (std::none_of(text.begin(), text.end(), special))
        return text;
    QString out;
    out.reserve(text.size() + 2);
    for (const QChar c : text) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out.append(QLatin1Char('\\'));
        out.append(c);
    }
    return out;
}

QString AddressEntryText(const QString &displayName, const QString &address)
{
    // Column 4 is the width of "To: ", so folding matches the first entry of a To line.
    return QString::fromLatin1(AddressListValue({displayName}, {address}, 4));
}

QString FromHeaderText(const QString &fromDisplayName, const QString &fromAddress)
{
    // Column 6 is the width of "From: ".
    return QString::fromLatin1(FromValue(fromDisplayName, fromAddress, 6));
}

bool HasEightBitText(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() > 126; });
}

const char *CharsetName(const BodyForm &form) { return form.utf8 ? "utf-8" : "iso-8859-1"; }

const char *TransferEncodingName(const BodyForm &form)
{
    switch (form.encoding) {
    case TransferEncoding::SevenBit:
        return "7bit";
    case TransferEncoding::EightBit:
        return "8bit";
    case TransferEncoding::QuotedPrintable:
        break;
    }
    return "quoted-printable";
}

namespace {

// What 7bit and 8bit allow: CR only before LF, LF only after CR, no NUL, lines of at most
// 998 octets (RFC 2045 2.7, 2.8; RFC 5321 4.5.3.1.6).
bool fitsLines(const QByteArray &bytes)
{
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c == '\0')
            return false;
        if (c == '\r') {
            // i - lineStart is the length of the line before its CR; a CR without an LF after it,
            // or a line over 998 octets, fails.
            if (i + 1 >= bytes.size() || bytes.at(i + 1) != '\n' || i - lineStart > kMaxLine)
                return false;
            // Skips the LF and starts the next line after it.
            lineStart = ++i + 1;
        } else if (c == '\n') {
            return false;
        }
    }
    // Checks the last line, which has no CR LF; empty input passes.
    return bytes.size() - lineStart <= kMaxLine;
}

// Each line unstuffed (the prepared body carries SMTP's extra dots) and encoded anew; the
// encoder never starts a line with ".", so nothing needs stuffing again.
QByteArray quotedPrintableBody(const QByteArray &bytes, bool utf8)
{
    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    qsizetype start = 0;
    for (;;) {
        qsizetype end = bytes.indexOf("\r\n", start);
        const bool last = end < 0;
        if (last)
            end = bytes.size();
        qsizetype from = start;
        // Removes one stuffed dot, so a line written as ".." goes into the encoder as ".".
        if (from < end && bytes.at(from) == '.')
            ++from;
        QuotedPrintableLineAppend(bytes.constData() + from, end - from, utf8, out);
        if (last)
            return out;
        out += "\r\n";
        start = end + 2;
    }
}

} // namespace

WireBody BodyForWire(const QString &preparedBody, bool eightBitMime)
{
    WireBody w;
    const TextRange range = ClassifyText(preparedBody);
    w.form.utf8 = range == TextRange::Unicode;
    QByteArray bytes = w.form.utf8 ? preparedBody.toUtf8() : preparedBody.toLatin1();
    // ASCII goes 7bit and ISO-8859-1 goes 8bit whatever the server offered; UTF-8 goes 8bit only
    // with 8BITMIME. Any of them becomes quoted-printable when fitsLines fails.
    if ((!w.form.utf8 || eightBitMime) && fitsLines(bytes)) {
        w.form.encoding = range == TextRange::Ascii ? TransferEncoding::SevenBit : TransferEncoding::EightBit;
        w.bytes = std::move(bytes);
        return w;
    }
    w.form.encoding = TransferEncoding::QuotedPrintable;
    w.bytes = quotedPrintableBody(bytes, w.form.utf8);
    return w;
}

} // namespace larkpost
