// The message text as pure functions: header order and content, text in every script
// (encoded words, RFC 2231 names, the body's charset and transfer encoding), long values,
// Content-IDs and the boundary, all without a socket.

#include "mime/attachments.h"
#include "mime/encoders.h"
#include "mime/headerblock.h"
#include "mime/headertext.h"
#include "mime/messagewriter.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QtTest>

#include <functional>

#include <cstring>

using namespace larkpost;

namespace {

// ---- readers, written from the RFCs, for what the writers produce ----

QString unquote(const QByteArray &quoted)
{
    // Drops the first and last byte without checking that they are quotes, then copies the rest
    // with each backslash removed and the character after it kept as is. A backslash at the very
    // end has nothing after it and is kept. Example: the bytes "a\"b" inside the quotes give a"b.
    QString out;
    const QString q = QString::fromLatin1(quoted.mid(1, quoted.size() - 2));
    for (qsizetype i = 0; i < q.size(); ++i)
        out += (q.at(i) == u'\\' && i + 1 < q.size()) ? q.at(++i) : q.at(i);
    return out;
}

// A header value as RFC 5322 unfolds it and RFC 2047 6.2 reads it: encoded words decoded,
// the white space between two encoded words dropped, a quoted string unquoted.
QString readBack(const QByteArray &value)
{
    // Removing only the CR LF pairs keeps the blank or tab that opened each continuation line,
    // which is how RFC 5322 unfolds a folded value.
    QByteArray v = value;
    v.replace("\r\n", "");
    // A value that both starts and ends with a quote is read as one quoted string and never split
    // into words, even if it holds encoded-word text.
    if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
        return unquote(v);
    // Only B-encoded words in the two charsets the writers use are recognised. Any other run,
    // including a Q-encoded word or a word with another charset, is taken as plain text.
    static const QRegularExpression word(QStringLiteral("^=\\?(UTF-8|ISO-8859-1)\\?B\\?([A-Za-z0-9+/=]*)\\?=$"));
    // Splits the value into alternating runs of white space and non-white space, so the white
    // space before each word can be held back until the next word decides whether it stays.
    static const QRegularExpression runs(QStringLiteral("[ \\t]+|[^ \\t]+"));
    QString out, pending;
    // Tracks whether the previous non-white run was an encoded word. Two encoded words separated
    // only by white space read as their texts joined with nothing between, while a plain run
    // always keeps the white space before it.
    bool lastEncoded = false;
    for (auto it = runs.globalMatch(QString::fromLatin1(v)); it.hasNext();) {
        const QString run = it.next().captured();
        if (run.at(0) == u' ' || run.at(0) == u'\t') {
            pending = run;
            continue;
        }
        // Each non-white run has to match the encoded-word pattern as a whole. A run such as
        // "x=?UTF-8?B?...?=" with text stuck to the word is therefore copied literally.
        const QRegularExpressionMatch m = word.match(run);
        if (m.hasMatch()) {
            const QByteArray bytes = QByteArray::fromBase64(m.captured(2).toLatin1());
            if (!lastEncoded)
                out += pending;
            // Only the two charsets named in the pattern can reach this point, so anything other
            // than UTF-8 here is ISO-8859-1.
            out += m.captured(1) == QLatin1String("UTF-8") ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes);
            lastEncoded = true;
        } else {
            out += pending + run;
            lastEncoded = false;
        }
        pending.clear();
    }
    // White space after the last run has no word to follow it, so it is appended unchanged.
    return out + pending;
}

// Minimal quoted-printable decoder. "=" followed by CR LF is a soft break and vanishes, and "="
// followed by two characters is read as a hex octet without any check on those characters. Hard CR
// LF pairs are copied. Example: "a=3Db=\r\nc" decodes to "a=bc".
QByteArray qpDecode(const QByteArray &text)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != '=') {
            out += text.at(i);
        } else if (text.mid(i + 1, 2) == "\r\n") {
            i += 2;
        } else {
            out += QByteArray::fromHex(text.mid(i + 1, 2));
            i += 2;
        }
    }
    return out;
}

// Thin wrapper so the RFC 2231 checks and the uuencode begin-line checks read the same way.
QByteArray percentDecode(const QByteArray &text) { return QByteArray::fromPercentEncoding(text); }

// The stateless flag means the decoder keeps nothing back for a later call, so a multi-byte
// sequence cut off at the end is reported as an error. A word or section that splits a character
// therefore fails.
bool validUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString s = decoder(bytes);
    return !decoder.hasError();
}

// Lines of a header value with the field name before it: none over 998, each continuation
// starting with a blank or tab, nothing but ASCII.
void checkLines(const QByteArray &field)
{
    // A null array passes at once. Otherwise every byte has to be 7-bit and non-NUL, and up to 200
    // bytes of the field are shown on failure.
    QVERIFY2(field.isNull() || std::all_of(field.begin(), field.end(), [](char c) { return uchar(c) < 0x80 && c != 0; }),
             field.left(200).constData());
    // Splitting on LF leaves a CR at the end of each line but the last. The field is passed
    // without its final CR LF, so the last line has none, and a bare LF anywhere fails the check
    // on the line before it.
    const QList<QByteArray> lines = field.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray l = lines.at(i);
        if (i + 1 < lines.size()) {
            QVERIFY(l.endsWith('\r'));
            l.chop(1);
        }
        // A CR left inside a line after the line break has been removed is a lone CR, which a
        // header may not contain.
        QVERIFY2(!l.contains('\r'), l.left(100).constData());
        QVERIFY2(l.size() <= 998, QByteArray::number(l.size()).constData());
        // Every line after the first is a continuation. It has to start with folding white space
        // and must not consist of white space alone.
        if (i > 0) {
            QVERIFY2(l.startsWith(' ') || l.startsWith('\t'), l.left(100).constData());
            QVERIFY2(!l.trimmed().isEmpty(), field.left(200).constData());   // RFC 5322 3.2.2
        }
    }
}

// ---- the message as every earlier version wrote it, for text that fits ISO-8859-1 ----

QByteArray todaysHeaderText(const QString &text, bool quote)
{
    // Expected header text for the code-page case. Any byte above 126 (DEL included) makes the
    // whole text ISO-8859-1 B-words of 42 octets each, that is 56 Base64 characters. Example: "ä"
    // plus 42 x gives two words, of 42 octets and 1 octet.
    const QByteArray bytes = text.toLatin1();
    if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) > 126; })) {
        QByteArrayList words;
        for (qsizetype i = 0; i < bytes.size(); i += 42)
            words += "=?ISO-8859-1?B?" + bytes.mid(i, 42).toBase64() + "?=";
        // Words are folded onto separate lines with CR LF TAB, so adjacent words read back with no
        // white space between them.
        return words.join("\r\n\t");
    }
    // Pure 7-bit text is written bare for a subject and quoted with QuoteEscaped for a display
    // name.
    return quote ? '"' + QuoteEscaped(text).toLatin1() + '"' : bytes;
}

QByteArray todaysEntry(const QString &name, const QString &address)
{
    // A blank or white-only display name is replaced by the address itself in quotes, so every
    // entry shows a name.
    const QByteArray shown = name.trimmed().isEmpty() ? '"' + address.toLatin1() + '"' : todaysHeaderText(name, true);
    return shown + " <" + address.toLatin1() + '>';
}

