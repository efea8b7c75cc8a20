// Writing the message between DATA and ".": the header block and body in one write, then
// each attachment streamed from its file, with the socket's queue kept short.

#include "component/clsPostrider.h"

#include "component/ansi.h"
#include "component/attachments.h"
#include "component/encoders.h"
#include "component/messagewriter.h"
#include "component/random.h"
#include "component/textutil.h"
#include "platform/eventpump.h"
#include "platform/filesource.h"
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
    const QString crlf = QStringLiteral("\r\n");
    QString h;
    h.reserve(1024 + m_Message.size());
    h += QStringLiteral("Message-ID: <") + GetMessageID(QDateTime::currentDateTimeUtc(), ComponentRandom(), MessageIdHost())
         + QLatin1Char('>') + crlf;
    const QString fromText = FromHeaderText(m_FromDisplayName, m_from);
    h += QStringLiteral("From: ") + fromText + crlf;
    h += QStringLiteral("To: ") + m_toHeader + crlf;
    if (!m_ccHeader.isEmpty())
        h += QStringLiteral("Cc: ") + m_ccHeader + crlf;
    h += QStringLiteral("Subject: ") + EncodeHeaderText(HeaderSafe(m_Subject), false) + crlf;
    if (!m_ReplyToAddress.isEmpty())
        h += QStringLiteral("Reply-to: <") + HeaderSafe(m_ReplyToAddress) + QLatin1Char('>') + crlf;
    // One reading of the local clock: each costs a look at the time zone file.
    const QDateTime now = QDateTime::currentDateTime();
    h += QStringLiteral("Date: ") + GetRFCDate(now, m_TimeZoneOffset) + crlf;

    QString boundary;
    if (m_EncodeType == 0) {
        boundary = BoundaryText(now);
        h += QStringLiteral("MIME-Version: 1.0") + crlf;
        if (m_Priority != 3) {
            h += QStringLiteral("X-Priority: ") + QString::number(m_Priority) + crlf;
            h += QStringLiteral("X-MSMail-Priority: ") + m_PriorityText + crlf;
        }
        if (m_Receipt)
            h += QStringLiteral("Disposition-Notification-To: ") + fromText + crlf;
        if (multipart) {
            h += related ? QStringLiteral("Content-Type: multipart/related;") : QStringLiteral("Content-Type: multipart/mixed;");
            h += crlf + QStringLiteral("\tboundary=\"") + boundary + QLatin1Char('"') + crlf + crlf;
            h += QStringLiteral("This is a multi-part message in MIME format.") + crlf + crlf;
            h += QStringLiteral("--") + boundary + crlf;
        }
        h += (m_AsHTML ? QStringLiteral("Content-Type: text/html;") : QStringLiteral("Content-Type: text/plain;")) + crlf;
        h += QStringLiteral("\tcharset=\"iso-8859-1\"") + crlf;
        h += QStringLiteral("Content-Transfer-Encoding: ") + (m_MessageHas8Bit ? QStringLiteral("8bit") : QStringLiteral("7bit")) + crlf;
        if (m_AsHTML && !m_ContentBase.isEmpty())
            h += QStringLiteral("Content-Base: \"") + HeaderSafe(m_ContentBase) + QLatin1Char('"') + crlf;
    }
    h += crlf;
    h += m_Message + crlf;
    if (m_AttachmentCount != 0)
        h += crlf;
    if (m_AttachmentCount == 0) {
        m_messageTail = toAnsi(h);
        return true;
    }
    SendBytes(toAnsi(h));

    for (int i = 0; i < m_AttachmentCount; ++i) {
        const QString name = m_AttachmentNames.value(i);
        const QString safeName = HeaderSafe(name);
        const QString quotedName = QuoteEscaped(safeName);
        Q_EMIT Status((AttachmentEmbedded.value(i) ? QStringLiteral("Sending Embedded File, ") : QStringLiteral("Sending Attachment, "))
                      + name + QStringLiteral("..."));
        if (m_EncodeType != 0) {
            SendBytes(toAnsi(QStringLiteral("begin 600 ") + safeName + crlf));
            if (!SendFile(AttachmentList.value(i), 1))
                return false;
            SendBytes(QByteArrayLiteral("end\r\n"));
        } else {
            QString p;
            p += QStringLiteral("--") + boundary + crlf;
            p += QStringLiteral("Content-Type: ") + larkpost::GetContentType(name, QStringLiteral("application/octet-stream"))
                 + QLatin1Char(';') + crlf;
            p += QStringLiteral("\tname=\"") + quotedName + QLatin1Char('"') + crlf;
            p += QStringLiteral("Content-Transfer-Encoding: base64") + crlf;
            p += QStringLiteral("Content-Disposition: attachment;") + crlf;
            p += QStringLiteral("\tfilename=\"") + quotedName + QLatin1Char('"') + crlf;
            if (AttachmentEmbedded.value(i) && related)
                p += QStringLiteral("Content-ID: <") + safeName + QLatin1Char('>') + crlf;
            p += crlf;
            SendBytes(toAnsi(p));
            if (!SendFile(AttachmentList.value(i), 0))
                return false;
            SendBytes(QByteArrayLiteral("\r\n"));
        }
        if (!HoldBackWhileQueued(4096))
            return false;
    }
    if (multipart)
        m_messageTail = toAnsi(QStringLiteral("--") + boundary + QStringLiteral("--") + crlf);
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

// Streams the file as it is when opened: up to the size it reports then (a file that grew
// or shrank since Attachment was set is sent as it is now), or, when it reports none, to
// its end. Every piece but the last is whole, so the encoding never pads mid-stream.
bool clsPostrider::SendFile(const QString &path, int mode)
{
    FileSource file;
    QString why;
    auto fail = [&](const QString &description) {
        AddError(description);
        ReportFailure();
        SessionFailed = true;
        return false;
    };
    auto readFailure = [&] {
        return SessionFailed ? false : fail(QStringLiteral("Cannot read ") + Printable(path, 4096) + QStringLiteral(": ") + why);
    };
    if (!file.open(path, &why))
        return readFailure();
    const bool sized = file.reportedSize() > 0;
    qint64 remaining = sized ? file.reportedSize() : kUnsizedAttachmentLimit + 1;
    const qint64 timeoutMs = qint64(m_MessageTimeout) * 1000;
    const auto idle = [this] {
        PumpEventsOrSleep();
        return !SessionFailed;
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
            ProgressSeen = false;
            if (!next(chunk.data(), kBase64Chunk, n))
                return false;
            if (n == 0)
                break;
            if (sckMail->State() != Winsock::sckConnected)
                return fail(kSocketNotOpen);
            encoded.clear();
            EncodeBase64Append(chunk.constData(), n, encoded);
            sckMail->SendData(encoded);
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
            // The length character of a 14-byte piece is "."; stuff it like any data line.
            if (out.at(lineStart) == '.')
                out.insert(lineStart, '.');
            out.append("\r\n", 2);
        }
        if (sckMail->State() != Winsock::sckConnected)
            return fail(kSocketNotOpen);
        sckMail->SendData(out);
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
    size += m_Subject.size() + m_Message.size();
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
