/*
 * Builds the bytes of a message's header and the framing around its body and attachments.
 * FixedHeaderLines computes everything that does not change between sends: the address and subject
 * lines that go before Date, and the MIME lines that go after it. HeaderBlock and ComposeMessage
 * then add the Message-ID and Date from a MessageStamp around those lines. A message is laid out
 * in this order: ComposeMessage, then one AttachmentHeader per attachment, each followed by its
 * encoded data, then MessageClosing. SameHeaderFields compares each MessageFields field that
 * FixedHeaderLines reads, but the fixed lines also depend on the boundary text and body form,
 * which it does not compare.
 */
#include "mime/headerblock.h"

#include "mime/attachments.h"
#include "mime/encoders.h"
#include "mime/headertext.h"

namespace larkpost {

namespace {

// The body part's own header: its type, charset and transfer encoding.
void appendBodyPartHeader(QByteArray &out, const MessageFields &m, const BodyForm &form)
{
    // The charset and transfer encoding come from the form, so the header always names the
    // encoding the body was actually given.
    out += m.asHTML ? "Content-Type: text/html;\r\n" : "Content-Type: text/plain;\r\n";
    out += "\tcharset=\"";
    out += CharsetName(form);
    out += "\"\r\nContent-Transfer-Encoding: ";
    out += TransferEncodingName(form);
    out += "\r\n";
}

// This is true for non-UTF-8 text sent without quoted-printable; in UUencode mode such a message
// gets no MIME lines at all.
bool isLegacyForm(const BodyForm &form)
{
    return !form.utf8 && form.encoding != TransferEncoding::QuotedPrintable;
}

QByteArray quotedPrintableLine(const QByteArray &line)
{
    QByteArray out;
    // With utf8 false each octet is its own token, and a long line comes back with soft breaks in
    // it.
    QuotedPrintableLineAppend(line.constData(), line.size(), false, out);
    return out;
}

// The header lines after Date: MIME-Version, priority, receipt, the multipart preamble and the
// body part's header, through the empty line.
QByteArray afterDateLines(const MessageFields &m, const QString &boundaryText, const BodyForm &form)
{
    QByteArray out;
    // An encodeType of 0 selects MIME; any other value is the UUencode form, where attachments
    // become begin lines inside the body.
    if (m.encodeType == 0) {
        out += "MIME-Version: 1.0\r\n";
        // Priority 3 writes no priority lines; for example, 1 writes "X-Priority: 1" and the
        // priorityText.
        if (m.priority != 3) {
            out += "X-Priority: " + QByteArray::number(m.priority) + "\r\n";
            out += "X-MSMail-Priority: " + HeaderSafe(m.priorityText).toLatin1() + "\r\n";
        }
        if (m.receipt)
            out += "Disposition-Notification-To: " + FromValue(m.fromDisplayName, m.from, 29) + "\r\n";
        if (m.multipart) {
            const QByteArray boundary = boundaryText.toLatin1();
            out += m.related ? "Content-Type: multipart/related;\r\n" : "Content-Type: multipart/mixed;\r\n";
            out += "\tboundary=\"" + boundary + "\"\r\n\r\n";
            out += "This is a multi-part message in MIME format.\r\n\r\n";
            // The preamble ends with the first delimiter, so the body part header that follows
            // opens the first part.
            out += "--" + boundary + "\r\n";
        }
        appendBodyPartHeader(out, m, form);
        if (m.asHTML && !m.contentBase.isEmpty())
            out += "Content-Base: " + ContentBaseValue(m.contentBase, 14) + "\r\n";
    } else if (!isLegacyForm(form)) {
        // UUencode messages carry no MIME lines, except where the text needs a charset or a
        // transfer encoding to arrive at all.
        out += "MIME-Version: 1.0\r\n";
        appendBodyPartHeader(out, m, form);
    }
    // This empty line ends the header; in the legacy UUencode form it is the only thing
    // afterDateLines returns.
    out += "\r\n";
    return out;
}

// Message-ID, the fixed lines before Date, Date, the rest; room for `more` after them.
void appendHeaderBlock(QByteArray &out, const HeaderLines &fixed, const MessageStamp &stamp, qsizetype more)
{
    // The 160 bytes are room for the Message-ID and Date lines; going past the reservation only
    // costs a reallocation.
    out.reserve(fixed.beforeDate.size() + fixed.afterDate.size() + 160 + more);
    out += "Message-ID: <" + HeaderAddress(stamp.messageId) + ">\r\n";
    out += fixed.beforeDate;
    out += "Date: " + GetRFCDate(stamp.local, stamp.timeZoneOffset).toLatin1() + "\r\n";
    out += fixed.afterDate;
}

} // namespace

HeaderLines FixedHeaderLines(const MessageFields &m, const QString &boundaryText, const BodyForm &form)
{
    HeaderLines lines;
    QByteArray &out = lines.beforeDate;
    out.reserve(512);
    out += "From: " + FromValue(m.fromDisplayName, m.from, 6) + "\r\n";
    out += "To: " + AddressListValue(m.toNames, m.to, 4) + "\r\n";
    if (!m.cc.isEmpty())
        out += "Cc: " + AddressListValue(m.ccNames, m.cc, 4) + "\r\n";
    out += "Subject: " + EncodeHeaderValue(m.subject, false, 9).text + "\r\n";
    if (!m.replyTo.isEmpty())
        out += "Reply-to: <" + HeaderAddress(m.replyTo) + ">\r\n";
    lines.afterDate = afterDateLines(m, boundaryText, form);
    return lines;
}

QByteArray HeaderBlock(const HeaderLines &fixed, const MessageStamp &stamp)
{
    QByteArray out;
    appendHeaderBlock(out, fixed, stamp, 0);
    return out;
}

QByteArray HeaderBlock(const MessageFields &m, const MessageStamp &stamp, const BodyForm &form)
{
    return HeaderBlock(FixedHeaderLines(m, stamp.boundary, form), stamp);
}

bool SameHeaderFields(const MessageFields &a, const MessageFields &b)
{
    return a.from == b.from && a.fromDisplayName == b.fromDisplayName && a.to == b.to && a.toNames == b.toNames
        && a.cc == b.cc && a.ccNames == b.ccNames && a.subject == b.subject && a.replyTo == b.replyTo
        && a.priority == b.priority && a.priorityText == b.priorityText && a.receipt == b.receipt
        && a.contentBase == b.contentBase && a.asHTML == b.asHTML && a.encodeType == b.encodeType
        && a.multipart == b.multipart && a.related == b.related;
}

QByteArray ComposeMessage(const MessageFields &m, const MessageStamp &stamp, const WireBody &body)
{
    return ComposeMessage(FixedHeaderLines(m, stamp.boundary, body.form), m, stamp, body);
}

QByteArray ComposeMessage(const HeaderLines &fixed, const MessageFields &m, const MessageStamp &stamp,
                          const WireBody &body)
{
    QByteArray out;
    // The extra 4 bytes cover the CR LF after the body and the one added when attachments follow.
    appendHeaderBlock(out, fixed, stamp, body.bytes.size() + 4);
    out += body.bytes;
    out += "\r\n";
    if (!m.attachments.isEmpty())
        out += "\r\n";
    return out;
}

QByteArray AttachmentHeader(const MessageFields &m, int i, const QString &boundary, const BodyForm &form)
{
    // QList::value gives a default AttachmentHead when i is out of range.
    const AttachmentHead a = m.attachments.value(i);
    if (m.encodeType != 0) {
        const QByteArray line = UUBeginLine(a.name);
        // When the body is quoted-printable, the begin line is encoded the same way so it survives
        // inside that body.
        return (form.encoding == TransferEncoding::QuotedPrintable ? quotedPrintableLine(line) : line) + "\r\n";
    }
    QByteArray out;
    out += "--" + boundary.toLatin1() + "\r\n";
    out += "Content-Type: " + HeaderSafe(a.contentType).toLatin1() + ";\r\n";
    out += ParameterLines("name", a.name) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment;\r\n";
    out += ParameterLines("filename", a.name) + "\r\n";
    // ProcessEmbeddedFiles writes "cid:" + ContentIdText(name) into the HTML, so using the same
    // function here makes the two sides match.
    if (a.embedded && m.related)
        out += "Content-ID: <" + ContentIdText(a.name).toLatin1() + ">\r\n";
    out += "\r\n";
    return out;
}

QByteArray MessageClosing(const MessageFields &m, const QString &boundary)
{
    // A single-part message has no closing delimiter.
    if (!m.multipart)
        return QByteArray();
    return "--" + boundary.toLatin1() + "--\r\n";
}

QString ChooseBoundary(QRandomGenerator &random, const WireBody &body, const MessageFields &m)
{
    // The boundary must not appear in the body or in any attachment name's UTF-8.
    QList<QByteArray> sent{body.bytes};
    for (const AttachmentHead &a : m.attachments)
        sent.append(a.name.toUtf8());
    QString boundary;
    // 64 random bits: a body of n octets holds at most n of the 2^64 texts, so a second
    // draw is already next to impossible; the bound only keeps the loop finite.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // The first value is drawn in its own statement because the order in which function
        // arguments are evaluated is unspecified. Doing it this way fixes which value comes first.
        const quint32 first = random.generate();
        boundary = BoundaryText(first, random.generate());
        const QByteArray b = boundary.toLatin1();
        // If all 16 attempts collide, the last boundary drawn is returned anyway.
        if (std::none_of(sent.cbegin(), sent.cend(), [&](const QByteArray &s) { return s.contains(b); }))
            break;
    }
    return boundary;
}

} // namespace larkpost
