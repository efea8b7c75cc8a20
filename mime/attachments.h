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

// The Content-ID of an embedded file, without its angle brackets; "cid:" + this is its
// reference in the HTML. A name of letters, digits and "!$*+-./_~" in dot-atom form stays as
// it is (readers have always matched it). Any other name becomes a valid msg-id (RFC 5322
// 3.6.4) that is also a plain URL (RFC 2392): its UTF-8 octets with each one outside that set
// (and "_", and a dot that would break the dot-atom) written "_XX", then "@embedded".
QString ContentIdText(const QString &name);

// Rewrites references to the named files inside HTML tags of message into "cid:" +
// ContentIdText(name), marking embedded[i]; true when anything was rewritten.
// Case-insensitive plain substrings. A name holding CR or LF is never rewritten: its match
// could take half of a line break with it.
bool ProcessEmbeddedFiles(QString &message, const QStringList &names, QList<bool> &embedded);

} // namespace larkpost
