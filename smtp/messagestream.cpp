#include "smtp/messagestream.h"

#include "mime/attachments.h"
#include "mime/encoders.h"
#include "mime/headerblock.h"
#include "text/textutil.h"

#include <QDateTime>

namespace larkpost {

namespace {

constexpr qint64 kBase64Chunk = 11400;   // 200 lines of 76 characters
constexpr qint64 kUUChunk = 45;
constexpr int kUULinesPerPiece = 50;

} // namespace

const HeaderLines &HeaderLinesCache::lines(const MessageFields &m, const QString &boundary, const BodyForm &form)
{
    if (m_valid && m_boundary == boundary && m_form.utf8 == form.utf8 && m_form.encoding == form.encoding
        && SameHeaderFields(m_fields, m))
        return m_lines;
    m_lines = FixedHeaderLines(m, boundary, form);
    m_fields = m;
    m_fields.body.clear();
    m_fields.attachments.clear();
    m_boundary = boundary;
    m_form = form;
    m_valid = true;
    return m_lines;
}

MessageStream::MessageStream(const MessageJob &job, bool eightBitMime, const QString &idDomain,
                             QRandomGenerator &random, HeaderLinesCache *headerCache)
    : m_job(job), m_fields(job.fields)
{
    m_fields.eightBitMime = eightBitMime;
    // 8BITMIME changes only a body that needs UTF-8, so a conversion made without it fits
    // every other body.
    const WireBody body = job.wireBody && (!eightBitMime || !job.wireBody->form.utf8)
                              ? *job.wireBody
                              : BodyForWire(m_fields.body, eightBitMime);
    m_form = body.form;
    m_stamp.messageId = GetMessageID(QDateTime::currentDateTimeUtc(), random, idDomain);
    // One reading of the local clock: each costs a look at the time zone file.
    m_stamp.local = QDateTime::currentDateTime();
    m_stamp.timeZoneOffset = job.timeZoneOffset;
    if (m_fields.multipart)
        m_stamp.boundary = ChooseBoundary(random, body, m_fields);
    m_text = headerCache ? ComposeMessage(headerCache->lines(m_fields, m_stamp.boundary, body.form), m_fields, m_stamp, body)
                         : ComposeMessage(m_fields, m_stamp, body);
    // UUencode lines inside a quoted-printable text need their "=" padding encoded.
    m_uuMode = body.form.encoding == TransferEncoding::QuotedPrintable ? 2 : 1;
    if (m_fields.attachments.isEmpty()) {
        // A short message goes out whole with its final ".".
        m_closing = std::exchange(m_text, QByteArray());
        m_stage = Stage::Done;
    } else {
        m_closing = MessageClosing(m_fields, m_stamp.boundary);
    }
}

MessageStream::~MessageStream() = default;

StreamPiece MessageStream::next()
{
    StreamPiece piece;
    switch (m_stage) {
    case Stage::Text:
        piece.bytes = std::exchange(m_text, QByteArray());
        m_stage = Stage::PartHead;
        return piece;
    case Stage::PartHead: {
        if (m_index >= m_fields.attachments.size()) {
            m_stage = Stage::Done;
            piece.done = true;
            return piece;
        }
        const AttachmentHead &head = m_fields.attachments.at(m_index);
        piece.status = (head.embedded ? QStringLiteral("Sending Embedded File, ") : QStringLiteral("Sending Attachment, "))
                       + head.name + QStringLiteral("...");
        piece.bytes = AttachmentHeader(m_fields, m_index, m_stamp.boundary, m_form);
        m_file = std::make_unique<FileSource>();
        QString why;
        const QString path = m_job.attachmentPaths.value(m_index);
        if (!m_file->open(path, &why)) {
            piece.error = QStringLiteral("Cannot read ") + Printable(path, 4096) + QStringLiteral(": ") + why;
            return piece;
        }
        m_sized = m_file->reportedSize() > 0;
        m_remaining = m_sized ? m_file->reportedSize() : kUnsizedAttachmentLimit + 1;
        m_stage = Stage::FileData;
        return piece;
    }
    case Stage::FileData:
        return nextFileChunk();
    case Stage::PartEnd:
        piece.bytes = m_fields.encodeType != 0 ? QByteArrayLiteral("end\r\n") : QByteArrayLiteral("\r\n");
        piece.partEnd = true;
        ++m_index;
        m_stage = Stage::PartHead;
        return piece;
    case Stage::Done:
        piece.done = true;
        return piece;
    }
    return piece;
}

// Streams the file as it is when opened: up to the size it reported then, or, when it
// reports none, to its end. Every piece but the last is whole, so the encoding never pads
// mid-stream.
StreamPiece MessageStream::nextFileChunk()
{
    StreamPiece piece;
    const bool base64 = m_fields.encodeType == 0;
    const qint64 want = std::min(base64 ? kBase64Chunk : kUUChunk * kUULinesPerPiece, m_remaining);
    m_in.resize(qsizetype(want));
    QString why;
    // Nothing waits here: a file that has no data to give now fails.
    const qint64 n = want > 0 ? m_file->fill(m_in.data(), want, 0, {}, &why) : 0;
    const QString path = m_job.attachmentPaths.value(m_index);
    if (n < 0) {
        piece.error = QStringLiteral("Cannot read ") + Printable(path, 4096) + QStringLiteral(": ") + why;
        return piece;
    }
    if (!m_sized && n == m_remaining) {
        piece.error = QStringLiteral("Cannot read ") + Printable(path, 4096)
                      + QStringLiteral(": it reports no size and holds more than %1 bytes").arg(kUnsizedAttachmentLimit);
        return piece;
    }
    m_remaining -= n;
    if (n < want || m_remaining == 0) {
        m_file.reset();
        m_stage = Stage::PartEnd;
    }
    if (n == 0)
        return piece;
    if (base64) {
        piece.bytes.reserve(qsizetype(n * 4 / 3 + n / 57 * 2 + 8));
        EncodeBase64Append(m_in.constData(), qsizetype(n), piece.bytes);
        return piece;
    }
    piece.bytes.reserve(kUULinesPerPiece * 64);
    for (qint64 off = 0; off < n; off += kUUChunk) {
        const qsizetype lineStart = piece.bytes.size();
        UUEncodeLineAppend(m_in.constData() + off, qsizetype(std::min(kUUChunk, n - off)), piece.bytes);
        if (m_uuMode == 2)
            QuoteUULineTail(piece.bytes, lineStart);
        // The length character of a 14-byte piece is "."; stuff it like any data line.
        if (piece.bytes.at(lineStart) == '.')
            piece.bytes.insert(lineStart, '.');
        piece.bytes.append("\r\n", 2);
    }
    return piece;
}

} // namespace larkpost
