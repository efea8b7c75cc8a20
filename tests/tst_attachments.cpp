// Attachment helpers: file names, which paths may be attached, content types by extension,
// and the "cid:" rewriting of references in HTML bodies.

#include "mime/attachments.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace larkpost;

namespace {

// The rewriting done the plain way: a fresh backward and forward search for every occurrence.
// ProcessEmbeddedFiles keeps these positions incrementally, and must give the same text.
bool straightforwardRewrite(QString &message, const QString &name)
{
    // The name's length sets both the search step and how much text each rewrite removes.
    const qsizetype len = name.size();
    bool rewritten = false;
    // An empty name gives -1 here, so the loop never runs and the function returns false, as the
    // "empty name never matches" row expects.
    qsizetype pos = len ? message.indexOf(name, 0, Qt::CaseInsensitive) : -1;
    while (pos >= 0) {
        // The nearest '<' at or before the match and the first '>' after that '<' bound the tag
        // the match would have to sit in.
        const qsizetype lt = message.lastIndexOf(u'<', pos);
        const qsizetype gt = lt >= 0 ? message.indexOf(u'>', lt) : -1;
        // The nearest '=' before the match has to come after the tag's '<'. This keeps the '=' of
        // an earlier tag from anchoring a rewrite that would cut across the body.
        const qsizetype eq = message.lastIndexOf(u'=', pos);
        qsizetype next = pos + len;
        // All three marks must exist, and the match must lie strictly between '<' and '>' with the
        // '=' inside the same tag; otherwise the occurrence is left as it is.
        if (lt >= 0 && gt >= 0 && lt < pos && pos < gt && eq > lt) {
            // A double quote counts only when it opens before the match. A quote found later, such
            // as that of a following attribute, leaves the rewrite anchored on the '='.
            const qsizetype qt = message.indexOf(u'"', eq);
            const qsizetype start = (qt >= 0 && qt < pos) ? qt : eq;
            const QString id = ContentIdText(name);
            // Everything through the anchor is kept, and the text from just after it to the end of
            // the name becomes "cid:" plus the id. In the quoted-path row the anchor is the quote
            // at index 9, so "C:\Pictures\logo.gif" becomes "cid:logo.gif@embedded".
            message = message.left(start + 1) + QStringLiteral("cid:") + id + message.mid(pos + len);
            rewritten = true;
            // "cid:" starts at start + 1, so a changed id ends just before start + 5 + id.size(),
            // where the search resumes. An unchanged id resumes on its own last character, but
            // never before start + 6: for a one-character name, start + 5 is that very character,
            // and it would be found and rewritten again forever.
            next = id == name ? std::max(start + 4 + len, start + 6) : start + 5 + id.size();
        }
        // The search is case-insensitive, so "LOGO.GIF" matches "logo.gif"; the written id takes
        // the name's own case.
        pos = message.indexOf(name, next, Qt::CaseInsensitive);
    }
    // True when at least one occurrence was rewritten.
    return rewritten;
}

} // namespace

// QTest runs the private slots in declaration order, so initTestCase builds the directory entries
// before any test uses them.
class TestAttachments : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void attachmentFileName_data();
    void attachmentFileName();

    void isAttachableFile_data();
    void isAttachableFile();

    void getContentType_data();
    void getContentType();
    void getContentTypeIgnoresFileContent();

    void processEmbeddedFiles_data();
    void processEmbeddedFiles();
    void processEmbeddedFilesAgreesWithPlainSearch();

private:
    // The temporary directory is removed with the test object. It holds the fixtures from
    // initTestCase and the files that getContentTypeIgnoresFileContent writes.
    QTemporaryDir m_dir;
};

void TestAttachments::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QDir dir(m_dir.path());

    // "report.pdf" is the regular file and the target of "link-to-file"; "unreadable.txt" loses
    // its read permission at the end of this method.
    for (const char *name : {"report.pdf", "unreadable.txt"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("some bytes\n");
    }
    QVERIFY(dir.mkdir(QStringLiteral("folder.d")));
    // mkfifo takes a local 8-bit path, hence encodeName, and returns 0 on success.
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe"))).constData(), 0600), 0);
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("report.pdf")), dir.filePath(QStringLiteral("link-to-file"))));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("folder.d")), dir.filePath(QStringLiteral("link-to-folder"))));
    // Nothing named "gone" is ever created, so this link dangles.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), dir.filePath(QStringLiteral("dangling-link"))));
    // The mode is reduced to owner-write only, which removes read permission for everyone. The
    // file was written above, before this step.
    QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("unreadable.txt")), QFileDevice::WriteOwner));
}

