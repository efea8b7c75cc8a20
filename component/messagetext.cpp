// Writing the message between DATA and ".": the header block and body in one write, then
// each attachment streamed from its file, with the socket's queue kept short.

#include "component/clsPostrider_p.h"

#include "text/ansi.h"
#include "mime/attachments.h"
#include "mime/encoders.h"
#include "mime/headerblock.h"
#include "text/messages.h"
#include "mime/messagewriter.h"
#include "component/random.h"
#include "text/textutil.h"
#include "platform/eventpump.h"
#include "platform/filesource.h"
#include "platform/winsock.h"

#include <QDateTime>
#include <QElapsedTimer>

using namespace larkpost;

namespace {

constexpr qint64 kBase64Chunk = 11400;   // 200 lines of 76 characters
constexpr qint64 kUUChunk = 45;
constexpr int kUULinesPerWrite = 50;
// Bytes the socket may hold back while a file streams: keeps memory flat for any file size.
constexpr qint64 kStreamWindow = 1024 * 1024;

} // namespace

bool clsPostriderPrivate::SendMessageText(bool multipart, bool related)
{
    MessageFields m;
    m.from = from;
    m.fromDisplayName = FromDisplayName;
    m.to = RecipientList;
    m.toNames = RecipientDisplayNameList;
    m.cc = CcRecipientList;
    m.ccNames = CcDisplayNameList;
    m.subject = Subject;
    m.replyTo = ReplyToAddress;
    m.priority = Priority;
    m.priorityText = PriorityText;
    m.receipt = Receipt;
    m.contentBase = ContentBase;
    m.asHTML = AsHTML;
    m.encodeType = EncodeType;
    m.multipart = multipart;
    m.related = related;
    for (int i = 0; i < AttachmentCount; ++i) {
        const QString name = AttachmentNames.value(i);
        m.attachments.append({name, larkpost::GetContentType(name, QStringLiteral("application/octet-stream")),
                              AttachmentEmbedded.value(i)});
    }
    m.body = Message;
    m.eightBitMime = session.capabilities().eightBitMime;

    const WireBody body = BodyForWire(m.body, m.eightBitMime);
    MessageStamp stamp;
    stamp.messageId = GetMessageID(QDateTime::currentDateTimeUtc(), ComponentRandom(), session.MessageIdHost());
    // One reading of the local clock: each costs a look at the time zone file.
    stamp.local = QDateTime::currentDateTime();
    stamp.timeZoneOffset = TimeZoneOffset;
    if (multipart)
        stamp.boundary = ChooseBoundary(*QRandomGenerator::system(), body, m);

    const QByteArray text = ComposeMessage(m, stamp, body);
    if (AttachmentCount == 0) {
        session.setPendingTail(text);
        return true;
    }
    session.Write(text);

    // UUencode lines inside a quoted-printable text need their "=" padding encoded.
    const int uuMode = body.form.encoding == TransferEncoding::QuotedPrintable ? 2 : 1;
    for (int i = 0; i < AttachmentCount; ++i) {
        const QString name = AttachmentNames.value(i);
        status((AttachmentEmbedded.value(i) ? QStringLiteral("Sending Embedded File, ") : QStringLiteral("Sending Attachment, "))
               + name + QStringLiteral("..."));
        session.Write(AttachmentHeader(m, i, stamp.boundary, body.form));
        if (!session.SendFile(AttachmentList.value(i), EncodeType != 0 ? uuMode : 0))
            return false;
        session.Write(EncodeType != 0 ? QByteArrayLiteral("end\r\n") : QByteArrayLiteral("\r\n"));
        if (!session.HoldBackWhileQueued(4096))
            return false;
    }
    session.setPendingTail(MessageClosing(m, stamp.boundary));
    return true;
}

// Holds the sender back while more than limit bytes wait in the socket. Each change of the
// queue starts a new MessageTimeout; a queue that does not move at all is a timeout.
bool SmtpSession::HoldBackWhileQueued(qint64 limit)
{
    m_bytesPending = m_socket->bytesQueued();
    while (m_bytesPending > limit) {
        const qint64 remembered = m_bytesPending;
        const WaitEnd end = Wait(
            [this, remembered] {
                m_bytesPending = m_socket->bytesQueued();
                return m_bytesPending != remembered;
            },
            qint64(m_cfg.messageTimeout) * 1000, false);
        if (end == WaitEnd::TimedOut)
            ReportTimeout();
        if (end != WaitEnd::Done)
            return false;
    }
    return !failed();
}