// Builds the whole expected message for text that fits ISO-8859-1, in a fixed field order. The
// sender's output has to match it byte for byte in asBeforeForCodePageText.
QByteArray todaysMessage(const MessageFields &m, const MessageStamp &s)
{
    QByteArray h = "Message-ID: <" + s.messageId.toLatin1() + ">\r\n";
    const QByteArray from = todaysEntry(m.fromDisplayName, m.from);
    h += "From: " + from + "\r\n";
    // The names list may be shorter than the addresses list. value(i) then gives an empty name and
    // the entry falls back to the quoted address.
    auto list = [](const QStringList &names, const QStringList &addresses) {
        QByteArrayList entries;
        for (qsizetype i = 0; i < addresses.size(); ++i)
            entries += todaysEntry(names.value(i), addresses.at(i));
        // Entries are joined with a comma and then folded, so each address after the first starts
        // a TAB continuation line.
        return entries.join(", \r\n\t");
    };
    h += "To: " + list(m.toNames, m.to) + "\r\n";
    if (!m.cc.isEmpty())
        h += "Cc: " + list(m.ccNames, m.cc) + "\r\n";
    h += "Subject: " + todaysHeaderText(m.subject, false) + "\r\n";
    if (!m.replyTo.isEmpty())
        h += "Reply-to: <" + m.replyTo.toLatin1() + ">\r\n";
    h += "Date: " + GetRFCDate(s.local, s.timeZoneOffset).toLatin1() + "\r\n";
    const QByteArray b = s.boundary.toLatin1();
    // Only encode type 0 gets MIME header lines. Any other type gets none of MIME-Version,
    // priority, receipt, Content-Type or Content-Base, and its attachments are written as uuencode
    // begin lines.
    if (m.encodeType == 0) {
        h += "MIME-Version: 1.0\r\n";
        // Priority 3 adds no priority fields. Any other value writes both the number and the
        // priority text.
        if (m.priority != 3)
            h += "X-Priority: " + QByteArray::number(m.priority) + "\r\nX-MSMail-Priority: " + m.priorityText.toLatin1() + "\r\n";
        // The receipt field repeats the exact From entry, folding and encoding included.
        if (m.receipt)
            h += "Disposition-Notification-To: " + from + "\r\n";
        // In a multipart message the preamble and the first boundary line sit inside the header
        // block, so the text part's own Content-Type follows directly after them.
        if (m.multipart)
            h += QByteArray("Content-Type: multipart/") + (m.related ? "related" : "mixed") + ";\r\n\tboundary=\"" + b
                 + "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n\r\n--" + b + "\r\n";
        // The charset is always iso-8859-1 here. The transfer encoding turns to 8bit as soon as
        // any body character is above 126.
        h += QByteArray("Content-Type: text/") + (m.asHTML ? "html" : "plain") + ";\r\n\tcharset=\"iso-8859-1\"\r\n";
        const bool eightBit = std::any_of(m.body.begin(), m.body.end(), [](QChar c) { return c.unicode() > 126; });
        h += QByteArray("Content-Transfer-Encoding: ") + (eightBit ? "8bit" : "7bit") + "\r\n";
        if (m.asHTML && !m.contentBase.isEmpty())
            h += "Content-Base: \"" + m.contentBase.toLatin1() + "\"\r\n";
    }
    // After the body's own CR LF, one more blank line separates it from the attachments, but only
    // when there are attachments.
    h += "\r\n" + m.body.toLatin1() + "\r\n";
    if (!m.attachments.isEmpty())
        h += "\r\n";
    for (const AttachmentHead &a : m.attachments) {
        if (m.encodeType != 0) {
            // A uuencode part is a begin line with mode 600 and the raw name, then the content
            // placeholder and "end".
            h += "begin 600 " + a.name.toLatin1() + "\r\nCONTENT\r\nend\r\n";
            continue;
        }
        // The same escaped name goes into both the Content-Type name and the Content-Disposition
        // filename parameters.
        const QByteArray q = QuoteEscaped(a.name).toLatin1();
        h += "--" + b + "\r\nContent-Type: " + a.contentType.toLatin1() + ";\r\n\tname=\"" + q
             + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n\tfilename=\"" + q + "\"\r\n";
        if (a.embedded && m.related)
            h += "Content-ID: <" + a.name.toLatin1() + "@embedded>\r\n";   // a msg-id needs its "@"
        h += "\r\nCONTENT\r\n\r\n";
    }
    // The closing boundary line comes only for multipart messages. A plain message just ends after
    // its body.
    if (m.multipart)
        h += "--" + b + "--\r\n";
    return h;
}

MessageStamp fixedStamp()
{
    // Fixed message id, local time, zone offset and boundary, so two builds of the same fields
    // give identical bytes and can be compared directly.
    return {QStringLiteral("20261206020209045.AbCdEfGhIjKlMnOpQrSt@mail.example.org"),
            QDateTime(QDate(2026, 12, 6), QTime(3, 2, 9)), QStringLiteral("+0100"),
            QStringLiteral("----_=_NextPart_000_0123ABCD.89EF4567")};
}

// The whole message the way the sender writes it, with "CONTENT" standing in for each file.
QByteArray writtenMessage(const MessageFields &m, const MessageStamp &s, bool eightBitMime = false)
{
    // The body is converted once. Its form, meaning charset and transfer encoding, is passed on to
    // each attachment header, so every part agrees with what the header block declares.
    const WireBody body = BodyForWire(m.body, eightBitMime);
    QByteArray out = ComposeMessage(m, s, body);
    for (int i = 0; i < m.attachments.size(); ++i) {
        out += AttachmentHeader(m, i, s.boundary, body.form);
        // The content placeholder is followed by "end" for uuencode and by a blank line for MIME,
        // the same as in todaysMessage.
        out += m.encodeType != 0 ? "CONTENT\r\nend\r\n" : "CONTENT\r\n\r\n";
    }
    return out + MessageClosing(m, s.boundary);
}

// Smallest valid message: one sender, one recipient, a plain subject and one body line, all ASCII.
// Each test changes only what it needs.
MessageFields basicFields()
{
    MessageFields m;
    m.from = QStringLiteral("me@example.org");
    m.to = QStringList{QStringLiteral("you@example.net")};
    m.subject = QStringLiteral("Hello");
    m.body = PrepareBodyLines(QStringLiteral("Body line"));
    return m;
}

// One header field as written, continuation lines included, without its final CR LF.
QByteArray headerField(const QByteArray &message, const QByteArray &name)
{
    // Prepending CR LF lets the first field be found by the same "\r\nName: " search as the
    // others. The head is cut just after the CR LF that ends the last field, so the blank line and
    // the body are never searched.
    const QByteArray head = "\r\n" + message.left(message.indexOf("\r\n\r\n") + 2);
    const qsizetype at = head.indexOf(QByteArray("\r\n" + name + ": "));
    if (at < 0)
        return QByteArray();
    // Starting just past the CR LF before the field name, each pass finds the end of a line and
    // continues while the next line starts with a blank or tab. Because the head always ends in CR
    // LF, the search always finds one.
    qsizetype end = at + 2;
    for (;;) {
        end = head.indexOf("\r\n", end);
        if (end + 2 < head.size() && (head.at(end + 2) == ' ' || head.at(end + 2) == '\t'))
            end += 2;
        else
            break;
    }
    // Returns the field name, colon and folded value without the final CR LF. A field that is
    // missing gives a null array, which checkLines accepts.
    return head.mid(at + 2, end - at - 2);
}

} // namespace

// Needed so MessageFields can serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(larkpost::MessageFields)

class TestHeaderBlock : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each slot with a _data partner is run once per row that partner adds. QtTest calls the slots
    // in the order they are declared.
    void asBeforeForCodePageText_data();
    void asBeforeForCodePageText();
    void headerOrder();
    void textBeyondLatin1_data();
    void textBeyondLatin1();
    void encodedWordSplits_data();
    void encodedWordSplits();
    void longValues_data();
    void longValues();
    void addresses_data();
    void addresses();
    void fileNameParameters_data();
    void fileNameParameters();
    void uuBeginLine_data();
    void uuBeginLine();
    void contentIds_data();
    void contentIds();
    void contentIdsMatchTheRewrite();
    void rewriteLengthensLines();
    void contentBase_data();
    void contentBase();
    void nulBecomesBlank();
    void bodyForms_data();
    void bodyForms();
    void quotedPrintable_data();
    void quotedPrintable();
    void quotedPrintableRoundTrip();
    void uuencodeInsideQuotedPrintable();
    void boundaryDrawnAgain();
    void boundaryUnpredictable();
    void sameHeaderFields_data();
    void sameHeaderFields();
};

// All rows use text that fits ISO-8859-1, where the sender's bytes must equal todaysMessage
// exactly.
void TestHeaderBlock::asBeforeForCodePageText_data()
{
    QTest::addColumn<MessageFields>("fields");
    MessageFields m = basicFields();
    QTest::newRow("plain defaults") << m;

    MessageFields u = basicFields();
    u.subject = QStringLiteral("Grüße aus Köln");
    u.fromDisplayName = QStringLiteral("Jürgen Müller");
    u.to = QStringList{QStringLiteral("a@example.org"), QStringLiteral("b@example.org")};
    // Two recipients but only one name, so the second To entry exercises the quoted-address
    // fallback.
    u.toNames = QStringList{QStringLiteral("Zoë")};
    u.cc = QStringList{QStringLiteral("c@example.org")};
    u.ccNames = QStringList{QStringLiteral("Ça va")};
    u.replyTo = QStringLiteral("r@example.org");
    u.priority = 1;
    u.priorityText = QStringLiteral("High");
    u.receipt = true;
    // The body holds a line that starts with a dot and some 8-bit characters, so both dot-stuffing
    // and the 8bit transfer encoding are covered.
    u.body = PrepareBodyLines(QStringLiteral("Grüße\r\n.dot\r\n½ °C"));
    QTest::newRow("ISO-8859-1 in every text") << u;

    MessageFields w = basicFields();
    // 43 characters with one above 126: todaysHeaderText cuts at 42 octets, giving a word of 42
    // and a word of 1.
    w.subject = QStringLiteral("ä") + QString(42, u'x');   // 43 characters: two words
    // 85 octets at 42 per word gives 42, 42 and 1, so three words folded onto three lines.
    w.fromDisplayName = QString(85, QChar(0xE9));           // three words
    w.body = PrepareBodyLines(QString(2000, u'ÿ'));         // cut at 998
    QTest::newRow("several words, long 8-bit body") << w;

    MessageFields q = basicFields();
    // DEL is above 126, so the whole subject becomes an ISO-8859-1 word even though its quotes and
    // backslash are 7-bit.
    q.subject = QStringLiteral("Say \"hi\" \\ \x7f");
    q.fromDisplayName = QStringLiteral("Say \"hi\" \\ there");
    q.toNames = QStringList{QStringLiteral("tab\there")};
    QTest::newRow("quotes, backslash, DEL, tab") << q;

    MessageFields h = basicFields();
    h.asHTML = true;
    h.contentBase = QStringLiteral("http://example.org/base/");
    h.body = PrepareBodyLines(QStringLiteral("<p>Grüße</p><img src=\"cid:logo.gif\">"));
    h.multipart = true;
    h.related = true;
    // The first attachment is embedded and the message is related, so it gets a Content-ID. The
    // second has quotes in its name and tests parameter escaping.
    h.attachments = {{QStringLiteral("logo.gif"), QStringLiteral("image/gif"), true},
                     {QStringLiteral("say \"hi\".pdf"), QStringLiteral("application/pdf"), false}};
    h.priority = 5;
    h.priorityText = QStringLiteral("Low");
    QTest::newRow("html, content base, embedded picture") << h;

    MessageFields x = basicFields();
    x.encodeType = 1;
    x.body = PrepareBodyLines(QStringLiteral("Grüße"));
    // Uuencode attachments with no content type, one with a doubled and a trailing blank kept in
    // its begin line.
    x.attachments = {{QStringLiteral("a.bin"), QString(), false}, {QStringLiteral("two  blanks .bin"), QString(), false}};
    QTest::newRow("uuencode") << x;

    MessageFields l = basicFields();
    l.subject = QString(998 - 9, u'y');   // "Subject: " and the text make exactly 998 octets
    // The From line comes to 6 for "From: ", 902 for the quoted name and 17 for the address in
    // brackets with its blank, 925 octets in all, which is still under 998.
    l.fromDisplayName = QString(900, u'n');
    QTest::newRow("longest lines that stay") << l;
}

