/*
 * Builds message texts that depend only on their inputs. PrepareBodyLines turns every line break
 * into CR LF and passes each logical line to appendLine, which adds the leading dot and cuts the
 * line into pieces of at most 998 characters. HeaderSafe turns line breaks in header values into
 * blanks. QuoteEscaped, AddressEntryText and FromHeaderText combine HeaderSafe and
 * EncodeHeaderText into "name <address>" entries. No state is shared between calls.
 */
#include "component/messagewriter.h"

#include "component/encoders.h"
#include "component/textutil.h"

namespace larkpost {

namespace {

constexpr qsizetype kMaxLine = 998; // RFC 5322 2.1.1, without the CR LF

// Appends one logical line, dot-stuffed and cut into pieces of at most 998 characters.
// RFC 5321 4.5.2: every line of the data that begins with "." is stuffed, pieces included,
// so a lone "." can never end the data early.
void appendLine(QString &out, const QChar *s, qsizetype n)
{
    qsizetype pos = 0;
    for (;;) {
        const bool stuff = pos < n && s[pos] == QLatin1Char('.');
        // A piece that gets the extra dot spends one character on it, so its text budget is 997.
        // For example, a 1000-character line starting with "." gets the added dot and then its
        // first 997 characters, unless a blank earlier in that span gives a shorter cut.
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
        // Searches backward from the last position inside the budget. A blank at i ends a piece of
        // i - pos + 1 characters that includes the blank. With no blank in the window, cut stays
        // at the full budget and a word is split.
        for (qsizetype i = pos + budget - 1; i >= pos; --i) {
            if (s[i] == QLatin1Char(' ')) {
                cut = i - pos + 1;
                break;
            }
        }
        out.append(s + pos, cut);
        out.append(QLatin1String("\r\n"));
        // The next piece is checked again for a leading dot, because a cut can leave one at its
        // start.
        pos += cut;
    }
}

} // namespace

QString PrepareBodyLines(const QString &text)
{
    QString out;
    if (text.isEmpty())
        return out;
    // Reserves a little extra room for added dots and CR LF pairs. Anything beyond that still
    // works, because QString grows as needed.
    out.reserve(text.size() + text.size() / 32 + 16);
    const QChar *s = text.constData();
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i].unicode();
        if (c != u'\r' && c != u'\n')
            continue;
        appendLine(out, s + start, i - start);
        out.append(QLatin1String("\r\n"));
        // A CR followed by LF counts as one break, so "a\r\nb" gives two lines, not three.
        if (c == u'\r' && i + 1 < n && s[i + 1] == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    // The text after the last break is written without a trailing CR LF. A text ending in a break
    // therefore ends in CR LF, and the empty remainder adds nothing.
    appendLine(out, s + start, n - start);
    return out;
}

QString HeaderSafe(const QString &text)
{
    // A value with no CR or LF is returned unchanged, without copying character by character.
    if (!text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n')))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r')) {
            out.append(QLatin1Char(' '));
            // CR LF becomes one blank, not two.
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
        } else if (c == QLatin1Char('\n')) {
            out.append(QLatin1Char(' '));
        } else {
            out.append(c);
        }
    }
    return out;
}

QString QuoteEscaped(const QString &text)
{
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
    QString name;
    if (!displayName.isEmpty())
        name = EncodeHeaderText(HeaderSafe(displayName), true);
    else
        name = QLatin1Char('"') + QuoteEscaped(HeaderSafe(TrimBlanks(address))) + QLatin1Char('"');
    // The address goes between angle brackets after HeaderSafe, without encoding.
    return name + QLatin1String(" <") + HeaderSafe(address) + QLatin1Char('>');
}

QString FromHeaderText(const QString &fromDisplayName, const QString &fromAddress)
{
    QString name;
    // Here a display name made only of blanks counts as empty, so the quoted address stands in for
    // it.
    if (!TrimBlanks(fromDisplayName).isEmpty())
        name = EncodeHeaderText(HeaderSafe(fromDisplayName), true);
    else
        name = QLatin1Char('"') + QuoteEscaped(HeaderSafe(fromAddress)) + QLatin1Char('"');
    return name + QLatin1String(" <") + HeaderSafe(fromAddress) + QLatin1Char('>');
}

} // namespace larkpost
