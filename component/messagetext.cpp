// Writing the message between DATA and ".": the header block and body in one write, then
// each attachment streamed from its file, with the socket's queue kept short.

#include "component/clsPostrider.h"

#include "component/ansi.h"
#include "component/attachments.h"
#include "component/encoders.h"
#include "component/headerblock.h"
#include "component/messagewriter.h"
#include "component/random.h"
#include "platform/eventpump.h"
#include "resolver/hostlookup.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>

using namespace larkpost;

namespace {

const QString kSocketNotOpen = QStringLiteral("Socket not Open");

constexpr qint64 kBase64Chunk = 11400;   // 200 lines of 76 characters
constexpr qint64 kUUChunk = 45;
constexpr int kUULinesPerWrite = 50;
// Bytes the socket may hold back while a file streams: keeps memory flat for any file size.
constexpr qint64 kStreamWindow = 1024 * 1024;

} // namespace

QString clsPostrider::MessageIdHost()
{
    const QString ip = sckMail->RemoteHostIP();
    // One reverse lookup per connection: a blocking name query for every message of a
    // persistent connection costs more than the message itself.
    if (!m_idHostKnown || ip != m_idHostIp) {
        m_idHostIp = ip;
        m_idHostName = ip.isEmpty() ? QString() : resolver::GetHostFromIP(ip);
        m_idHostKnown = true;
    }
    return m_idHostName.isEmpty() ? sckMail->RemoteHost() : m_idHostName;
}

bool clsPostrider::SendMessageText(bool multipart, bool related)
{
    MessageFields m;
    m.from = m_from;
    m.fromDisplayName = m_FromDisplayName;
    m.to = RecipientList;
    m.toNames = RecipientDisplayNameList;
    m.cc = CcRecipientList;
    m.ccNames = CcDisplayNameList;
    m.subject = m_Subject;
    m.replyTo = m_ReplyToAddress;
    m.priority = m_Priority;
    m.priorityText = m_PriorityText;
    m.receipt = m_Receipt;
    m.contentBase = m_ContentBase;
    m.asHTML = m_AsHTML;
    m.encodeType = m_EncodeType;
    m.multipart = multipart;
    m.related = related;
    for (int i = 0; i < m_AttachmentCount; ++i) {
        const QString name = m_AttachmentNames.value(i);
        m.attachments.append({name, larkpost::GetContentType(name, QStringLiteral("application/octet-stream")),
                              AttachmentEmbedded.value(i)});
    }
    m.body = m_Message;

    const WireBody body = BodyForWire(m.body, m.eightBitMime);
    MessageStamp stamp;
    stamp.messageId = GetMessageID(QDateTime::currentDateTimeUtc(), ComponentRandom(), MessageIdHost());
    // One reading of the local clock: each costs a look at the time zone file.
    stamp.local = QDateTime::currentDateTime();
    stamp.timeZoneOffset = m_TimeZoneOffset;
    if (multipart)
        stamp.boundary = ChooseBoundary(*QRandomGenerator::system(), body, m);

    const QByteArray text = MessageText(m, stamp, body);
    if (m_AttachmentCount == 0) {
        m_messageTail = text;
        return true;
    }
    SendBytes(text);

    // UUencode lines inside a quoted-printable text need their "=" padding encoded.
    const int uuMode = body.form.encoding == TransferEncoding::QuotedPrintable ? 2 : 1;
    for (int i = 0; i < m_AttachmentCount; ++i) {
        const QString name = m_AttachmentNames.value(i);
        Q_EMIT Status((AttachmentEmbedded.value(i) ? QStringLiteral("Sending Embedded File, ") : QStringLiteral("Sending Attachment, "))
                      + name + QStringLiteral("..."));
        SendBytes(AttachmentHeader(m, i, stamp.boundary, body.form));
        if (!SendFile(AttachmentList.value(i), m_EncodeType != 0 ? uuMode : 0))
            return false;
        SendBytes(m_EncodeType != 0 ? QByteArrayLiteral("end\r\n") : QByteArrayLiteral("\r\n"));
        if (!HoldBackWhileQueued(4096))
            return false;
    }
    m_messageTail = MessageClosing(m, stamp.boundary);
    return true;
}

void clsPostrider::SendBytes(const QByteArray &bytes) { sckMail->SendData(bytes); }

