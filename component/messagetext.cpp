// Writing the message between DATA and ".": the header block and body in one write, then
// each attachment streamed from its file, with the socket's queue kept short.

#include "component/clsPostrider_p.h"

#include "component/ansi.h"
#include "component/attachments.h"
#include "component/encoders.h"
#include "component/messages.h"
#include "component/messagewriter.h"
#include "component/random.h"
#include "platform/eventpump.h"
#include "platform/winsock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>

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
    const QString crlf = QStringLiteral("\r\n");
    QString h;
    h.reserve(1024 + Message.size());
    h += QStringLiteral("Message-ID: <") + GetMessageID(QDateTime::currentDateTimeUtc(), ComponentRandom(), session.MessageIdHost())
         + QLatin1Char('>') + crlf;
    const QString fromText = FromHeaderText(FromDisplayName, from);
    h += QStringLiteral("From: ") + fromText + crlf;
    h += QStringLiteral("To: ") + toHeader + crlf;
    if (!ccHeader.isEmpty())
        h += QStringLiteral("Cc: ") + ccHeader + crlf;
    h += QStringLiteral("Subject: ") + EncodeHeaderText(HeaderSafe(Subject), false) + crlf;
    if (!ReplyToAddress.isEmpty())
        h += QStringLiteral("Reply-to: <") + HeaderSafe(ReplyToAddress) + QLatin1Char('>') + crlf;
    // One reading of the local clock: each costs a look at the time zone file.
    const QDateTime now = QDateTime::currentDateTime();
    h += QStringLiteral("Date: ") + GetRFCDate(now, TimeZoneOffset) + crlf;

    QString boundary;
    if (EncodeType == 0) {
        boundary = BoundaryText(now);
        h += QStringLiteral("MIME-Version: 1.0") + crlf;
        if (Priority != 3) {
            h += QStringLiteral("X-Priority: ") + QString::number(Priority) + crlf;
            h += QStringLiteral("X-MSMail-Priority: ") + PriorityText + crlf;
        }
        if (Receipt)
            h += QStringLiteral("Disposition-Notification-To: ") + fromText + crlf;
        if (multipart) {
            h += related ? QStringLiteral("Content-Type: multipart/related;") : QStringLiteral("Content-Type: multipart/mixed;");
            h += crlf + QStringLiteral("\tboundary=\"") + boundary + QLatin1Char('"') + crlf + crlf;
            h += QStringLiteral("This is a multi-part message in MIME format.") + crlf + crlf;
            h += QStringLiteral("--") + boundary + crlf;
        }
        h += (AsHTML ? QStringLiteral("Content-Type: text/html;") : QStringLiteral("Content-Type: text/plain;")) + crlf;
        h += QStringLiteral("\tcharset=\"iso-8859-1\"") + crlf;
        h += QStringLiteral("Content-Transfer-Encoding: ") + (MessageHas8Bit ? QStringLiteral("8bit") : QStringLiteral("7bit")) + crlf;
        if (AsHTML && !ContentBase.isEmpty())
            h += QStringLiteral("Content-Base: \"") + HeaderSafe(ContentBase) + QLatin1Char('"') + crlf;
    }
    h += crlf;
    h += Message + crlf;
    if (AttachmentCount != 0)
        h += crlf;
    if (AttachmentCount == 0) {
        session.setPendingTail(toAnsi(h));
        return true;
    }
    session.Write(toAnsi(h));

    for (int i = 0; i < AttachmentCount; ++i) {
        const QString name = AttachmentNames.value(i);
        const QString safeName = HeaderSafe(name);
        const QString quotedName = QuoteEscaped(safeName);
        status((AttachmentEmbedded.value(i) ? QStringLiteral("Sending Embedded File, ") : QStringLiteral("Sending Attachment, "))
                      + name + QStringLiteral("..."));
        if (EncodeType != 0) {
            session.Write(toAnsi(QStringLiteral("begin 600 ") + safeName + crlf));
            if (!session.SendFile(AttachmentList.value(i), 1))
                return false;
            session.Write(QByteArrayLiteral("end\r\n"));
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
            session.Write(toAnsi(p));
            if (!session.SendFile(AttachmentList.value(i), 0))
                return false;
            session.Write(QByteArrayLiteral("\r\n"));
        }
        if (!session.HoldBackWhileQueued(4096))
            return false;
    }
    if (multipart)
        session.setPendingTail(toAnsi(QStringLiteral("--") + boundary + QStringLiteral("--") + crlf));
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

bool SmtpSession::SendFile(const QString &path, int mode)
{
    QFile file(path);
    auto fail = [&](const QString &description) {
        Fail(description);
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
            m_progressSeen = false;
            if (file.read(chunk.data(), n) != n)
                return fail(file.error() != QFileDevice::NoError ? file.errorString()
                                                                 : QStringLiteral("Unexpected end of file: ") + path);
            if (m_socket->State() != Winsock::sckConnected)
                return fail(MessageText(Msg::SocketNotOpen));
            encoded.clear();
            EncodeBase64Append(chunk.constData(), n, encoded);
            m_socket->SendData(encoded);
            remaining -= n;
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
    while (remaining > 0) {
        const qint64 n = std::min(block, remaining);
        if (file.read(in.data(), n) != n)
            return fail(file.error() != QFileDevice::NoError ? file.errorString()
                                                             : QStringLiteral("Unexpected end of file: ") + path);
        out.clear();
        for (qint64 off = 0; off < n; off += kUUChunk) {
            const qsizetype lineStart = out.size();
            UUEncodeLineAppend(in.constData() + off, std::min(kUUChunk, n - off), out);
            // The length character of a 14-byte piece is "."; stuff it like any data line.
            if (out.at(lineStart) == '.')
                out.insert(lineStart, '.');
            out.append("\r\n", 2);
        }
        if (m_socket->State() != Winsock::sckConnected)
            return fail(MessageText(Msg::SocketNotOpen));
        m_socket->SendData(out);
        remaining -= n;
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
    size += p->Subject.size() + p->Message.size();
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