void TestAttachments::attachmentFileName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");

    QTest::newRow("windows folders") << "C:\\Mail\\report.pdf" << "report.pdf";
    QTest::newRow("unix folders, blank in name") << "/home/u/a b.txt" << "a b.txt";
    QTest::newRow("bare name") << "report.pdf" << "report.pdf";
    // The last separator of either kind decides where the name begins.
    QTest::newRow("mixed separators, last wins") << "C:\\dir/sub\\x.txt" << "x.txt";
    // No trimming is done: the leading blank stays in the name.
    QTest::newRow("leading blank kept") << " b.txt" << " b.txt";
    // A path that ends in a separator yields an empty name.
    QTest::newRow("trailing separator") << "/tmp/dir/" << "";
}

void TestAttachments::attachmentFileName()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(AttachmentFileName(path), name);
}

void TestAttachments::isAttachableFile_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("attachable");

    QTest::newRow("regular file") << "report.pdf" << true;
    QTest::newRow("symlink to a regular file") << "link-to-file" << true;
    QTest::newRow("folder") << "folder.d" << false;
    QTest::newRow("symlink to a folder") << "link-to-folder" << false;
    QTest::newRow("missing") << "missing.txt" << false;
    QTest::newRow("dangling symlink") << "dangling-link" << false;
    QTest::newRow("fifo") << "pipe" << false;
    QTest::newRow("unreadable file") << "unreadable.txt" << false;
    // An absolute path outside the fixture directory: a character device, not a regular file.
    QTest::newRow("character device") << "/dev/null" << false;
    QTest::newRow("empty path") << "" << false;
}

void TestAttachments::isAttachableFile()
{
    QFETCH(QString, entry);
    QFETCH(bool, attachable);

    // A process with effective user id 0 can read the file despite its mode, so that row would not
    // test the permission check.
    if (entry == QLatin1String("unreadable.txt") && ::geteuid() == 0)
        QSKIP("root reads files whatever their permissions");
    // Relative entries are resolved in the fixture directory; absolute paths and the empty path
    // are passed as they are.
    const QString path = entry.isEmpty() || entry.startsWith(u'/') ? entry : QDir(m_dir.path()).filePath(entry);
    QCOMPARE(IsAttachableFile(path), attachable);
}

// Extensions are matched as the MIME database's globs are: without regard to case, so
// "x.GIF" is a GIF just as ".GIF" and ".gif" are the same file type on the desktop.
void TestAttachments::getContentType_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<QString>("type");

    const QString fallback = QStringLiteral("application/x-fallback");
    // With no extension, the given default is returned unchanged.
    QTest::newRow("no extension gives the default") << "readme" << "text/plain" << "text/plain";
    QTest::newRow("gif") << "x.gif" << fallback << "image/gif";
    QTest::newRow("upper-case extension") << "x.GIF" << fallback << "image/gif";
    QTest::newRow("windows path") << "C:\\Pictures\\logo.gif" << fallback << "image/gif";
    QTest::newRow("unknown extension") << "x.unknownext" << fallback << fallback;
    // Only the part after the final dot counts: ".gz", not ".tar.gz".
    QTest::newRow("last extension only") << "a.tar.gz" << fallback << "application/gzip";
    // A dot with nothing after it yields no type, so the fallback comes back.
    QTest::newRow("dot ending the name") << "file." << fallback << fallback;
    QTest::newRow("dot in a folder name") << "/some/dir.x/file" << fallback << fallback;
    // "readme*" is a glob of its own, but the "extension" here is ".d/readme".
    QTest::newRow("dot in a folder, name with a glob") << "dir.d/readme" << fallback << fallback;
    // "*~" matches backup files, yet is no extension glob.
    QTest::newRow("backup suffix") << "notes.txt~" << fallback << fallback;
    QTest::newRow("no extension, Qt would say text/plain") << "Makefile" << fallback << fallback;
}

void TestAttachments::getContentType()
{
    QFETCH(QString, file);
    QFETCH(QString, fallback);
    QFETCH(QString, type);
    QCOMPARE(GetContentType(file, fallback), type);
}