// Holds the sender back while more than limit bytes wait in the socket. Each change of the
// queue starts a new MessageTimeout; a queue that does not move at all is a timeout.
bool clsPostrider::HoldBackWhileQueued(qint64 limit)
{
    BytesPending = sckMail->bytesQueued();
    const WaitScope ticking;
    while (BytesPending > limit) {
        const qint64 remembered = BytesPending;
        QElapsedTimer clock;
        clock.start();
        const qint64 deadline = qint64(m_MessageTimeout) * 1000;
        while (BytesPending == remembered) {
            if (m_failurePending)
                ReportPendingFailure();
            if (SessionFailed)
                return false;
            if (clock.elapsed() >= deadline) {
                ReportTimeout();
                return false;
            }
            PumpEventsOrSleep();
            BytesPending = sckMail->bytesQueued();
        }
    }
    return !SessionFailed;
}

bool clsPostrider::SendFile(const QString &path, int mode)
{
    QFile file(path);
    auto fail = [&](const QString &description) {
        AddError(description);
        ReportFailure();
        SessionFailed = true;
        return false;
    };
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    qint64 remaining = file.size();

    if (mode == 0) {
        QByteArray chunk(kBase64Chunk, Qt::Uninitialized);
        QByteArray encoded;
        encoded.reserve(kBase64Chunk * 4 / 3 + kBase64Chunk / 57 * 2 + 8);
        while (remaining > 0) {
            const qint64 n = std::min(kBase64Chunk, remaining);
            ProgressSeen = false;
            if (file.read(chunk.data(), n) != n)
                return fail(file.error() != QFileDevice::NoError ? file.errorString()
                                                                 : QStringLiteral("Unexpected end of file: ") + path);
            if (sckMail->State() != Winsock::sckConnected)
                return fail(kSocketNotOpen);
            encoded.clear();
            EncodeBase64Append(chunk.constData(), n, encoded);
            sckMail->SendData(encoded);
            remaining -= n;
            // No progress at all for 2 s means the peer stopped taking data: wait for the queue
            // to drain (or time out) rather than pausing 2 s per chunk.
            const bool moving = WaitForReply(ProgressSeen, 2, false);
            if (SessionFailed || !HoldBackWhileQueued(moving ? kStreamWindow : 4096))
                return false;
        }
        return true;
    }

    const qint64 block = kUUChunk * kUULinesPerWrite;
    QByteArray in(block, Qt::Uninitialized);
    QByteArray out;
    out.reserve(kUULinesPerWrite * 64);
    while (remaining > 0) {
        const qint64 n = std::min(block, remaining);
        if (file.read(in.data(), n) != n)
            return fail(file.error() != QFileDevice::NoError ? file.errorString()
                                                             : QStringLiteral("Unexpected end of file: ") + path);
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
        if (sckMail->State() != Winsock::sckConnected)
            return fail(kSocketNotOpen);
        sckMail->SendData(out);
        remaining -= n;
        PumpEvents();
        if (SessionFailed || !HoldBackWhileQueued(kStreamWindow))
            return false;
    }
    return true;
}

// ---- size estimate ----

qint64 clsPostrider::EstimateMessageSize() const
{
    qint64 size = m_from.size() + 93;
    if (m_UseAuthentication) {
        size += 25 + m_from.size();
        if (!m_Username.isEmpty())
            size += (4 * qint64(m_Username.size())) / 3;
        if (!m_Password.isEmpty())
            size += (4 * qint64(m_Password.size())) / 3;
    }
    auto addresses = [&](const QStringList &list, bool doubled) {
        for (qsizetype i = 0; i < list.size(); ++i)
            size += 15 + (doubled ? 2 : 1) * list.at(i).size() + (i > 0 ? 6 : 0);
    };
    auto names = [&](const QStringList &list) {
        for (const QString &n : list)
            size += n.size() + 11;
    };
    addresses(RecipientList, true);
    names(RecipientDisplayNameList);
    addresses(CcRecipientList, true);
    names(CcDisplayNameList);
    addresses(BccRecipientList, false);
    if (!m_FromDisplayName.isEmpty())
        size += m_FromDisplayName.size() + 3;
    size += m_from.size();
    if (!m_ReplyToAddress.isEmpty())
        size += m_ReplyToAddress.size() + 14;
    size += m_Subject.size() + BodyForWire(m_Message, false).bytes.size();
    if (m_EncodeType == 0) {
        size += 64;
        if (!m_ContentBase.isEmpty() && m_AsHTML)
            size += m_ContentBase.size() + 18;
        if (m_Receipt)
            size += 36 + m_FromDisplayName.size() + m_from.size();
    }
    if (m_AttachmentCount > 0) {
        const qint64 t = m_AttachmentTotalSize;
        const qint64 n = m_AttachmentNameChars;
        if (m_EncodeType != 0)
            size += 4 * t / 3 + 3 * (t / 45) + n + 20 * qint64(m_AttachmentCount);
        else
            size += 4 * t / 3 + 2 * (t / 57) + 42 + 2 * n + 182 * qint64(m_AttachmentCount) + 290;
    }
    return size;
}