void TestHeaderBlock::asBeforeForCodePageText()
{
    QFETCH(MessageFields, fields);
    const MessageStamp s = fixedStamp();
    // Byte-for-byte comparison of the whole message, header, body, placeholders and closing
    // boundary included.
    QCOMPARE(writtenMessage(fields, s), todaysMessage(fields, s));
}

void TestHeaderBlock::headerOrder()
{
    // Every optional field is switched on so the full order can be checked. The Cyrillic subject
    // forces encoded words onto continuation lines.
    MessageFields m = basicFields();
    m.cc = QStringList{QStringLiteral("c@example.org")};
    m.replyTo = QStringLiteral("r@example.org");
    m.priority = 1;
    m.priorityText = QStringLiteral("High");
    m.receipt = true;
    m.asHTML = true;
    m.contentBase = QStringLiteral("http://example.org/");
    m.subject = QStringLiteral("Привет");
    const QByteArray text = writtenMessage(m, fixedStamp());
    QStringList names;
    // Only the header part is scanned, and lines that start with a blank or tab are continuations,
    // so each field name is counted once.
    for (const QByteArray &line : text.left(text.indexOf("\r\n\r\n")).split('\n'))
        if (!line.startsWith('\t') && !line.startsWith(' '))
            names += QString::fromLatin1(line.left(line.indexOf(':')));
    // Content-Base comes last because asHTML is set. There is no multipart, so only the text
    // part's own Content-Type appears.
    QCOMPARE(names, (QStringList{"Message-ID", "From", "To", "Cc", "Subject", "Reply-to", "Date", "MIME-Version",
                                 "X-Priority", "X-MSMail-Priority", "Disposition-Notification-To", "Content-Type",
                                 "Content-Transfer-Encoding", "Content-Base"}));
}

void TestHeaderBlock::textBeyondLatin1_data()
{
    // Each row holds text that ISO-8859-1 cannot represent, or cannot represent as intended, such
    // as a C1 control, which forces UTF-8 words.
    QTest::addColumn<QString>("text");
    QTest::newRow("euro") << QStringLiteral("5 €");
    QTest::newRow("windows-1252 quotes and dashes") << QStringLiteral("„Zitat“ – gut — …");
    QTest::newRow("C1 control") << QStringLiteral("a\u0080b");
    QTest::newRow("cyrillic") << QStringLiteral("Привет из Lark Post");
    QTest::newRow("cjk") << QStringLiteral("山田 太郎");
    QTest::newRow("emoji") << QStringLiteral("😀 ok 😀");
    QTest::newRow("combining marks") << QStringLiteral("e\u0301 n\u0303");
    QTest::newRow("mixed") << QStringLiteral("naïve café — 😀 日本語");
    // 9 characters repeated 150 times gives far more than one line of encoded words, so folding
    // over many lines is covered.
    QTest::newRow("very long") << QStringLiteral("日本語のテキスト😀 ").repeated(150);
    // A lone high surrogate has no UTF-8 form, so it tests how the writer handles text it cannot
    // encode.
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + QStringLiteral("x");
}

// Subject and every display name of text beyond ISO-8859-1: UTF-8 words only, lines within
// 78, and the text read back (a lone surrogate has no UTF-8 form and reads back as U+FFFD).
void TestHeaderBlock::textBeyondLatin1()
{
    QFETCH(QString, text);
    MessageFields m = basicFields();
    m.subject = text;
    m.fromDisplayName = text;
    m.to = QStringList{QStringLiteral("a@example.org"), QStringLiteral("b@example.org")};
    m.toNames = QStringList{text, text};
    m.cc = QStringList{QStringLiteral("c@example.org")};
    m.ccNames = QStringList{text};
    m.receipt = true;
    const QByteArray message = writtenMessage(m, fixedStamp());
    // Round-tripping through UTF-8 turns a lone surrogate into U+FFFD and leaves all other text
    // unchanged, which gives the exact text the words should decode to.
    const QString expected = QString::fromUtf8(text.toUtf8());
    // Matches the trailing angle-bracket address together with the blank or fold before it, so
    // only the display-name part of each entry is read back.
    const QRegularExpression address(QStringLiteral("(\r\n\t| )<[^<>]*>$"));

    const QByteArray subject = headerField(message, "Subject");
    checkLines(subject);
    // Once any character is beyond ISO-8859-1, no word may use that charset, even for the Latin-1
    // letters in the mixed row.
    QVERIFY(!subject.contains("ISO-8859-1"));
    // Skips the 9 characters of "Subject: " before reading the value back.
    QCOMPARE(readBack(subject.mid(9)), expected);
    // The receipt field repeats the From entry, so it gets the same checks.
    for (const QByteArray field : {"From", "To", "Cc", "Disposition-Notification-To"}) {
        const QByteArray value = headerField(message, field);
        checkLines(value);
        for (const QByteArray &line : value.split('\n'))
            QVERIFY2(line.size() <= 79, line.constData());   // 78 and the CR
        // None of the rows contains a comma, so splitting on commas separates the entries. The
        // value starts after the field name, colon and blank.
        for (const QByteArray &entry : value.mid(field.size() + 2).split(','))
            QCOMPARE(readBack(QString::fromLatin1(entry).remove(address).toLatin1().trimmed()), expected);
    }
}

void TestHeaderBlock::encodedWordSplits_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("column");
    // A character of 2, 3 and 4 octets (a surrogate pair in UTF-16) at every position around
    // the 45-octet slice and around the shorter first slice of each column.
    const QString chars[] = {QStringLiteral("é"), QStringLiteral("€"), QStringLiteral("😀")};
    // The first word's octet budget depends on its column: min(45, (76 - column - 12) / 4 * 3),
    // where 12 counts "=?UTF-8?B?" and "?=". That gives 45 octets at column 1, 42 at 6, 39 at 9
    // and 24 at 29.
    for (int column : {1, 6, 9, 29}) {
        for (const QString &c : chars) {
            // Moving the first multi-octet character from offset 25 to 47 places it across each of
            // those budgets and across the 45-octet limit of later words, at every alignment.
            for (int before = 25; before <= 47; ++before) {
                const QString text = QString(before, u'a') + c + QString(50, u'b') + c + c;
                QTest::addRow("col %d, %d octets at %d", column, int(c.toUtf8().size()), before) << text << column;
            }
        }
        // 40 characters of 4 octets make 160 octets, and 45 is not a multiple of 4, so each full
        // word holds 44 octets.
        QTest::addRow("col %d, all 4-octet", column) << QStringLiteral("😀").repeated(40) << column;
        // 47 characters of 3 octets make 141 octets, and 45 is a multiple of 3, so full words hold
        // exactly 45 octets.
        QTest::addRow("col %d, all 3-octet", column) << QStringLiteral("語").repeated(47) << column;
    }
}

