#include "mime/headertext.h"

#include "mime/messagewriter.h"
#include "text/textutil.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace larkpost {

namespace {

constexpr int kMaxLine = 998;      // RFC 5322 2.1.1, without the CR LF
constexpr int kSoftLine = 78;      // RFC 5322 2.1.1: SHOULD
constexpr int kWordLine = 76;      // RFC 2047 2: a line holding an encoded word
constexpr int kUtf8Slice = 45;     // octets per word: 60 Base64 characters, a word of 72
constexpr qsizetype kIsoSlice = 42;
// Folds go before blanks, and a line never holds white space alone. So a line may have to
// take a run of blanks and the word after it whole: a word longer than kLongRun or a run of
// blanks longer than kLongBlanks would pass 998 octets, and the text goes as encoded words.
constexpr qsizetype kLongRun = 850;
constexpr qsizetype kLongBlanks = 64;

const char kHex[] = "0123456789ABCDEF";

bool isAscii(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// Printable ASCII and the tab: what a quoted string or a plain parameter can hold as it is.
bool isPlainPrintable(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c.unicode() >= 0x20 && c.unicode() < 0x7F) || c == u'\t';
    });
}

// Octets outside keep become "%XX".
template <typename Keep>
QByteArray percentEncoded(const QByteArray &bytes, Keep keep)
{
    QByteArray out;
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (keep(b)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// Anything but blanks and tabs: a line may not hold white space alone (RFC 5322 3.2.2).
bool hasText(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c != u' ' && c != u'\t'; });
}

QByteArray quoted(const QString &text)
{
    return '"' + QuoteEscaped(text).toLatin1() + '"';
}

// Octets on the last line of text, which started at column.
int lastColumn(const QByteArray &text, int column)
{
    const qsizetype fold = text.lastIndexOf("\r\n");
    return fold < 0 ? column + int(text.size()) : int(text.size() - fold - 2);
}

// ISO-8859-1 B-words of 42 characters each, as every earlier version wrote them.
QByteArray isoWords(const QString &text)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); i += kIsoSlice) {
        if (i > 0)
            out += "\r\n\t";
        out += "=?ISO-8859-1?B?" + text.mid(i, kIsoSlice).toLatin1().toBase64() + "?=";
    }
    return out;
}

HeaderValue utf8Value(const QString &text, int column)
{
    HeaderValue v;
    v.asBefore = false;
    v.lastColumn = AppendUtf8Words(v.text, column, text);
    return v;
}

// A quoted display name too long for one line: folded before blanks inside the quotes
// (unfolding gives the name back); a run that no line can hold makes it encoded words.
HeaderValue foldedQuoted(const QString &text, int column)
{
    const QStringList words = text.split(u' ');
    for (const QString &w : words)
        if (QuoteEscaped(w).size() > kLongRun)
            return utf8Value(text, column);
    HeaderValue v;
    v.asBefore = false;
    v.text = "\"";
    int col = column + 1;
    bool lineUsed = true;   // the opening quote
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QByteArray piece = QuoteEscaped(words.at(i)).toLatin1();
        if (i > 0) {
            // Only before text: a fold before blanks alone could leave a line of white space.
            if (lineUsed && hasText(words.at(i)) && col + 1 + piece.size() > kSoftLine) {
                v.text += "\r\n";
                col = 0;
                lineUsed = false;
            }
            v.text += ' ';
            ++col;
        }
        v.text += piece;
        col += int(piece.size());
        lineUsed = lineUsed || hasText(words.at(i));
    }
    v.text += '"';
    v.lastColumn = col + 1;
    return v;
}

// Unstructured text too long for one line: folded before blanks; runs that no line can hold
// become encoded words. Neighbouring runs go into one span with the blanks between them, as
// a reader drops the white space between two encoded words (RFC 2047 6.2).
HeaderValue foldedUnstructured(const QString &text, int column)
{
    const QStringList words = text.split(u' ');
    const qsizetype n = words.size();
    auto isLong = [&](qsizetype i) { return words.at(i).size() > kLongRun; };

    HeaderValue v;
    v.asBefore = false;
    int col = column;
    bool lineUsed = false;
    for (qsizetype i = 0; i < n;) {
        qsizetype last = i;   // the item is words[i..last]
        bool encoded = isLong(i);
        if (encoded) {
            for (qsizetype k = i + 1; k < n && (isLong(k) || words.at(k).isEmpty()); ++k)
                if (isLong(k))
                    last = k;
        }
        const int width = encoded ? 20 : int(words.at(i).size());
        if (i > 0) {
            if (lineUsed && (encoded || hasText(words.at(i))) && col + 1 + width > kSoftLine) {
                v.text += "\r\n";
                col = 0;
                lineUsed = false;
            }
            v.text += ' ';
            ++col;
        }
        if (encoded) {
            col = AppendUtf8Words(v.text, col, words.mid(i, last - i + 1).join(u' '));
        } else {
            v.text += words.at(i).toLatin1();
            col += int(words.at(i).size());
        }
        // A line of white space alone is never folded off.
        lineUsed = lineUsed || encoded || hasText(words.at(i));
        i = last + 1;
    }
    v.lastColumn = col;
    return v;
}

