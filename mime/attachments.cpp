#include "mime/attachments.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStringView>

#include <algorithm>
#include <cstring>

namespace larkpost {

QString AttachmentFileName(const QString &path)
{
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

bool IsAttachableFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    // isFile() follows symlinks and is false for folders, devices, FIFOs and sockets.
    const QFileInfo info(path);
    return info.isFile() && info.isReadable();
}

QString GetContentType(const QString &strFile, const QString &strDefault)
{
    const qsizetype dot = strFile.lastIndexOf(u'.');
    if (dot < 0)
        return strDefault;
    const QString extension = strFile.mid(dot);

    // Only a glob that is exactly "*" + extension counts. Qt would otherwise also match the
    // name against literal and prefix globs ("readme*", "*~") and strip anything up to a "/",
    // so "dir.d/readme" would turn into text/x-readme. Nothing here touches the file itself.
    const QString glob = u'*' + extension;
    const QMimeDatabase db;
    const QList<QMimeType> candidates = db.mimeTypesForFileName(QStringLiteral("x") + extension);
    for (const QMimeType &type : candidates) {
        const QStringList patterns = type.globPatterns();
        const bool byExtension = std::any_of(patterns.cbegin(), patterns.cend(), [&](const QString &p) {
            return p.compare(glob, Qt::CaseInsensitive) == 0;
        });
        if (byExtension)
            return type.name();
    }
    return strDefault;
}

namespace {

constexpr qsizetype kMaxIdLeft = 900;   // keeps "Content-ID: <...>" within one line

bool plainIdChar(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
           || (c < 0x80 && std::strchr("!$*+-./_~", char(c)) && c != 0);
}

// Plain characters in dot-atom form: no dot at either end, never two in a row.
bool isPlainId(const QString &name)
{
    if (name.isEmpty() || name.size() > kMaxIdLeft || name.startsWith(u'.') || name.endsWith(u'.')
        || name.contains(QLatin1String("..")))
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) { return plainIdChar(c.unicode()); });
}

} // namespace

QString ContentIdText(const QString &name)
{
    // RFC 5322 3.6.4: a msg-id has a right-hand side.
    if (isPlainId(name))
        return name + QLatin1String("@embedded");
    const QByteArray bytes = name.toUtf8();
    QString id;
    id.reserve(bytes.size() * 3 + 9);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes.at(i));
        const bool dotOk = b == '.' && i > 0 && i + 1 < bytes.size() && !id.endsWith(u'.');
        if (b != '_' && b != '.' && b < 0x80 && plainIdChar(b)) {
            id += QLatin1Char(char(b));
        } else if (dotOk) {
            id += u'.';
        } else {
            id += u'_';
            id += QLatin1Char("0123456789ABCDEF"[b >> 4]);
            id += QLatin1Char("0123456789ABCDEF"[b & 15]);
        }
    }
    // Only a name no file system allows gets this long; a digest keeps it apart from others.
    if (id.size() > kMaxIdLeft) {
        id.truncate(kMaxIdLeft - 17);
        while (id.endsWith(u'.'))
            id.chop(1);
        id += u'.' + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
    }
    // Its own right-hand side keeps an escaped name apart from a plain one spelt the same.
    return id + QLatin1String("@encoded");
}

namespace {

// The last "<" and "=" at or before a position, kept by one forward sweep. A body that
// names a file thousands of times outside any tag then costs linear time rather than a
// backward search to the start of the body for every occurrence.
class TagMarks {
public:
    explicit TagMarks(const QString &text) : m_text(text) {}

    void sweepTo(qsizetype pos)
    {
        const qsizetype end = std::min(pos + 1, m_text.size());
        for (; m_next < end; ++m_next) {
            const QChar c = m_text.at(m_next);
            if (c == u'<')
                m_lt = m_next;
            else if (c == u'=')
                m_eq = m_next;
        }
    }

    qsizetype lastLt() const { return m_lt; }
    qsizetype lastEq() const { return m_eq; }

    // First ">" at or after the last "<"; remembered while the text between stays unchanged.
    qsizetype gtAfterLt()
    {
        if (m_lt < 0)
            return -1;
        if (m_gtOf != m_lt) {
            m_gt = m_text.indexOf(u'>', m_lt);
            m_gtOf = m_lt;
        }
        return m_gt;
    }

    // The text was changed from index from on.
    void changedFrom(qsizetype from)
    {
        m_next = std::min(m_next, from);
        if (m_lt >= from)
            m_lt = lastBefore(u'<', from);
        if (m_eq >= from)
            m_eq = lastBefore(u'=', from);
        if (m_gtOf >= from || m_gt < 0 || m_gt >= from)
            m_gtOf = -1;
    }

private:
    qsizetype lastBefore(QChar c, qsizetype from) const
    {
        // lastIndexOf with a negative start would search from the end instead.
        return from > 0 ? m_text.lastIndexOf(c, from - 1) : -1;
    }

    const QString &m_text;
    qsizetype m_next = 0;   // next index to sweep
    qsizetype m_lt = -1;
    qsizetype m_eq = -1;
    qsizetype m_gtOf = -1;  // the "<" that m_gt belongs to; -1 when m_gt is stale
    qsizetype m_gt = -1;
};

// Rewrites every reference to name inside a tag; true when at least one was rewritten.
bool RewriteReferences(QString &message, const QString &name)
{
    const qsizetype len = name.size();
    if (len == 0 || name.contains(u'\r') || name.contains(u'\n'))
        return false;

    const QString id = ContentIdText(name);
    const QString replacement = QStringLiteral("cid:") + id;
    TagMarks marks(message);
    bool rewritten = false;
    qsizetype pos = message.indexOf(name, 0, Qt::CaseInsensitive);
    while (pos >= 0) {
        marks.sweepTo(pos);
        const qsizetype lt = marks.lastLt();
        const qsizetype gt = marks.gtAfterLt();
        const bool insideTag = lt >= 0 && gt >= 0 && lt < pos && pos < gt;
        const qsizetype eq = marks.lastEq();

        qsizetype next = pos + len;
        // Inside a tag with no "=" of its own there is nothing to anchor a rewrite: leave it.
        // An "=" before the "<" would make the rewrite delete the text up to the name,
        // the tag's start included.
        if (insideTag && eq > lt) {
            // The rewrite starts after the attribute's opening quote, or after "=" when unquoted.
            const qsizetype qt = QStringView(message).mid(eq, pos - eq).indexOf(u'"');
            const qsizetype keep = (qt >= 0 ? eq + qt : eq) + 1;
            message.replace(keep, pos + len - keep, replacement);
            marks.changedFrom(keep);
            rewritten = true;
            // The search resumes at the last character of the name just written. A name of one
            // character would be found there again and again, so it resumes after it instead.
            // A Content-ID of another form may hold the name itself: resume after all of it.
            next = id == name ? std::max(keep + 3 + len, keep + 5) : keep + replacement.size();
        }
        pos = message.indexOf(name, next, Qt::CaseInsensitive);
    }
    return rewritten;
}

} // namespace

bool ProcessEmbeddedFiles(QString &message, const QStringList &names, QList<bool> &embedded)
{
    bool related = false;
    const qsizetype count = std::min(names.size(), embedded.size());
    for (qsizetype i = 0; i < count; ++i) {
        if (RewriteReferences(message, names.at(i))) {
            embedded[i] = true;
            related = true;
        }
    }
    return related;
}

} // namespace larkpost
