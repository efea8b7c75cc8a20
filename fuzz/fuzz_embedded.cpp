// ProcessEmbeddedFiles: "cid:" rewriting of an HTML body for any body and file names.
//
// Input: Latin-1 text cut at NUL bytes: the body, then up to four attachment names. The
// first byte gives the starting embedded flags (bits 0-3) and how many flags there are
// (bits 4-6), so lists shorter and longer than the names are both tried.
//
// Invariants: flags only go from false to true, and only for names that exist; nothing is
// marked without a change to the body and the result says whether anything was marked;
// with names free of "<" and ">", every rewrite stays inside its tag: the text outside
// tags and the tags' brackets are as before, and each rewritten name appears as "cid:" +
// its Content-ID; a body whose line breaks are all CR LF keeps it so (a name holding CR or
// LF is never rewritten); a Content-ID never holds CR, LF, blanks or angle brackets.

#include "mime/attachments.h"
#include "fuzzcheck.h"

#include <algorithm>
#include <cstdint>

using larkpost::ProcessEmbeddedFiles;
using larkpost::fuzz::visible;

namespace {

// The body with the inside of every "<...>" taken out, as the rewriting sees tags: from a
// "<" to the first ">" after it.
QString outsideTags(const QString &text)
{
    QString out;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype lt = text.indexOf(u'<', i);
        if (lt < 0) {
            out += QStringView(text).mid(i);
            break;
        }
        const qsizetype gt = text.indexOf(u'>', lt);
        out += QStringView(text).mid(i, lt - i);
        if (gt < 0) {
            // No tag closes: nothing after this "<" is inside one.
            out += QStringView(text).mid(lt);
            break;
        }
        out += QLatin1String("<>");
        i = gt + 1;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QStringList parts = QString::fromLatin1(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1))
                                  .split(QChar(0));
    const QString body = parts.first();
    const QStringList names = parts.mid(1, 4);
    QList<bool> embedded;
    const int flagCount = (data[0] >> 4) & 7;
    for (int i = 0; i < flagCount; ++i)
        embedded.append((data[0] >> (i % 4)) & 1);
    const QList<bool> before = embedded;

    QString message = body;
    const bool related = ProcessEmbeddedFiles(message, names, embedded);

    FUZZ_CHECK(embedded.size() == before.size(), QString());
    qsizetype lastMarked = -1;
    for (qsizetype i = 0; i < embedded.size(); ++i) {
        FUZZ_CHECK(!before.at(i) || embedded.at(i), QString::number(i));
        if (embedded.at(i) != before.at(i)) {
            FUZZ_CHECK(i < names.size() && related, QString::number(i));
        }
        if (embedded.at(i) && i < names.size())
            lastMarked = i;
    }
    if (related)
        FUZZ_CHECK(lastMarked >= 0, QString());
    else
        FUZZ_CHECK(message == body, visible(body.left(200)) + QLatin1String(" -> ") + visible(message.left(200)));
    // The last name written is still there (an earlier one may be overwritten by a later
    // name that it contains, as plain substring matching allows).
    if (lastMarked >= 0 && embedded.at(lastMarked) != before.at(lastMarked))
        FUZZ_CHECK(message.contains(QLatin1String("cid:") + larkpost::ContentIdText(names.at(lastMarked))),
                   visible(names.at(lastMarked)));
    for (qsizetype i = 0; i < std::min(names.size(), embedded.size()); ++i) {
        if (embedded.at(i) == before.at(i))
            continue;
        FUZZ_CHECK(!names.at(i).contains(u'\r') && !names.at(i).contains(u'\n'), visible(names.at(i)));
        const QString id = larkpost::ContentIdText(names.at(i));
        for (const QChar c : id)
            FUZZ_CHECK(c.unicode() > 0x20 && c.unicode() < 0x7F && c != u'<' && c != u'>', visible(id));
    }
    auto onlyCrLf = [](const QString &t) {
        return t.count(QLatin1String("\r\n")) == t.count(u'\r') && t.count(u'\r') == t.count(u'\n');
    };
    if (onlyCrLf(body))
        FUZZ_CHECK(onlyCrLf(message), visible(body.left(200)) + QLatin1String(" -> ") + visible(message.left(200)));

    bool plainNames = true;
    for (qsizetype i = 0; i < std::min(names.size(), embedded.size()); ++i)
        if (names.at(i).contains(u'<') || names.at(i).contains(u'>'))
            plainNames = false;
    if (plainNames)
        FUZZ_CHECK(outsideTags(message) == outsideTags(body),
                   visible(body.left(300)) + QLatin1String("  ->  ") + visible(message.left(300)));
    return 0;
}
