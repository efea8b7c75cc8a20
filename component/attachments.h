#pragma once
// Attachment files: names, existence, content types, and "cid:" rewriting of HTML bodies.

#include <QList>
#include <QString>
#include <QStringList>

namespace larkpost {

// The text after the last "/" or "\" (the whole path when it has neither).
QString AttachmentFileName(const QString &path);

// An existing, readable regular file (not a folder, device or FIFO).
bool IsAttachableFile(const QString &path);

// A file that reports no size (most of /proc) is streamed to its end, but no further than
// this: some never end (/proc/self/pagemap), and a limit is better than a send without one.
constexpr qint64 kUnsizedAttachmentLimit = 64 * 1024 * 1024;

// MIME type by the last extension only, from the system's MIME database; strDefault when
// there is no extension or the type is unknown.
QString GetContentType(const QString &strFile, const QString &strDefault = QStringLiteral("application/octet-stream"));

// Rewrites references to the named files inside HTML tags of message into "cid:" + name,
// marking embedded[i]; true when anything was rewritten. Case-insensitive plain substrings.
bool ProcessEmbeddedFiles(QString &message, const QStringList &names, QList<bool> &embedded);

} // namespace larkpost