void TestHeaderBlock::encodedWordSplits()
{
    QFETCH(QString, text);
    QFETCH(int, column);
    QByteArray out;
    // Words are appended starting at the given column. The return value is the column where the
    // last word ends.
    const int end = AppendUtf8Words(out, column, text);
    const QList<QByteArray> lines = out.split('\n');
    // Every line must be a single word. Only continuation lines may start with a tab, and only the
    // last line may lack the CR.
    static const QRegularExpression word(QStringLiteral("^\t?=\\?UTF-8\\?B\\?([A-Za-z0-9+/]+=*)\\?=\r?$"));
    QList<QByteArray> octets;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString w = QString::fromLatin1(lines.at(i));
        const QRegularExpressionMatch m = word.match(w);
        QVERIFY2(m.hasMatch(), qPrintable(w));
        QVERIFY(w.startsWith(u'\t') == (i > 0));
        // The word's own length, without the CR at the end or the folding tab at the start.
        const int length = int(w.size() - (w.endsWith(u'\r') ? 1 : 0) - (i > 0 ? 1 : 0));
        QVERIFY2(length <= 75, qPrintable(w));                   // RFC 2047 2
        // A continuation word is counted from column 1 because of the tab before it. The word and
        // its starting column together must stay within 76.
        QVERIFY((i == 0 ? column : 1) + length <= 76);            // RFC 2047 2, the line
        octets += QByteArray::fromBase64(m.captured(1).toLatin1());
        // 45 octets encode to 60 Base64 characters, so a full word is 72 characters and fits the
        // 75-character limit.
        QVERIFY(!octets.last().isEmpty() && octets.last().size() <= 45);
        QVERIFY2(validUtf8(octets.last()), octets.last().toHex().constData()); // RFC 2047 5
    }
    // A word stops short only where the next character would not fit.
    for (qsizetype i = 0; i + 1 < octets.size(); ++i) {
        // Same budget formula as in the data function: full words after the first get 45 octets.
        const int budget = i == 0 ? std::min(45, (76 - column - 12) / 4 * 3) : 45;
        const QString next = QString::fromUtf8(octets.at(i + 1));
        // Takes the first character of the next word, both code units of a surrogate pair, and
        // measures it in UTF-8 octets.
        const qsizetype nextLength = QString(next.left(next.at(0).isHighSurrogate() ? 2 : 1)).toUtf8().size();
        // Greedy filling: a word is allowed to end early only if adding the next whole character
        // would go over its budget.
        QVERIFY(octets.at(i).size() + nextLength > budget);
    }
    // Joining all decoded words gives the original text, so no octet is lost or duplicated at a
    // split.
    QCOMPARE(QString::fromUtf8(octets.join()), text);
    // On one line the end column is the start column plus the word. After folding it is the length
    // of the last line, tab included.
    QCOMPARE(end, lines.size() == 1 ? column + int(lines.last().size()) : int(lines.last().size()));
}

void TestHeaderBlock::longValues_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("quote");
    QTest::addColumn<bool>("asBefore");
    // 600 copies of "word " with the final blank trimmed gives 2999 characters, each word
    // separated by one blank.
    const QString words = QStringLiteral("word ").repeated(600).trimmed();
    // Each case runs twice: as a subject (unquoted) and as a display name (quote set).
    for (bool quote : {false, true}) {
        const char *kind = quote ? "name" : "subject";
        QTest::addRow("%s: 3000 characters with blanks", kind) << words << quote << false;
        QTest::addRow("%s: 3000 characters without a blank", kind) << QString(3000, u'x') << quote << false;
        QTest::addRow("%s: runs apart by one and by two blanks", kind)
            << QString(1200, u'a') + u' ' + QString(1200, u'b') + QStringLiteral("  ") + QString(950, u'c') + QStringLiteral(" end")
            << quote << false;
        QTest::addRow("%s: a long run among short words", kind)
            << QStringLiteral("short ") + QString(2000, u'r') + QStringLiteral(" tail") << quote << false;
        QTest::addRow("%s: leading and double blanks", kind) << QStringLiteral("  a  b ") + words << quote << false;
        QTest::addRow("%s: quotes and backslashes", kind)
            << QStringLiteral("\"q\" \\ ").repeated(300) << quote << false;
        QTest::addRow("%s: line breaks", kind) << QStringLiteral("a\r\nb\nc\r").repeated(400) << quote << false;
        QTest::addRow("%s: 1041 blanks", kind) << QString(1041, u' ') << quote << false;
        QTest::addRow("%s: long words apart by 60 blanks", kind)
            << QString(800, u'x') + QString(60, u' ') + QString(800, u'y') << quote << false;
        QTest::addRow("%s: tabs and blanks", kind) << QStringLiteral("a \t \t ").repeated(300) << quote << false;
        // 3000 characters that fit ISO-8859-1 are the only long rows expected to keep the
        // code-page form, which asBefore records.
        QTest::addRow("%s: 8-bit ISO-8859-1", kind) << QString(3000, u'ü') << quote << true;
        QTest::addRow("%s: beyond ISO-8859-1", kind) << QString(3000, u'Ж') << quote << false;
    }
    // 989 characters plus the 9 of "Subject: " make exactly 998, so the line stays whole. One more
    // blank makes 999, and the value has to be folded.
    QTest::newRow("subject: 998 octets with the field name") << QString(989, u's') << false << true;
    QTest::newRow("subject: 999 octets with the field name") << QString(989, u's') + u' ' << false << false;
}

// Values too long for one line: every line within 998 octets, and the value read back.
void TestHeaderBlock::longValues()
{
    QFETCH(QString, text);
    QFETCH(bool, quote);
    QFETCH(bool, asBefore);
    // 9 is the column after "Subject: ". The result holds the folded text, whether the code-page
    // form was kept, and the column where the text ends.
    const HeaderValue v = EncodeHeaderValue(text, quote, 9);
    QCOMPARE(v.asBefore, asBefore);
    checkLines("Subject: " + v.text);
    // HeaderSafe gives the text the header is supposed to carry, so reading the folded lines back
    // must give exactly that.
    QCOMPARE(readBack(v.text), HeaderSafe(text));
    // After folding, the end column is the length of the last line. Without folding it is 9 plus
    // the whole value.
    QCOMPARE(v.lastColumn, int(v.text.contains('\n') ? v.text.size() - v.text.lastIndexOf('\n') - 1 : 9 + v.text.size()));

    // The same text as a display name in an address list and in From.
    if (quote) {
        // Columns 4 and 6 are the lengths of "To: " and "From: ". A long display name in either
        // list has to stay within the line rules and keep the address at the end.
        const QByteArray to = "To: " + AddressListValue({text, text}, {QStringLiteral("a@example.org"), QStringLiteral("b@example.org")}, 4);
        checkLines(to);
        const QByteArray from = "From: " + FromValue(text, QStringLiteral("me@example.org"), 6);
        checkLines(from);
        QVERIFY(from.endsWith("<me@example.org>"));
    }
}

void TestHeaderBlock::addresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<bool>("writable");
    // Each row gives the expected header bytes and whether the address is counted as writable.
    QTest::newRow("ascii") << QStringLiteral("a@example.org") << QByteArray("a@example.org") << true;
    QTest::newRow("blanks kept") << QStringLiteral(" a@example.org ") << QByteArray(" a@example.org ") << true;
    // CR LF together become one blank and the NUL becomes another, while the address is still
    // writable.
    QTest::newRow("line breaks and NUL") << QStringLiteral("a\r\n@x\0y.org") << QByteArray("a @x y.org") << true;
    // A non-ASCII domain is written in its IDNA ACE form and counts as writable. A non-ASCII local
    // part cannot be written that way.
    QTest::newRow("IDN domain") << QStringLiteral("a@bücher.example") << QByteArray("a@xn--bcher-kva.example") << true;
    QTest::newRow("8-bit local part") << QStringLiteral("jürgen@example.org") << QByteArray("j?rgen@example.org") << false;
    QTest::newRow("emoji local part") << QStringLiteral("😀@example.org") << QByteArray("?@example.org") << false;
    QTest::newRow("no @") << QStringLiteral("ü") << QByteArray("?") << false;
    // 256 characters, so over 254: written unchanged but reported as not writable.
    QTest::newRow("longer than 254") << QString(250, u'a') + QStringLiteral("@b.org") << QByteArray(250, 'a') + "@b.org" << false;
}

void TestHeaderBlock::addresses()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, written);
    QFETCH(bool, writable);
    QCOMPARE(HeaderAddress(address), written);
    QCOMPARE(IsWritableHeaderAddress(address), writable);
    // As the address part of an entry, and as the stand-in name when there is none.
    const QByteArray entry = AddressListValue({}, {address}, 4);
    checkLines("To: " + entry);
    QVERIFY2(entry.endsWith(QByteArray("<" + written + ">")), entry.constData());
    // Everything before the last "<" is the shown name. Read back, it must give the header-safe
    // address.
    QCOMPARE(readBack(entry.left(entry.lastIndexOf('<')).trimmed()), HeaderSafe(address).trimmed());
}