QByteArray headerAddress(const QString &address, bool *lossless)
{
    const QString t = HeaderSafe(address);
    *lossless = true;
    if (isAscii(t))
        return t.toLatin1();
    const qsizetype at = t.lastIndexOf(u'@');
    QString local = at < 0 ? t : t.left(at);
    QByteArray domain;
    if (at >= 0) {
        const QString d = t.mid(at + 1);
        domain = isAscii(d) ? d.toLatin1() : QUrl::toAce(d);
        if (domain.isEmpty() && !d.isEmpty()) {
            local = t;   // no IDNA form: the whole address falls back
            domain.clear();
        }
    }
    QByteArray out;
    out.reserve(t.size());
    for (const QChar c : std::as_const(local)) {
        if (c.unicode() < 0x80) {
            out += char(c.unicode());
        } else {
            // A low surrogate was counted with its high half.
            if (!c.isLowSurrogate())
                out += '?';
            *lossless = false;
        }
    }
    if (local.size() != t.size())
        out += '@' + domain;
    return out;
}

// The RFC 2231 value: the parameter's UTF-8 octets, "%XX" where attribute-char does not allow
// them as they are (RFC 2231 7, RFC 2045 5.1 tspecials).
QByteArray rfc2231Octets(const QString &text)
{
    return percentEncoded(text.toUtf8(), [](unsigned char b) {
        return b > 0x20 && b < 0x7F && !std::strchr("*'%()<>@,;:\\\"/[]?=", b);
    });
}

} // namespace

TextRange ClassifyText(QStringView text)
{
    TextRange range = TextRange::Ascii;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u <= 126)
            continue;
        if (u > 0xFF || (u >= 0x80 && u < 0xA0))
            return TextRange::Unicode;
        range = TextRange::Latin1;
    }
    return range;
}

int AppendUtf8Words(QByteArray &out, int column, QStringView text)
{
    const QByteArray bytes = text.toUtf8();
    const qsizetype n = bytes.size();
    int col = column;
    for (qsizetype pos = 0; pos < n;) {
        qsizetype slice = kUtf8Slice;
        if (pos == 0) {
            // The first word shares its line with whatever came before it.
            const qsizetype room = (kWordLine - col - 12) / 4 * 3;
            if (room >= 4)
                slice = std::min(slice, room);
        } else {
            out += "\r\n\t";
            col = 1;
        }
        qsizetype end = std::min(pos + slice, n);
        // Back to the start of a character: RFC 2047 5 forbids splitting one over two words.
        while (end < n && end > pos + 1 && (static_cast<unsigned char>(bytes.at(end)) & 0xC0) == 0x80)
            --end;
        const QByteArray word = "=?UTF-8?B?" + bytes.mid(pos, end - pos).toBase64() + "?=";
        out += word;
        col += int(word.size());
        pos = end;
    }
    return col;
}

HeaderValue EncodeHeaderValue(const QString &text, bool quote, int column, int trailing)
{
    const QString t = HeaderSafe(text);
    switch (ClassifyText(t)) {
    case TextRange::Latin1: {
        HeaderValue v;
        v.text = isoWords(t);
        v.lastColumn = lastColumn(v.text, column);
        return v;
    }
    case TextRange::Unicode:
        return utf8Value(t, column);
    case TextRange::Ascii:
        break;
    }
    HeaderValue v;
    v.text = quote ? quoted(t) : t.toLatin1();
    if (column + v.text.size() + trailing <= kMaxLine) {
        v.lastColumn = column + int(v.text.size());
        return v;
    }
    qsizetype blanks = 0;
    for (const QChar c : t) {
        blanks = (c == u' ' || c == u'\t') ? blanks + 1 : 0;
        if (blanks > kLongBlanks)
            return utf8Value(t, column);
    }
    return quote ? foldedQuoted(t, column) : foldedUnstructured(t, column);
}

QByteArray HeaderAddress(const QString &address)
{
    bool lossless = true;
    return headerAddress(address, &lossless);
}

bool IsWritableHeaderAddress(const QString &address)
{
    bool lossless = true;
    const QByteArray bytes = headerAddress(address, &lossless);
    return lossless && bytes.size() <= 254;
}

namespace {

// "name <address>" at col; trailing: octets that follow on the same line.
void appendAddressEntry(QByteArray &out, int &col, const QString &shown, const QString &address, int trailing)
{
    const QByteArray addr = HeaderAddress(address);
    const qsizetype tail = addr.size() + 3;   // " <" + address + ">"
    const HeaderValue name = EncodeHeaderValue(shown, true, col, int(tail) + trailing);
    out += name.text;
    col = name.lastColumn;
    // A new way of writing the name may fold before the address too; the old ways never did.
    if (!name.asBefore && col + tail + trailing > kSoftLine) {
        out += "\r\n\t<" + addr + '>';
        col = int(addr.size()) + 3;
    } else {
        out += " <" + addr + '>';
        col += int(tail);
    }
}

} // namespace