// Streams the file as it is when opened: up to the size it reports then (a file that grew
// or shrank since Attachment was set is sent as it is now), or, when it reports none, to
// its end. Every piece but the last is whole, so the encoding never pads mid-stream.
// mode 0: Base64; 1: UUencode; 2: UUencode inside a quoted-printable text.
bool SmtpSession::SendFile(const QString &path, int mode)
{
    FileSource file;
    QString why;
    auto fail = [&](const QString &description) {
        Fail(description);
        return false;
    };
    auto readFailure = [&] {
        return failed() ? false : fail(QStringLiteral("Cannot read ") + Printable(path, 4096) + QStringLiteral(": ") + why);
    };
    if (!file.open(path, &why))
        return readFailure();
    const bool sized = file.reportedSize() > 0;
    qint64 remaining = sized ? file.reportedSize() : kUnsizedAttachmentLimit + 1;
    const qint64 timeoutMs = qint64(m_cfg.messageTimeout) * 1000;
    const auto idle = [this] {
        PumpEventsOrSleep();
        return !failed();
    };
    // Reads the next piece (short only at the end); false on a failure, which it reports.
    bool atEnd = false;
    auto next = [&](char *buffer, qint64 want, qint64 &n) {
        want = std::min(want, remaining);
        n = file.fill(buffer, want, timeoutMs, idle, &why);
        if (n < 0)
            return readFailure();
        if (!sized && n == remaining) {
            why = QStringLiteral("it reports no size and holds more than %1 bytes").arg(kUnsizedAttachmentLimit);
            return readFailure();
        }
        remaining -= n;
        atEnd = n < want || remaining == 0;
        return true;
    };

    if (mode == 0) {
        QByteArray chunk(kBase64Chunk, Qt::Uninitialized);
        QByteArray encoded;
        encoded.reserve(kBase64Chunk * 4 / 3 + kBase64Chunk / 57 * 2 + 8);
        while (!atEnd) {
            qint64 n = 0;
            m_progressSeen = false;
            if (!next(chunk.data(), kBase64Chunk, n))
                return false;
            if (n == 0)
                break;
            if (m_socket->State() != Winsock::sckConnected)
                return fail(MessageText(Msg::SocketNotOpen));
            encoded.clear();
            EncodeBase64Append(chunk.constData(), n, encoded);
            m_socket->SendData(encoded);
            // No progress at all for 2 s means the peer stopped taking data: wait for the queue
            // to drain (or time out) rather than pausing 2 s per chunk.
            const bool moving = Wait([this] { return m_progressSeen; }, 2000, false) == WaitEnd::Done;
            if (failed() || !HoldBackWhileQueued(moving ? kStreamWindow : 4096))
                return false;
        }
        return true;
    }

    const qint64 block = kUUChunk * kUULinesPerWrite;
    QByteArray in(block, Qt::Uninitialized);
    QByteArray out;
    out.reserve(kUULinesPerWrite * 64);
    while (!atEnd) {
        qint64 n = 0;
        if (!next(in.data(), block, n))
            return false;
        if (n == 0)
            break;
        out.clear();
        for (qint64 off = 0; off < n; off += kUUChunk) {
            const qsizetype lineStart = out.size();
            UUEncodeLineAppend(in.constData() + off, std::min(kUUChunk, n - off), out);
            if (mode == 2)
                QuoteUULineTail(out, lineStart);
            // The length character of a 14-byte piece is "."; stuff it like any data line.
            if (out.at(lineStart) == '.')
                out.insert(lineStart, '.');
            out.append("\r\n", 2);
        }
        if (m_socket->State() != Winsock::sckConnected)
            return fail(MessageText(Msg::SocketNotOpen));
        m_socket->SendData(out);
        PumpEvents();
        if (failed() || !HoldBackWhileQueued(kStreamWindow))
            return false;
    }
    return true;
}

// ---- size estimate ----

qint64 clsPostrider::EstimateMessageSize() const
{
    const clsPostriderPrivate *p = d.get();
    qint64 size = p->from.size() + 93;
    if (p->UseAuthentication) {
        size += 25 + p->from.size();
        if (!p->Username.isEmpty())
            size += (4 * qint64(p->Username.size())) / 3;
        if (!p->Password.isEmpty())
            size += (4 * qint64(p->Password.size())) / 3;
    }
    auto addresses = [&](const QStringList &list, bool doubled) {
        for (qsizetype i = 0; i < list.size(); ++i)
            size += 15 + (doubled ? 2 : 1) * list.at(i).size() + (i > 0 ? 6 : 0);
    };
    auto names = [&](const QStringList &list) {
        for (const QString &n : list)
            size += n.size() + 11;
    };
    addresses(p->RecipientList, true);
    names(p->RecipientDisplayNameList);
    addresses(p->CcRecipientList, true);
    names(p->CcDisplayNameList);
    addresses(p->BccRecipientList, false);
    if (!p->FromDisplayName.isEmpty())
        size += p->FromDisplayName.size() + 3;
    size += p->from.size();
    if (!p->ReplyToAddress.isEmpty())
        size += p->ReplyToAddress.size() + 14;
    size += p->Subject.size() + BodyForWire(p->Message, false).bytes.size();
    if (p->EncodeType == 0) {
        size += 64;
        if (!p->ContentBase.isEmpty() && p->AsHTML)
            size += p->ContentBase.size() + 18;
        if (p->Receipt)
            size += 36 + p->FromDisplayName.size() + p->from.size();
    }
    if (p->AttachmentCount > 0) {
        const qint64 t = p->AttachmentTotalSize;
        const qint64 n = p->AttachmentNameChars;
        if (p->EncodeType != 0)
            size += 4 * t / 3 + 3 * (t / 45) + n + 20 * qint64(p->AttachmentCount);
        else
            size += 4 * t / 3 + 2 * (t / 57) + 42 + 2 * n + 182 * qint64(p->AttachmentCount) + 290;
    }
    return size;
}