void TestHeaderBlock::fileNameParameters_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("plain");
    // plain marks names whose parameter must be exactly TAB name="escaped", with no RFC 2231
    // sections after it.
    QTest::newRow("ascii") << QStringLiteral("report.pdf") << true;
    QTest::newRow("quote and backslash") << QStringLiteral("say \"hi\" \\.txt") << true;
    // Line breaks become blanks, and the result is still plain ASCII.
    QTest::newRow("line breaks become blanks") << QStringLiteral("a\r\nb\nc.txt") << true;
    QTest::newRow("ISO-8859-1") << QStringLiteral("Grüße.bin") << false;
    QTest::newRow("cyrillic") << QStringLiteral("Отчёт 2026.pdf") << false;
    QTest::newRow("control character") << QStringLiteral("a\x1b[2J.txt") << false;
    // The name holds every RFC 2231 special character plus a non-ASCII letter, so each special has
    // to be percent-encoded in the sections.
    QTest::newRow("RFC 2231 specials") << QStringLiteral("ä*'%;=\"().txt") << false;
    // Names this long need several numbered RFC 2231 sections.
    QTest::newRow("long cjk, continued") << QStringLiteral("山田太郎の報告書").repeated(10) + QStringLiteral(".pdf") << false;
    QTest::newRow("long emoji, continued") << QStringLiteral("😀").repeated(60) << false;
}

// TAB name="..." as before for plain ASCII; otherwise encoded words in the quotes for old
// readers and the RFC 2231 form for the rest, both giving the name back.
void TestHeaderBlock::fileNameParameters()
{
    QFETCH(QString, name);
    QFETCH(bool, plain);
    const QString expected = HeaderSafe(name);
    // Both parameter names go through the same writer and must follow the same rules.
    for (const char *param : {"name", "filename"}) {
        const QByteArray lines = ParameterLines(param, name);
        // A field name line is placed in front so that the parameter lines are checked as
        // continuation lines.
        checkLines("Content-Type: x;\r\n" + lines);
        const QByteArray head = '\t' + QByteArray(param) + "=\"";
        QVERIFY(lines.startsWith(head));
        if (plain) {
            QCOMPARE(lines, head + QuoteEscaped(expected).toLatin1() + '"');
            continue;
        }
        // Splitting on ';' is enough because a section may not contain a raw ';' (see the
        // attribute-char check below), and the fallback is made of encoded words.
        const QList<QByteArray> parts = lines.split(';');
        QByteArray fallback = parts.first().mid(head.size());
        QVERIFY(fallback.endsWith('"'));
        fallback.chop(1);
        QCOMPARE(readBack(fallback), expected);
        QByteArray octets;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            QByteArray p = parts.at(i);
            QVERIFY(p.startsWith("\r\n\t"));
            p = p.mid(3);
            // A single section is written name*=utf-8''. Several are written name*0*=utf-8'',
            // name*1*=, and so on, with the charset given only in the first. Example: three parts
            // are the fallback plus sections 0 and 1.
            const QByteArray prefix = parts.size() == 2 ? QByteArray(QByteArray(param) + "*=utf-8''")
                                                       : QByteArray(QByteArray(param) + '*' + QByteArray::number(i - 1) + "*="
                                                                    + (i == 1 ? "utf-8''" : ""));
            QVERIFY2(p.startsWith(prefix), p.constData());
            // The section plus its leading tab must fit within 78 characters.
            QVERIFY(p.size() + 1 <= 78);
            const QByteArray section = p.mid(prefix.size());
            // Each section holds whole characters, and RFC 2231 attribute-chars only.
            QVERIFY(validUtf8(percentDecode(section)));
            for (const char c : section)
                QVERIFY2(c > ' ' && c < 0x7F && !strchr("*'()<>@,;:\\\"/[]?=", c), section.constData());
            octets += percentDecode(section);
        }
        // The decoded octets of all sections joined in order must give the full header-safe name.
        QCOMPARE(QString::fromUtf8(octets), expected);
    }
}

void TestHeaderBlock::uuBeginLine_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("line");
    // A plain ASCII name is copied as is, doubled and trailing blanks included.
    QTest::newRow("ascii as before") << QStringLiteral("two  blanks .bin") << QByteArray("begin 600 two  blanks .bin");
    QTest::newRow("percent stays when plain") << QStringLiteral("100%.txt") << QByteArray("begin 600 100%.txt");
    QTest::newRow("ISO-8859-1") << QStringLiteral("Grüße.bin") << QByteArray("begin 600 Gr%C3%BC%C3%9Fe.bin");
    // Once any character needs encoding, "%" is encoded as well, so the line can be decoded
    // without ambiguity. A lone "%" in a plain name stays literal.
    QTest::newRow("percent encoded with the rest") << QStringLiteral("ü 100%") << QByteArray("begin 600 %C3%BC 100%25");
    QTest::newRow("line break") << QStringLiteral("a\nb") << QByteArray("begin 600 a b");
    // A tab is percent-encoded, while a line break becomes a blank.
    QTest::newRow("tab") << QStringLiteral("a\tb") << QByteArray("begin 600 a%09b");
}

void TestHeaderBlock::uuBeginLine()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, line);
    QCOMPARE(UUBeginLine(name), line);
    // When encoded, a reader gets the name back by percent-decoding.
    if (line != "begin 600 " + HeaderSafe(name).toUtf8())
        QCOMPARE(QString::fromUtf8(percentDecode(line.mid(10))), HeaderSafe(name));
}

void TestHeaderBlock::contentIds_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("id");
    // A name that is already a valid dot-atom keeps its text and gets "@embedded". Every other
    // name gets the "_XX" escape of its UTF-8 octets and "@encoded", so the two forms can never
    // produce the same id.
    QTest::newRow("plain name") << QStringLiteral("logo.gif") << QStringLiteral("logo.gif@embedded");
    QTest::newRow("plain specials") << QStringLiteral("a!$*+-_~/b.gif") << QStringLiteral("a!$*+-_~/b.gif@embedded");
    QTest::newRow("angle brackets and blanks") << QStringLiteral("<x>y <z>.png>") << QStringLiteral("_3Cx_3Ey_20_3Cz_3E.png_3E@encoded");
    QTest::newRow("leading blank") << QStringLiteral("< foo.png>") << QStringLiteral("_3C_20foo.png_3E@encoded");
    QTest::newRow("line feed") << QStringLiteral("a\nb.png") << QStringLiteral("a_0Ab.png@encoded");
    // In the encoded form "_" itself is escaped as _5F, so "a_b c" cannot collide with a name that
    // already contains "_20".
    QTest::newRow("underscore escaped in the other form") << QStringLiteral("a_b c") << QStringLiteral("a_5Fb_20c@encoded");
    QTest::newRow("leading dot") << QStringLiteral(".hidden") << QStringLiteral("_2Ehidden@encoded");
    // Only the dot that would leave an empty atom is escaped. The first dot of the pair is kept.
    QTest::newRow("two dots") << QStringLiteral("a..b") << QStringLiteral("a._2Eb@encoded");
    QTest::newRow("trailing dot") << QStringLiteral("a.") << QStringLiteral("a_2E@encoded");
    QTest::newRow("at sign") << QStringLiteral("a@b") << QStringLiteral("a_40b@encoded");
    QTest::newRow("ISO-8859-1") << QStringLiteral("Grüße.gif") << QStringLiteral("Gr_C3_BC_C3_9Fe.gif@encoded");
    QTest::newRow("percent, quote, hash") << QStringLiteral("50%'#.gif") << QStringLiteral("50_25_27_23.gif@encoded");
}

void TestHeaderBlock::contentIds()
{
    QFETCH(QString, name);
    QFETCH(QString, id);
    QCOMPARE(ContentIdText(name), id);

    // RFC 5322 3.6.4 msg-id: dot-atom-text "@" dot-atom-text.
    static const QString atom = QStringLiteral("[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*");
    // Both sides of the "@" must be RFC 5322 dot-atom-text, which the escaping rules have to
    // guarantee.
    static const QRegularExpression msgId(QStringLiteral("^%1@%1$").arg(atom));
    QVERIFY(msgId.match(id).hasMatch());
    // Different names never share an id.
    const QStringList names{QStringLiteral("a b"), QStringLiteral("a_20b"), QStringLiteral("a_b"), QStringLiteral("a_5Fb"),
                            QStringLiteral("a@b"), QStringLiteral("a_40b"), name};
    QSet<QString> ids;
    for (const QString &n : names)
        ids.insert(ContentIdText(n));
    // The name from the row may already be in the list, so distinct names are counted through a
    // set too.
    QCOMPARE(ids.size(), QSet<QString>(names.begin(), names.end()).size());
}