QByteArray AddressListValue(const QStringList &names, const QStringList &addresses, int column)
{
    QByteArray out;
    int col = column;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const bool more = i + 1 < addresses.size();
        const QString name = names.value(i);
        appendAddressEntry(out, col, name.isEmpty() ? TrimBlanks(addresses.at(i)) : name, addresses.at(i), more ? 2 : 0);
        if (more) {
            out += ", \r\n\t";
            col = 1;
        }
    }
    return out;
}

QByteArray FromValue(const QString &displayName, const QString &address, int column)
{
    QByteArray out;
    int col = column;
    appendAddressEntry(out, col, TrimBlanks(displayName).isEmpty() ? address : displayName, address, 0);
    return out;
}

QByteArray ParameterLines(const char *param, const QString &value)
{
    const QString t = HeaderSafe(value);
    const QByteArray head = '\t' + QByteArray(param) + "=\"";
    if (isPlainPrintable(t)) {
        const QByteArray q = QuoteEscaped(t).toLatin1();
        if (head.size() + q.size() + 1 <= kMaxLine)
            return head + q + '"';
    }
    // Readers that know no RFC 2231 take encoded words inside the quotes.
    QByteArray out = head;
    AppendUtf8Words(out, int(head.size()), t);
    out += '"';

    const QByteArray octets = rfc2231Octets(t);
    const QByteArray single = '\t' + QByteArray(param) + "*=utf-8''" + octets;
    if (single.size() <= kSoftLine) {
        out += ";\r\n" + single;
        return out;
    }
    // RFC 2231 3: numbered sections, each on its own line, never cutting a "%XX" or a
    // character's octets apart.
    qsizetype pos = 0;
    for (int section = 0; pos < octets.size(); ++section) {
        const QByteArray lead = '\t' + QByteArray(param) + '*' + QByteArray::number(section) + "*="
                                + (section == 0 ? "utf-8''" : "");
        const qsizetype room = kSoftLine - lead.size() - 1;   // the ";" after it
        qsizetype end = pos;
        qsizetype cut = pos;
        while (end < octets.size()) {
            const qsizetype step = octets.at(end) == '%' ? 3 : 1;
            if (end + step - pos > room)
                break;
            end += step;
            // A cut may follow this unit unless the next one continues the same character.
            const bool nextContinues = end + 2 < octets.size() && octets.at(end) == '%'
                                       && (QByteArray::fromHex(octets.mid(end + 1, 2)).at(0) & 0xC0) == 0x80;
            if (!nextContinues)
                cut = end;
        }
        if (cut == pos)
            cut = end > pos ? end : std::min(pos + 3, octets.size());
        out += ";\r\n" + lead + octets.mid(pos, cut - pos);
        pos = cut;
    }
    return out;
}

QByteArray ContentBaseValue(const QString &url, int column)
{
    const QString t = HeaderSafe(url);
    if (isPlainPrintable(t) && !t.contains(u'\t')) {
        const QByteArray q = quoted(t);
        if (column + q.size() <= kMaxLine)
            return q;
    }
    // RFC 3987 3.1: an IRI becomes a URI by percent-encoding its UTF-8 octets.
    const QByteArray encoded = percentEncoded(t.toUtf8(), [](unsigned char b) {
        return b > 0x20 && b < 0x7F && b != '"' && b != '\\';
    });
    if (column + encoded.size() + 2 <= kMaxLine)
        return '"' + encoded + '"';
    // RFC 2017 3.1: white space that folds a URL is no part of it.
    QByteArray out = "\"";
    int col = column + 1;
    for (qsizetype pos = 0; pos < encoded.size();) {
        qsizetype end = std::min(pos + (kWordLine - col), encoded.size());
        // Never inside a "%XX".
        for (qsizetype k = std::max(pos, end - 2); k < end; ++k)
            if (encoded.at(k) == '%')
                end = k;
        if (end <= pos)
            end = std::min(pos + 3, encoded.size());
        if (pos > 0) {
            out += "\r\n\t";
            col = 1;
        }
        out += encoded.mid(pos, end - pos);
        col += int(end - pos);
        pos = end;
    }
    out += '"';
    return out;
}

QByteArray UUBeginLine(const QString &name)
{
    const QString t = HeaderSafe(name);
    if (isPlainPrintable(t) && !t.contains(u'\t'))
        return "begin 600 " + t.toLatin1();
    return "begin 600 " + percentEncoded(t.toUtf8(), [](unsigned char b) { return b >= 0x20 && b < 0x7F && b != '%'; });
}

} // namespace larkpost