void TestAttachments::getContentTypeIgnoresFileContent()
{
    const QDir dir(m_dir.path());
    // The length is given explicitly because the literal holds NUL bytes, which would otherwise
    // end it early.
    const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    for (const char *name : {"picture.txt", "picture"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(png);
    }
    // The content is a PNG image, yet the ".txt" name decides: the file is never read.
    QCOMPARE(GetContentType(dir.filePath(QStringLiteral("picture.txt")), QStringLiteral("x/y")), QStringLiteral("text/plain"));
    // With no extension the fallback comes back, whatever the bytes are.
    QCOMPARE(GetContentType(dir.filePath(QStringLiteral("picture")), QStringLiteral("x/y")), QStringLiteral("x/y"));
    // The one-argument form falls back to "application/octet-stream".
    QCOMPARE(GetContentType(QStringLiteral("no-extension")), QStringLiteral("application/octet-stream"));
}

void TestAttachments::processEmbeddedFiles_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("names");
    // The number of flags, one per leading name; names past this count are not processed, as the
    // "name without a flag" row shows.
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("rewritten");
    QTest::addColumn<QList<bool>>("embedded");

    const QStringList logo{QStringLiteral("logo.gif")};

    // The whole path from the quote to the end of the name is replaced, so the folders vanish from
    // the body.
    QTest::newRow("quoted path")
        << R"(<img src="C:\Pictures\logo.gif">)" << logo << 1
        << R"(<img src="cid:logo.gif@embedded">)" << QList<bool>{true};
    QTest::newRow("unquoted file address")
        << "<img src=file:///C:/Pictures/logo.gif>" << logo << 1
        << "<img src=cid:logo.gif@embedded>" << QList<bool>{true};
    QTest::newRow("text outside tags")
        << "<p>logo.gif</p>" << logo << 1
        << "<p>logo.gif</p>" << QList<bool>{false};
    QTest::newRow("no tag before")
        << R"(logo.gif then <img src="x.png">)" << logo << 1
        << R"(logo.gif then <img src="x.png">)" << QList<bool>{false};
    QTest::newRow("case ignored, name's own case written")
        << R"(<img src="LOGO.GIF">)" << logo << 1
        << R"(<img src="cid:logo.gif@embedded">)" << QList<bool>{true};
    // Matching is by plain substring: "a.gif" inside "data.gif" is rewritten, and the preceding
    // "dat" is removed with the rest.
    QTest::newRow("plain substring inside another name")
        << R"(<img src="data.gif">)" << QStringList{"a.gif"} << 1
        << R"(<img src="cid:a.gif@embedded">)" << QList<bool>{true};
    // An existing "cid:" lies between the quote and the name, so it is replaced too, not doubled.
    QTest::newRow("already a cid reference")
        << R"(<img src="cid:logo.gif">)" << logo << 1
        << R"(<img src="cid:logo.gif@embedded">)" << QList<bool>{true};
    QTest::newRow("two tags")
        << R"(<img src="/a/logo.gif"><p>x</p><img src="logo.gif">)" << logo << 1
        << R"(<img src="cid:logo.gif@embedded"><p>x</p><img src="cid:logo.gif@embedded">)" << QList<bool>{true};
    // The first mention has no '<' before it and is skipped; the search goes on and rewrites the
    // one inside the tag.
    QTest::newRow("outside then inside")
        << R"(logo.gif: <img src="logo.gif">)" << logo << 1
        << R"(logo.gif: <img src="cid:logo.gif@embedded">)" << QList<bool>{true};
    QTest::newRow("inside a tag, no = before: left alone")
        << "<logo.gif>" << logo << 1
        << "<logo.gif>" << QList<bool>{false};
    QTest::newRow("no = before, then a rewritable one")
        << R"(<x logo.gif><img src="logo.gif">)" << logo << 1
        << R"(<x logo.gif><img src="cid:logo.gif@embedded">)" << QList<bool>{true};
    QTest::newRow("quote after the name does not count")
        << R"(<img src=logo.gif title="t">)" << logo << 1
        << R"(<img src=cid:logo.gif@embedded title="t">)" << QList<bool>{true};
    // Only double quotes are recognised. The anchor is the '=', so the opening single quote is
    // removed while the closing one stays.
    QTest::newRow("single quotes: rewrite starts after =")
        << "<img src='pics/logo.gif'>" << logo << 1
        << "<img src=cid:logo.gif@embedded'>" << QList<bool>{true};
    // Anchoring on it would delete "x>hi</p><img " from the body.
    QTest::newRow("= of an earlier tag does not anchor a rewrite")
        << R"(<p class=x>hi</p><img logo.gif>)" << logo << 1
        << R"(<p class=x>hi</p><img logo.gif>)" << QList<bool>{false};
    QTest::newRow("one-character name ends")
        << R"(<img src="a"><img src="b/a">)" << QStringList{"a"} << 1
        << R"(<img src="cid:a@embedded"><img src="cid:a@embedded">)" << QList<bool>{true};
    // The search resumes on the last character of the name it wrote ("d"), so the ".x" left
    // after the first match stays.
    QTest::newRow("search resumes on the written name's last character")
        << R"(<img src="x.x.x">)" << QStringList{"x.x"} << 1
        << R"(<img src="cid:x.x@embedded.x">)" << QList<bool>{true};
    // Each flag belongs to the name at the same index; "c.png" appears only as text, so its flag
    // stays false.
    QTest::newRow("each name in turn")
        << R"(<img src="a.png"><img src="b.png"><p>c.png</p>)" << QStringList{"a.png", "b.png", "c.png"} << 3
        << R"(<img src="cid:a.png@embedded"><img src="cid:b.png@embedded"><p>c.png</p>)" << QList<bool>{true, true, false};
    QTest::newRow("name without a flag is ignored")
        << R"(<img src="a.png"><img src="b.png">)" << QStringList{"a.png", "b.png"} << 1
        << R"(<img src="cid:a.png@embedded"><img src="b.png">)" << QList<bool>{true};
    QTest::newRow("empty name never matches")
        << R"(<img src="a.png">)" << QStringList{""} << 1
        << R"(<img src="a.png">)" << QList<bool>{false};
    // With no names and no flags, nothing changes and the function returns false.
    QTest::newRow("no names")
        << R"(<img src="a.png">)" << QStringList{} << 0
        << R"(<img src="a.png">)" << QList<bool>{};
    // 100000 mentions, none of them inside a tag: the body must come back unchanged with the flag
    // still false.
    const QString mentions = QStringLiteral("see logo.gif ").repeated(100000);
    QTest::newRow("many mentions in plain text")
        << mentions << logo << 1 << mentions << QList<bool>{false};
    // 2000 tags, each rewritten exactly once.
    const QString tags = QStringLiteral(R"(<img src="logo.gif">)").repeated(2000);
    QTest::newRow("many tags")
        << tags << logo << 1 << QStringLiteral(R"(<img src="cid:logo.gif@embedded">)").repeated(2000) << QList<bool>{true};
}