void TestHeaderBlock::contentIdsMatchTheRewrite()
{
    const QStringList names{QStringLiteral("logo 1.gif"), QStringLiteral("Grüße.gif"), QStringLiteral("x>y.gif"),
                            QStringLiteral("\nlf.gif"), QStringLiteral("cr.gif\r")};
    // The references cover a full path, an 8-bit name, a ">" inside a name, a line feed inside a
    // name and a CR just before a CR LF.
    QString body = PrepareBodyLines(QStringLiteral("<img src=\"C:\\p\\logo 1.gif\"><img src=\"Grüße.gif\">"
                                                   "<img src=\"x>y.gif\"><img src=\"a\nlf.gif\"><img src=\"cr.gif\r\n\">"));
    QList<bool> embedded(names.size(), false);
    // Rewrites matching src references in the body to cid: references and records in embedded
    // which attachments were found.
    QVERIFY(ProcessEmbeddedFiles(body, names, embedded));
    // A name with a line break is never rewritten: its match could take half of a CR LF.
    QCOMPARE(embedded, (QList<bool>{true, true, true, false, false}));
    // Together with the next check, every CR and every LF in the body is still part of a CR LF
    // pair after the rewrite.
    QCOMPARE(body.count(QLatin1String("\r\n")), body.count(u'\n'));
    QCOMPARE(body.count(QLatin1String("\r\n")), body.count(u'\r'));

    MessageFields m = basicFields();
    m.asHTML = true;
    m.multipart = true;
    m.related = true;
    m.body = body;
    for (qsizetype i = 0; i < names.size(); ++i)
        m.attachments.append({names.at(i), QStringLiteral("image/gif"), embedded.at(i)});
    const MessageStamp s = fixedStamp();
    // Only the first three are embedded. Each must get a Content-ID equal to ContentIdText of its
    // name, and the body must reference that same id.
    for (int i = 0; i < 3; ++i) {
        const QByteArray part = AttachmentHeader(m, i, s.boundary, BodyForWire(body, false).form);
        const QString id = ContentIdText(names.at(i));
        QVERIFY(part.contains(QByteArray("\r\nContent-ID: <" + id.toLatin1() + ">\r\n")));
        QVERIFY2(body.contains(QStringLiteral("src=\"cid:") + id + u'"'), qPrintable(body));
    }
    // The fourth attachment was not rewritten, so its part header carries no Content-ID.
    QVERIFY(!AttachmentHeader(m, 3, s.boundary, BodyForm()).contains("Content-ID"));
}

// "cid:" and "@embedded" make each reference longer: a body line within 998 characters before the rewrite
// may pass it after. Such a body goes quoted-printable, which keeps the line whole.
void TestHeaderBlock::rewriteLengthensLines()
{
    // "<img src=a.gif>" is 15 characters, and 66 of them make a first line of 990 characters.
    QString body = PrepareBodyLines(QStringLiteral("<img src=a.gif>").repeated(66) + QStringLiteral("\r\nnext"));
    QCOMPARE(body.indexOf(u'\r'), 990);
    QList<bool> embedded{false};
    QVERIFY(ProcessEmbeddedFiles(body, {QStringLiteral("a.gif")}, embedded));
    // Each rewrite adds the 4 characters of "cid:" and the 9 of "@embedded", 13 in all: 990 + 66 ×
    // 13 = 1848, well past the 998 limit.
    QCOMPARE(body.indexOf(u'\r'), 990 + 66 * int(sizeof("cid:@embedded") - 1));
    const WireBody w = BodyForWire(body, false);
    // The long line forces quoted-printable, but the text still fits ISO-8859-1, so UTF-8 is not
    // chosen.
    QCOMPARE(w.form.encoding, TransferEncoding::QuotedPrintable);
    QCOMPARE(w.form.utf8, false);
    // 76 characters plus the CR.
    for (const QByteArray &line : w.bytes.split('\n'))
        QVERIFY(line.size() <= 77);
    // Decoding gives back the rewritten body with the long line whole, not cut.
    QCOMPARE(QString::fromLatin1(qpDecode(w.bytes)), body);
}

void TestHeaderBlock::contentBase_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("value");
    // A URL that needs no encoding is only quoted, blanks included.
    QTest::newRow("as before") << QStringLiteral("http://example.org/a b/") << QByteArray("\"http://example.org/a b/\"");
    QTest::newRow("quote escaped") << QStringLiteral("http://x/\"a\"/") << QByteArray("\"http://x/\\\"a\\\"/\"");
    // Non-ASCII characters become percent-encoded UTF-8. Once anything is encoded, the blank is
    // written %20 as well.
    QTest::newRow("beyond ASCII percent-encoded")
        << QStringLiteral("http://bücher.example/ü ß/") << QByteArray("\"http://b%C3%BCcher.example/%C3%BC%20%C3%9F/\"");
    // The NUL becomes one blank and CR LF becomes a single blank, giving two blanks in all.
    QTest::newRow("NUL and line breaks become blanks") << QStringLiteral("http://x/\0\r\n/") << QByteArray("\"http://x/  /\"");
    QTest::newRow("control characters percent-encoded") << QStringLiteral("http://x/\x1b\t/") << QByteArray("\"http://x/%1B%09/\"");
}

void TestHeaderBlock::contentBase()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, value);
    // 14 is the column after "Content-Base: ".
    QCOMPARE(ContentBaseValue(url, 14), value);
    // Longer than a line: folded (RFC 2017 readers drop the white space in a URL).
    const QString longUrl = QStringLiteral("http://example.org/") + QString(2000, u'x') + QStringLiteral("ü/");
    const QByteArray folded = ContentBaseValue(longUrl, 14);
    checkLines("Content-Base: " + folded);
    QByteArray joined = folded;
    joined.replace("\r\n\t", "");
    // Removing only the CR LF TAB folds gives the single quoted URL back, with nothing inserted at
    // the break points.
    QCOMPARE(joined, "\"http://example.org/" + QByteArray(2000, 'x') + "%C3%BC/\"");
}

void TestHeaderBlock::nulBecomesBlank()
{
    MessageFields m = basicFields();
    // Each string keeps its NUL because its length is given by the literal or passed explicitly.
    m.subject = QStringLiteral("a\0b");
    m.fromDisplayName = QString::fromUtf16(u"n\0m", 3);
    m.toNames = QStringList{QString::fromUtf16(u"t\0o", 3)};
    m.replyTo = QString::fromUtf16(u"r\0@example.org", 14);
    m.asHTML = true;
    m.contentBase = QString::fromUtf16(u"http://x/\0/", 11);
    m.body = PrepareBodyLines(QString::fromUtf16(u"b\0dy", 4));
    const QByteArray text = writtenMessage(m, fixedStamp());
    QVERIFY(!text.contains('\0'));
    // In header text a NUL becomes a blank, in the subject as well as in quoted display names.
    QVERIFY(text.contains("\r\nSubject: a b\r\n"));
    QVERIFY(text.contains("\r\nFrom: \"n m\" <me@example.org>\r\n"));
    QVERIFY(text.contains("\r\nTo: \"t o\" <you@example.net>\r\n"));
    // The reply address also gets a blank where the NUL was.
    QVERIFY(text.contains("\r\nReply-to: <r @example.org>\r\n"));
    QVERIFY(text.contains("\r\nContent-Base: \"http://x/ /\"\r\n"));
    // The body keeps its NUL, quoted-printable.
    QVERIFY(text.contains("\r\nContent-Transfer-Encoding: quoted-printable\r\n"));
    // The NUL survives only in the body, written as =00 under quoted-printable.
    QVERIFY(text.endsWith("\r\n\r\nb=00dy\r\n"));
}

void TestHeaderBlock::bodyForms_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("eightBitMime");
    QTest::addColumn<QString>("charset");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QByteArray>("wire");   // empty: only the invariants are checked
    // The row expects PrepareBodyLines to dot-stuff the line that starts with a dot. The 7bit form
    // sends the stuffed text unchanged.
    QTest::newRow("ascii") << QStringLiteral("a\r\n.b") << false << "iso-8859-1" << "7bit" << QByteArray("a\r\n..b");
    // DEL counts as 8-bit even though it is below 128.
    QTest::newRow("DEL is 8-bit") << QStringLiteral("\x7f") << false << "iso-8859-1" << "8bit" << QByteArray("\x7f");
    QTest::newRow("ISO-8859-1") << QStringLiteral("Grüße") << false << "iso-8859-1" << "8bit" << QByteArray("Gr\xfc\xdf" "e");
    // ISO-8859-1 text gets the same charset and encoding whether or not the server offers
    // 8BITMIME.
    QTest::newRow("ISO-8859-1, server with 8BITMIME") << QStringLiteral("ü") << true << "iso-8859-1" << "8bit" << QByteArray("\xfc");
    // The euro sign needs UTF-8. Without 8BITMIME, UTF-8 goes quoted-printable.
    QTest::newRow("euro") << QStringLiteral("5 €") << false << "utf-8" << "quoted-printable" << QByteArray("5 =E2=82=AC");
    QTest::newRow("euro, server with 8BITMIME") << QStringLiteral("5 €") << true << "utf-8" << "8bit" << QByteArray("5 \xe2\x82\xac");
    // The stuffing dots are taken off and each line-leading dot is written =2E, so
    // quoted-printable never depends on SMTP unstuffing.
    QTest::newRow("dot lines unstuffed then encoded") << QStringLiteral(".\r\n..x\r\nЖ") << false << "utf-8" << "quoted-printable"
                                                       << QByteArray("=2E\r\n=2E.x\r\n=D0=96");
    // A NUL forces quoted-printable even in 7-bit text, and the charset stays iso-8859-1.
    QTest::newRow("NUL in ascii") << QStringLiteral("a\0b") << false << "iso-8859-1" << "quoted-printable" << QByteArray("a=00b");
    // 8BITMIME does not allow a NUL either, so quoted-printable is used anyway.
    QTest::newRow("NUL with 8BITMIME") << QString::fromUtf16(u"Ж\0", 2) << true << "utf-8" << "quoted-printable" << QByteArray("=D0=96=00");
    // 998 characters of Cyrillic are 1996 octets: 8bit would pass the line limit.
    QTest::newRow("long UTF-8 line with 8BITMIME") << QString(998, u'Ж') << true << "utf-8" << "quoted-printable" << QByteArray();
    // 600 short lines of 2 octets each stay within 998 per line, so 8bit is allowed.
    QTest::newRow("short UTF-8 lines with 8BITMIME") << QStringLiteral("Ж\r\n").repeated(600) << true << "utf-8" << "8bit" << QByteArray();
    // 7 characters repeated 400 times give one line of 2800 characters. Quoted-printable soft
    // breaks carry it instead of cutting it.
    QTest::newRow("long UTF-8 line, not cut") << QStringLiteral("Привет ").repeated(400) << false << "utf-8" << "quoted-printable" << QByteArray();
    // White space at the end of a line must be encoded, or transport could strip it.
    QTest::newRow("trailing blanks and tabs") << QStringLiteral("Ж \r\nx\t") << false << "utf-8" << "quoted-printable"
                                              << QByteArray("=D0=96=20\r\nx=09");
}

// The body as it goes: the declared charset and transfer encoding, the bytes, and the line
// rules of the wire with the text read back.
void TestHeaderBlock::bodyForms()
{
    QFETCH(QString, body);
    QFETCH(bool, eightBitMime);
    QFETCH(QString, charset);
    QFETCH(QString, encoding);
    QFETCH(QByteArray, wire);
    const QString prepared = PrepareBodyLines(body);
    // The text is prepared first, as the sender does, then converted for the wire.
    const WireBody w = BodyForWire(prepared, eightBitMime);
    // A body that needs no UTF-8 goes alike with and without 8BITMIME: a sender may convert
    // it once for any server.
    if (!w.form.utf8) {
        const WireBody other = BodyForWire(prepared, !eightBitMime);
        QVERIFY(!other.form.utf8);
        QCOMPARE(int(other.form.encoding), int(w.form.encoding));
        QCOMPARE(other.bytes, w.bytes);
    }
    // The charset and encoding names must match what the header would declare for this form.
    QCOMPARE(QString::fromLatin1(CharsetName(w.form)), charset);
    QCOMPARE(QString::fromLatin1(TransferEncodingName(w.form)), encoding);
    if (!wire.isEmpty())
        QCOMPARE(w.bytes, wire);
    // No form may carry a NUL octet, whatever the charset.
    QVERIFY(!w.bytes.contains('\0'));
    QByteArray decoded;
    // Appending CR LF makes the last line end in CR like the others. The empty piece after the
    // final LF is skipped.
    for (const QByteArray &line : QByteArray(w.bytes + "\r\n").split('\n')) {
        if (line.isEmpty())
            continue;
        QVERIFY(line.endsWith('\r') && !line.chopped(1).contains('\r'));
        // The limit is 76 per line for quoted-printable and 998 for 7bit or 8bit, not counting the
        // CR.
        QVERIFY2(line.size() - 1 <= (encoding == QLatin1String("quoted-printable") ? 76 : 998), line.left(40).constData());
        // A line consisting of a single dot would end the SMTP DATA phase.
        QVERIFY(line != ".\r");
    }
    if (encoding == QLatin1String("quoted-printable")) {
        QVERIFY(std::all_of(w.bytes.begin(), w.bytes.end(), [](char c) { return uchar(c) < 0x80; }));
        // Quoted-printable output never starts a line with a dot, so decoding it needs no
        // unstuffing.
        QVERIFY(!w.bytes.startsWith('.') && !w.bytes.contains("\n."));
        decoded = qpDecode(w.bytes);
    } else {
        decoded = w.bytes;
        decoded.replace("\r\n.", "\r\n");   // SMTP takes the stuffed dots off again
        if (decoded.startsWith('.'))
            decoded.remove(0, 1);
    }
    // The expected text is the prepared body with one stuffing dot removed from each line that
    // starts with a dot.
    QString unstuffed = prepared;
    unstuffed.replace(QLatin1String("\r\n."), QLatin1String("\r\n"));
    if (unstuffed.startsWith(u'.'))
        unstuffed.remove(0, 1);
    // The decoded bytes are read in the declared charset and must equal the unstuffed text.
    QCOMPARE(charset == QLatin1String("utf-8") ? QString::fromUtf8(decoded) : QString::fromLatin1(decoded), unstuffed);
}

void TestHeaderBlock::quotedPrintable_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("utf8");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("empty") << QByteArray() << false << QByteArray();
    QTest::newRow("equals sign") << QByteArray("a=b") << false << QByteArray("a=3Db");
    QTest::newRow("trailing blank") << QByteArray("a ") << false << QByteArray("a=20");
    QTest::newRow("trailing tab") << QByteArray("a\t") << false << QByteArray("a=09");
    QTest::newRow("inner blank") << QByteArray("a b") << false << QByteArray("a b");
    // Only the dot at the start of the line is encoded. The dot at the end stays literal.
    QTest::newRow("leading dot") << QByteArray(".a.") << false << QByteArray("=2Ea.");
    // A CR or LF inside one line's bytes is data, so it is encoded and never treated as a line
    // break.
    QTest::newRow("controls") << QByteArray("\x01\x7f\r\n", 4) << false << QByteArray("=01=7F=0D=0A");
    QTest::newRow("76 characters fit") << QByteArray(76, 'x') << false << QByteArray(76, 'x');
    // 75 characters plus the soft-break "=" fill 76, and the remaining 2 go on the next line.
    QTest::newRow("77 characters break") << QByteArray(77, 'x') << false << QByteArray(75, 'x') + "=\r\nxx";
    // Adding "=FF" after 74 characters would need 77 with no room for a soft break, so the break
    // comes before the whole escape.
    QTest::newRow("no =XX cut by a break") << QByteArray(74, 'x') + "\xff" << false << QByteArray(74, 'x') + "=\r\n=FF";
    // A dot moved to the start of a new line by a soft break has to be encoded like any other
    // leading dot.
    QTest::newRow("a dot after a soft break") << QByteArray(75, 'x') + ".y" << false << QByteArray(75, 'x') + "=\r\n=2Ey";
    // With utf8 set, the 9 characters of the euro escapes stay together: 70 + 9 is over 76, so the
    // break comes before all of them.
    QTest::newRow("UTF-8 sequence kept on one line") << QByteArray(70, 'x') + "\xe2\x82\xac" << true
                                                     << QByteArray(70, 'x') + "=\r\n=E2=82=AC";
    // Without utf8, octets are placed one at a time: "=E2" fits at 73, but "=82" plus a soft-break
    // "=" would reach 77.
    QTest::newRow("the same octets one by one") << QByteArray(70, 'x') + "\xe2\x82\xac" << false
                                                << QByteArray(70, 'x') + "=E2=\r\n=82=AC";
}

void TestHeaderBlock::quotedPrintable()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, utf8);
    QFETCH(QByteArray, encoded);
    // The encoder appends, so the existing prefix must still be there.
    QByteArray out = "kept";
    QuotedPrintableLineAppend(line.constData(), line.size(), utf8, out);
    QCOMPARE(out, "kept" + encoded);
}

void TestHeaderBlock::quotedPrintableRoundTrip()
{
    // A fixed seed makes the 2000 random lines the same on every run.
    QRandomGenerator rng(2047);
    // 19 bytes with an explicit size, so the embedded NUL is kept. They mix blanks, "=", tabs, CR,
    // LF, a dot, valid multi-octet sequences and a stray 0xFF.
    const QByteArray alphabet = QByteArray("ab .=\t\r\n\0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff", 19);
    for (int round = 0; round < 2000; ++round) {
        QByteArray line;
        // Up to 399 bytes, so many lines need several soft breaks.
        const int n = int(rng.bounded(400));
        for (int i = 0; i < n; ++i)
            line += alphabet.at(int(rng.bounded(int(alphabet.size()))));
        const bool utf8 = rng.bounded(2);
        QByteArray out;
        QuotedPrintableLineAppend(line.constData(), line.size(), utf8, out);
        // Every random line must decode back exactly, whichever utf8 mode was drawn.
        QCOMPARE(qpDecode(out), line);
        for (const QByteArray &l : out.split('\n')) {
            const QByteArray t = l.endsWith('\r') ? l.chopped(1) : l;
            QVERIFY(t.size() <= 76);
            QVERIFY(!t.startsWith('.'));
            // No output line may end in a blank or tab, and no line may start with a dot.
            QVERIFY(t.isEmpty() || (t.back() != ' ' && t.back() != '\t'));
        }
        QVERIFY(std::all_of(out.begin(), out.end(), [](char c) { return uchar(c) < 0x80 && c != 0; }));
    }
}