void TestAttachments::processEmbeddedFiles()
{
    QFETCH(QString, message);
    QFETCH(QStringList, names);
    QFETCH(int, flags);
    QFETCH(QString, rewritten);
    QFETCH(QList<bool>, embedded);

    // Every flag starts false, so a true one after the call can only come from
    // ProcessEmbeddedFiles.
    QList<bool> marks(flags, false);
    const bool related = ProcessEmbeddedFiles(message, names, marks);
    QCOMPARE(message, rewritten);
    QCOMPARE(marks, embedded);
    // The return value must be true exactly when at least one flag ended true.
    QCOMPARE(related, embedded.contains(true));
}

// Bodies made of the characters that steer the rewrite, so that occurrences land inside and
// outside tags, before and after quotes and "=", and next to earlier rewrites.
void TestAttachments::processEmbeddedFilesAgreesWithPlainSearch()
{
    // Upper-case "A" is in the alphabet to exercise the case-insensitive match against the
    // lower-case names.
    const QString alphabet = QStringLiteral("<>=\"aAb./ ");
    // Several names contain the very characters that steer the rewrite, so a match can overlap a
    // '<', '=', '"' or '>'.
    const QStringList names{"a", "ab", "a.b", "b/a", "=a", "a<", "\"a", "b>"};
    // A fixed seed makes every run build the same 20000 bodies, so a failure can be reproduced.
    QRandomGenerator random(20261212);
    for (int round = 0; round < 20000; ++round) {
        QString body;
        // bounded(1, 48) excludes the upper bound, so bodies are 1 to 47 characters long.
        const int length = random.bounded(1, 48);
        for (int i = 0; i < length; ++i)
            body += alphabet.at(random.bounded(int(alphabet.size())));
        const QString name = names.at(random.bounded(int(names.size())));

        QString expected = body;
        const bool expectedRelated = straightforwardRewrite(expected, name);
        QString actual = body;
        // One flag for the single name; it must end equal to the returned value.
        QList<bool> marks{false};
        const bool related = ProcessEmbeddedFiles(actual, {name}, marks);
        // On failure, the message shows the body, the name and both texts, so the case can be
        // added as a table row.
        if (actual != expected || related != expectedRelated || marks.first() != related)
            QFAIL(qPrintable(QStringLiteral("body %1, name %2: got %3, expected %4")
                                 .arg(body, name, actual, expected)));
    }
}

// QTEST_GUILESS_MAIN supplies main() without a GUI application. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestAttachments)
#include "tst_attachments.moc"