void TestHeaderBlock::uuencodeInsideQuotedPrintable()
{
    // A UUencode message whose text needs UTF-8: MIME lines for the text, the "begin" line
    // and the "=" padding of each line quoted-printable.
    MessageFields m = basicFields();
    m.encodeType = 1;
    m.body = PrepareBodyLines(QStringLiteral("Привет"));
    m.attachments = {{QStringLiteral("a=b .bin"), QString(), false}};
    // Cyrillic text makes the body UTF-8, which a uuencode message otherwise never declares.
    const WireBody body = BodyForWire(m.body, false);
    const QByteArray head = HeaderBlock(m, fixedStamp(), body.form);
    // The header block ends with the MIME-Version, Content-Type and transfer-encoding lines after
    // Date, then the blank line.
    QVERIFY(head.endsWith("\r\nDate: Sun, 6 Dec 2026 03:02:09 +0100\r\nMIME-Version: 1.0\r\nContent-Type: text/plain;\r\n"
                          "\tcharset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"));
    // The "=" in the name is written =3D on the begin line because the text around it is
    // quoted-printable. No boundary is used.
    QCOMPARE(AttachmentHeader(m, 0, QString(), body.form), QByteArray("begin 600 a=3Db .bin\r\n"));
    QByteArray line = "#86)C" + UUEncodeLineBytes("ab", 2);
    // Starting at offset 5, only the tail after the prefix is quoted. The "=" padding becomes =3D
    // so the line decodes back correctly.
    QuoteUULineTail(line, 5);
    QCOMPARE(line, QByteArray("#86)C\"86(=3D"));
    QCOMPARE(qpDecode(line), "#86)C" + UUEncodeLineBytes("ab", 2));
    // With text that fits ISO-8859-1 nothing changes: no MIME line at all.
    m.body = PrepareBodyLines(QStringLiteral("Grüße"));
    // For text that fits ISO-8859-1 the uuencode header carries no MIME lines at all.
    QVERIFY(!HeaderBlock(m, fixedStamp(), BodyForWire(m.body, false).form).contains("MIME"));
}

void TestHeaderBlock::boundaryDrawnAgain()
{
    static const QRegularExpression form(QStringLiteral("^----_=_NextPart_000_[0-9A-F]{8}\\.[0-9A-F]{8}$"));
    // Same seed as below, so probe draws the values ChooseBoundary will see, two 32-bit numbers
    // per boundary.
    QRandomGenerator probe(99);
    const quint32 a = probe.generate();
    const QString first = BoundaryText(a, probe.generate());
    const quint32 b = probe.generate();
    const QString second = BoundaryText(b, probe.generate());
    QVERIFY(first != second);

    MessageFields m = basicFields();
    m.multipart = true;
    m.attachments = {{QStringLiteral("x.bin"), QString(), false}};
    // The body names the first draw as an attacker would who could predict it.
    m.body = PrepareBodyLines(QStringLiteral("--") + first + QStringLiteral("\r\nContent-Type: text/plain\r\n\r\nforged"));
    QRandomGenerator random(99);
    QCOMPARE(ChooseBoundary(random, BodyForWire(m.body, false), m), second);
    // The same for a file name that holds it.
    m.body = PrepareBodyLines(QStringLiteral("clean"));
    // The same rejection applies when an attachment name contains the first boundary.
    m.attachments = {{first + QStringLiteral(".bin"), QString(), false}};
    QRandomGenerator again(99);
    QCOMPARE(ChooseBoundary(again, BodyForWire(m.body, false), m), second);
    // Otherwise the first draw is it.
    m.attachments = {{QStringLiteral("x.bin"), QString(), false}};
    QRandomGenerator clean(99);
    const QString chosen = ChooseBoundary(clean, BodyForWire(m.body, false), m);
    // When nothing contains it, the first draw is kept and matches the expected form of two
    // 8-digit hex groups.
    QCOMPARE(chosen, first);
    QVERIFY(form.match(chosen).hasMatch());
}

void TestHeaderBlock::boundaryUnpredictable()
{
    // From the system's generator: no two messages share a boundary, whatever the clock says.
    MessageFields m = basicFields();
    const WireBody body = BodyForWire(m.body, false);
    QSet<QString> seen;
    // Each call draws from the system generator. All 1000 results must be distinct.
    for (int i = 0; i < 1000; ++i)
        seen.insert(ChooseBoundary(*QRandomGenerator::system(), body, m));
    QCOMPARE(seen.size(), 1000);
}

using FieldChange = std::function<void(MessageFields &)>;
// Lets a std::function serve as a QTest data column.
Q_DECLARE_METATYPE(FieldChange)

void TestHeaderBlock::sameHeaderFields_data()
{
    QTest::addColumn<FieldChange>("change");
    QTest::addColumn<bool>("same");   // the header lines may be reused across the change
    // Each row pairs a change to the fields with whether the fixed header lines should stay the
    // same.
    auto row = [](const char *name, bool same, FieldChange f) { QTest::newRow(name) << f << same; };
    // The body and attachments do not count: the form passed below comes from the base body, so
    // only the header fields themselves are compared.
    row("body", true, [](MessageFields &m) { m.body = QStringLiteral("other"); });
    row("attachment contents aside", true, [](MessageFields &m) { m.attachments.append({QStringLiteral("a.txt"), QStringLiteral("text/plain"), false}); });
    row("eightBitMime", true, [](MessageFields &m) { m.eightBitMime = true; });
    row("from", false, [](MessageFields &m) { m.from = QStringLiteral("other@example.org"); });
    row("from display name", false, [](MessageFields &m) { m.fromDisplayName = QStringLiteral("Me"); });
    row("to", false, [](MessageFields &m) { m.to.append(QStringLiteral("b@example.net")); });
    row("to names", false, [](MessageFields &m) { m.toNames = QStringList{QStringLiteral("You")}; });
    row("cc", false, [](MessageFields &m) { m.cc = QStringList{QStringLiteral("c@example.net")}; });
    // Cc names appear only with Cc addresses, so both are set.
    row("cc names", false, [](MessageFields &m) {
        m.cc = QStringList{QStringLiteral("c@example.net")};
        m.ccNames = QStringList{QStringLiteral("See")};
    });
    row("subject", false, [](MessageFields &m) { m.subject = QStringLiteral("Hello again"); });
    row("reply-to", false, [](MessageFields &m) { m.replyTo = QStringLiteral("r@example.org"); });
    row("priority", false, [](MessageFields &m) { m.priority = 1; });
    // Priority text is written only when priority is not 3, so priority is changed as well.
    row("priority text", false, [](MessageFields &m) {
        m.priority = 1;
        m.priorityText = QStringLiteral("High");
    });
    row("receipt", false, [](MessageFields &m) { m.receipt = true; });
    // Content-Base appears only in HTML, so asHTML is set too.
    row("content base", false, [](MessageFields &m) {
        m.asHTML = true;
        m.contentBase = QStringLiteral("http://example.org/");
    });
    row("HTML", false, [](MessageFields &m) { m.asHTML = true; });
    row("UUencode", false, [](MessageFields &m) { m.encodeType = 1; });
    row("multipart", false, [](MessageFields &m) { m.multipart = true; });
    // related has an effect only for multipart messages.
    row("related", false, [](MessageFields &m) {
        m.multipart = true;
        m.related = true;
    });
}

// Every change that alters the fixed header lines is seen by SameHeaderFields, so a sender
// that reuses them never writes stale ones; changes that leave them alone keep them.
void TestHeaderBlock::sameHeaderFields()
{
    QFETCH(FieldChange, change);
    QFETCH(bool, same);
    const MessageFields base = basicFields();
    MessageFields changed = base;
    change(changed);
    const QString boundary = fixedStamp().boundary;
    // Both line sets are built with the same form and boundary, so any difference comes from the
    // fields alone.
    const BodyForm form = BodyForWire(base.body, false).form;
    const HeaderLines a = FixedHeaderLines(base, boundary, form);
    const HeaderLines b = FixedHeaderLines(changed, boundary, form);
    QCOMPARE(SameHeaderFields(base, changed), same);
    // Lines before and after Date are compared separately, because Date itself changes from
    // message to message.
    QCOMPARE(a.beforeDate == b.beforeDate && a.afterDate == b.afterDate, same);
    // The parts put together are the header block itself.
    QCOMPARE(HeaderBlock(b, fixedStamp()), HeaderBlock(changed, fixedStamp(), form));
}

// No application object is created, because every test calls plain functions.
QTEST_APPLESS_MAIN(TestHeaderBlock)
#include "tst_headerblock.moc"
