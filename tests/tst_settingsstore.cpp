// The per-user settings store: exact round trips, defaults, file location and mode, and
// hand-edited files.

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/settingsstore.h"
#include "support/testenv.h"

using namespace larkpost;
using larkpost::test::IsolatedConfig;

namespace {

// Sentinel default for ReadStoredSetting. No row stores this text, so getting it back shows that
// the store gave no value for the name.
const QString kDefault = QStringLiteral("<default>");

// Returns the whole file, or an empty array when it cannot be opened. A missing file and an empty
// file therefore compare the same, and the comparisons here are all against non-empty content.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Creates the parent folders first, so a test can plant a file before the store has made its
// folder. The result is true only if the open succeeds and every byte is written; an existing file
// is truncated.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Keeps the permission bits together with the setuid, setgid and sticky bits (07777) and drops the
// file type, so the result compares directly with 0600 or 0700. A failed stat gives 0, which
// matches neither expectation. stat follows symbolic links.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Sets the process umask for one scope.
class ScopedUmask {
public:
    // umask returns the previous mask, which is kept so the destructor restores it. Tests create
    // files under a mask such as 022 or 0 to show whether the store sets the mode itself.
    explicit ScopedUmask(mode_t m) : m_old(::umask(m)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    // A null value unsets the variable, while a pointer to an empty array sets it to empty. The
    // old value and whether it existed are read first, so the destructor restores even a variable
    // that was set but empty.
    ScopedEnv(const char *name, const QByteArray *value)
        : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // The pointer is kept, not the text; every caller passes a string literal, which outlives the
    // object.
    const char *m_name;
    QByteArray m_old;
    bool m_had;
};

} // namespace

// Each slot that has a _data twin runs once per row the twin adds, and QFETCH takes that row's
// columns.
class tst_SettingsStore : public QObject {
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void valuesKeptApart();
    void absentValueGivesDefault();
    void pathFollowsConfigHome();
    void fallsBackToHomeConfig_data();
    void fallsBackToHomeConfig();
    void fileIsOwnerOnly_data();
    void fileIsOwnerOnly();
    void handEditedFile_data();
    void handEditedFile();
    void writeIntoDamagedFileKeepsCopy();
    void unusableStoreIsIgnored_data();
    void unusableStoreIsIgnored();
    void neverWritesThroughLink_data();
    void neverWritesThroughLink();
    void readsOnlyOwnSingleFile_data();
    void readsOnlyOwnSingleFile();
};

// Each row is a text that the INI format would otherwise alter on a plain write: blanks at either
// end, commas that would be read back as a list, quotes, backslashes, '@' markers, comment and
// section characters, control characters and non-ASCII text. The store must give each one back
// unchanged.
void tst_SettingsStore::roundTrip_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("blank-signed number") << " 25";
    QTest::newRow("negative number") << "-1";
    QTest::newRow("comma") << "a,b";
    QTest::newRow("comma and blank") << "Doe, John";
    QTest::newRow("quotes") << "\"q\"";
    QTest::newRow("lone quote") << "\"";
    QTest::newRow("backslash") << "x\\y";
    QTest::newRow("trailing backslash") << "x\\";
    QTest::newRow("non-ASCII") << QString::fromUtf8("ä€");
    QTest::newRow("outside the BMP") << QString::fromUtf8("\xF0\x9F\x93\xAE");
    QTest::newRow("empty") << "";
    QTest::newRow("blanks at both ends") << "  lead and trail  ";
    QTest::newRow("semicolon") << "semi;colon";
    QTest::newRow("hash") << "#hash";
    QTest::newRow("leading equals") << "=eq";
    QTest::newRow("leading at") << "@at";
    QTest::newRow("looks like a QSettings variant") << "@Invalid()";
    QTest::newRow("line break and tab") << "a\r\nb\tc";
    // The nul is appended as a QChar, because a literal would end at it; this row checks that an
    // embedded code 0 survives.
    QTest::newRow("code 0 inside") << QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b");
    QTest::newRow("section header text") << "[Settings]";
    // 20000 characters checks that no length limit or line wrapping cuts the value.
    QTest::newRow("long") << QString(20000, QLatin1Char('x'));
}

// Each row gets a fresh IsolatedConfig, so no row sees another row's file. The overwrite appends "
// 2", so a read that still returned the first value would fail.
void tst_SettingsStore::roundTrip()
{
    QFETCH(QString, text);
    IsolatedConfig cfg;
    QCOMPARE(WriteStoredSetting(QStringLiteral("From"), text), StoreWrite::Written);
    QCOMPARE(ReadStoredSetting(QStringLiteral("From"), kDefault), text);
    // Overwriting works the same way.
    WriteStoredSetting(QStringLiteral("From"), text + QStringLiteral(" 2"));
    QCOMPARE(ReadStoredSetting(QStringLiteral("From"), kDefault), text + QStringLiteral(" 2"));
}

void tst_SettingsStore::valuesKeptApart()
{
    IsolatedConfig cfg;
    // The values carry blanks, commas, semicolons, equals signs and quotes. All are written before
    // any is read, so each write must leave the entries stored before it intact.
    const QList<QPair<QString, QString>> values = {
        {"PersistentSettings", "-1"}, {"From", " a@example.org "}, {"FromDisplayName", "Doe, John"},
        {"RemotePort", " 2525"},      {"MessageTimeout", "-30"},   {"Username", "semi;colon=\"x\""},
    };
    for (const auto &v : values)
        WriteStoredSetting(v.first, v.second);
    for (const auto &v : values)
        QCOMPARE(ReadStoredSetting(v.first, kDefault), v.second);
    // Names are stored in the one section, case-sensitively.
    QCOMPARE(ReadStoredSetting(QStringLiteral("from"), kDefault), kDefault);
    const QByteArray file = readAll(StoredSettingsPath());
    QVERIFY2(file.startsWith("[Settings]\n"), file.constData());
    // A single '[' in the whole file means no second section header was written for any name.
    QCOMPARE(file.count('['), 1);
}

void tst_SettingsStore::absentValueGivesDefault()
{
    IsolatedConfig cfg;
    QCOMPARE(ReadStoredSetting(QStringLiteral("RemotePort"), QStringLiteral("25")), QStringLiteral("25"));
    // Reading never creates the store.
    QVERIFY(!QFileInfo::exists(StoredSettingsPath()));
    // The whole config home must stay empty, so a read creates neither the file nor its folder nor
    // any lock file.
    QVERIFY(QDir(cfg.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    WriteStoredSetting(QStringLiteral("From"), QStringLiteral("a@example.org"));
    // Once a file exists, a name missing from it still gives the caller's default.
    QCOMPARE(ReadStoredSetting(QStringLiteral("RemotePort"), QStringLiteral("25")), QStringLiteral("25"));
    // An empty stored text is a value, not an absence.
    WriteStoredSetting(QStringLiteral("Username"), QString());
    QCOMPARE(ReadStoredSetting(QStringLiteral("Username"), kDefault), QString(""));
    // An empty name gives the default rather than matching some entry.
    QCOMPARE(ReadStoredSetting(QString(), kDefault), kDefault);
}

void tst_SettingsStore::pathFollowsConfigHome()
{
    IsolatedConfig outer;
    // The store path is the IsolatedConfig path plus a fixed folder and file name.
    QCOMPARE(StoredSettingsPath(), outer.path() + QStringLiteral("/vbPostrider/vbPostrider.ini"));
    WriteStoredSetting(QStringLiteral("From"), QStringLiteral("outer"));
    QVERIFY(QFileInfo(StoredSettingsPath()).isFile());
    {
        IsolatedConfig inner;
        QCOMPARE(StoredSettingsPath(), inner.path() + QStringLiteral("/vbPostrider/vbPostrider.ini"));
        QCOMPARE(ReadStoredSetting(QStringLiteral("From"), kDefault), kDefault);
        WriteStoredSetting(QStringLiteral("From"), QStringLiteral("inner"));
        QCOMPARE(ReadStoredSetting(QStringLiteral("From"), kDefault), QStringLiteral("inner"));
    }
    // After the inner scope ends, reads resolve under the outer folder again. So the path is
    // worked out on each call, not fixed at first use.
    QCOMPARE(ReadStoredSetting(QStringLiteral("From"), kDefault), QStringLiteral("outer"));
}

void tst_SettingsStore::fallsBackToHomeConfig_data()
{
    // set decides whether XDG_CONFIG_HOME exists at all, and xdg gives its text when it does. The
    // rows are unset, set but empty, and relative; each must be ignored in favour of
    // $HOME/.config.
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("xdg");

    QTest::newRow("unset") << false << QByteArray();
    QTest::newRow("empty") << true << QByteArray("");
    QTest::newRow("relative") << true << QByteArray("relative/config");
}

void tst_SettingsStore::fallsBackToHomeConfig()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, xdg);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray homePath = QFile::encodeName(home.path());
    // HOME is pointed at a temporary folder, so the fallback writes there and not into the real
    // home. The two scoped variables are restored in reverse order when the function returns.
    ScopedEnv homeEnv("HOME", &homePath);
    ScopedEnv xdgEnv("XDG_CONFIG_HOME", set ? &xdg : nullptr);

    const QString expected = home.path() + QStringLiteral("/.config/vbPostrider/vbPostrider.ini");
    QCOMPARE(StoredSettingsPath(), expected);
    WriteStoredSetting(QStringLiteral("RemoteHost"), QStringLiteral("mail.example.org"));
    QVERIFY(QFileInfo(expected).isFile());
    QCOMPARE(ReadStoredSetting(QStringLiteral("RemoteHost"), kDefault), QStringLiteral("mail.example.org"));
}

void tst_SettingsStore::fileIsOwnerOnly_data()
{
    // A mask of 0 shows the store does not rely on the umask to reach 0600. The preexisting row
    // starts from a 0666 file and checks that the write tightens it.
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("preexisting");

    QTest::newRow("new file, umask 022") << 022 << false;
    QTest::newRow("new file, umask 0") << 0 << false;
    QTest::newRow("world-readable file tightened") << 022 << true;
}

void tst_SettingsStore::fileIsOwnerOnly()
{
    QFETCH(int, mask);
    QFETCH(bool, preexisting);
    IsolatedConfig cfg;
    ScopedUmask um(static_cast<mode_t>(mask));
    const QString path = StoredSettingsPath();
    if (preexisting) {
        QVERIFY(writeAll(path, "[Settings]\nFrom=old\n"));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);
    }

    WriteStoredSetting(QStringLiteral("Username"), QStringLiteral("anna"));
    QCOMPARE(modeOf(path), mode_t(0600));
    // The folder mode is checked only for a new file. In the preexisting row, writeAll made the
    // folder under umask 022, so its mode is not the store's doing.
    if (!preexisting)
        QCOMPARE(modeOf(QFileInfo(path).absolutePath()), mode_t(0700));
    // A second write replaces the file; the mode must survive that too.
    WriteStoredSetting(QStringLiteral("Username"), QStringLiteral("bert"));
    QCOMPARE(modeOf(path), mode_t(0600));
    QCOMPARE(ReadStoredSetting(QStringLiteral("Username"), kDefault), QStringLiteral("bert"));
    // The hand-planted entry survives both writes, so a write merges into the file rather than
    // replacing its contents.
    if (preexisting)
        QCOMPARE(ReadStoredSetting(QStringLiteral("From"), kDefault), QStringLiteral("old"));
    // Nothing else is left behind (no lock or temporary files).
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("vbPostrider.ini")});
}

// One hand-written file with broken and odd entries; each row reads one name from it.
static const QByteArray kJunkFile =
    "garbage line without equals\n"
    "[Broken\n"
    "From=in an unclosed other section\n"
    "[Other]\n"
    "Username=from another section\n"
    "[Settings]\n"
    "Quoted=\" 25\"\n"
    "Bare=  25  \n"
    "List=Doe, John\n"
    "Rect=@Rect(1 2 3 4)\n"
    "Variant=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x5junk)\n"
    "Invalid=@Invalid()\n"
    "Bytes=@ByteArray(abc)\n"
    "Escapes=\\x41\\t\\\"\n"
    "Empty=\n"
    "Dup=first\n"
    "Dup=second\n"
    "=no name\n"
    "Binary=\xff\xfe\x01 x\n"
    "Plain=mail.example.org\n"
    "Unterminated=\"abc\n";

// Each row reads one name from kJunkFile. kDefault is expected where the entry is not plain text
// (a non-text variant, a broken variant, an invalid marker or a byte array) and where the name
// appears only outside the [Settings] section, including after the unclosed "[Broken" header.
void tst_SettingsStore::handEditedFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("quoted blank kept") << "Quoted" << " 25";
    QTest::newRow("bare blanks trimmed by the INI reader") << "Bare" << "25";
    QTest::newRow("bare commas rejoined") << "List" << "Doe, John";
    QTest::newRow("non-text variant") << "Rect" << kDefault;
    QTest::newRow("broken variant") << "Variant" << kDefault;
    QTest::newRow("invalid marker") << "Invalid" << kDefault;
    QTest::newRow("byte array") << "Bytes" << kDefault;
    // The INI reader decodes the escape sequences into the three characters of the expected text.
    QTest::newRow("escapes") << "Escapes" << "A\t\"";
    QTest::newRow("empty value") << "Empty" << "";
    QTest::newRow("last duplicate wins") << "Dup" << "second";
    QTest::newRow("plain after junk") << "Plain" << "mail.example.org";
    QTest::newRow("other section not read") << "Username" << kDefault;
    QTest::newRow("unclosed header of another section") << "From" << kDefault;
    QTest::newRow("absent") << "RemotePort" << kDefault;
}

// Besides its own name, each row also reads the two entries whose results are not pinned.
// Afterwards the file must be byte-identical, with the same modification time and no other file
// beside it, so reading never rewrites or tidies a damaged file.
void tst_SettingsStore::handEditedFile()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    IsolatedConfig cfg;
    const QString path = StoredSettingsPath();
    QVERIFY(writeAll(path, kJunkFile));
    // The time is taken before any read, so a rewrite with identical bytes would still show up as
    // a changed modification time.
    const QDateTime before = QFileInfo(path).lastModified();

    QCOMPARE(ReadStoredSetting(name, kDefault), expected);
    // Undecodable bytes and the unterminated quote must not crash; what they read as is not pinned.
    ReadStoredSetting(QStringLiteral("Binary"), kDefault);
    ReadStoredSetting(QStringLiteral("Unterminated"), kDefault);

    QCOMPARE(readAll(path), kJunkFile);
    QCOMPARE(QFileInfo(path).lastModified(), before);
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("vbPostrider.ini")});
}

void tst_SettingsStore::writeIntoDamagedFileKeepsCopy()
{
    IsolatedConfig cfg;
    // Under umask 022 a copy made by plain file creation would be 0644. The 0600 check on the copy
    // therefore shows that the store sets the copy's mode itself.
    ScopedUmask um(022);
    const QString path = StoredSettingsPath();
    QVERIFY(writeAll(path, kJunkFile));

    WriteStoredSetting(QStringLiteral("RemotePort"), QStringLiteral(" 2525"));
    QCOMPARE(ReadStoredSetting(QStringLiteral("RemotePort"), kDefault), QStringLiteral(" 2525"));
    // The valid entry that came after the junk is still read after the rewrite.
    QCOMPARE(ReadStoredSetting(QStringLiteral("Plain"), kDefault), QStringLiteral("mail.example.org"));
    // The rewrite drops what it could not parse, so the original is kept beside it.
    const QString backup = path + QStringLiteral(".bak");
    QCOMPARE(readAll(backup), kJunkFile);
    QCOMPARE(modeOf(backup), mode_t(0600));

    // The rewritten file is sound: a further write leaves the copy alone.
    QVERIFY(writeAll(backup, "kept"));
    WriteStoredSetting(QStringLiteral("RemotePort"), QStringLiteral(" 25"));
    QCOMPARE(readAll(backup), QByteArray("kept"));
    QCOMPARE(ReadStoredSetting(QStringLiteral("RemotePort"), kDefault), QStringLiteral(" 25"));
}

void tst_SettingsStore::unusableStoreIsIgnored_data()
{
    // blocker is a path relative to the config home. Empty makes the config home itself a file, a
    // trailing slash makes a folder at that path, and anything else makes a plain file there.
    QTest::addColumn<QString>("blocker");

    // A plain file where a folder is needed, or a folder where the file is needed. (Permission
    // bits would not stop a test running as root.)
    QTest::newRow("config home is a file") << "";
    QTest::newRow("application folder is a file") << "vbPostrider";
    QTest::newRow("settings file is a folder") << "vbPostrider/vbPostrider.ini/";
}

void tst_SettingsStore::unusableStoreIsIgnored()
{
    QFETCH(QString, blocker);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString configHome = dir.path() + QStringLiteral("/config");
    if (blocker.isEmpty()) {
        QVERIFY(writeAll(configHome, "not a folder"));
    } else if (blocker.endsWith(QLatin1Char('/'))) {
        QVERIFY(QDir().mkpath(configHome + QLatin1Char('/') + blocker));
    } else {
        QVERIFY(writeAll(configHome + QLatin1Char('/') + blocker, "not a folder"));
    }
    const QByteArray env = QFile::encodeName(configHome);
    ScopedEnv xdgEnv("XDG_CONFIG_HOME", &env);

    // Only the read is checked: the failed write must leave nothing a read would find. In the
    // first row, the blocking file must also keep its content.
    WriteStoredSetting(QStringLiteral("RemotePort"), QStringLiteral(" 2525"));
    QCOMPARE(ReadStoredSetting(QStringLiteral("RemotePort"), QStringLiteral("25")), QStringLiteral("25"));
    if (blocker.isEmpty())
        QCOMPARE(readAll(configHome), QByteArray("not a folder"));
}

// Something other than a regular file of the user's own sits where the settings file
// belongs. Writing through it would overwrite (and chmod) another file of the user's, create
// one where a dangling link points, block on a FIFO, change the text behind a second name of
// the file, or take over another user's file; the write is refused and nothing changes.
// Reading gives the defaults where the file could hold text the user did not write there.
void tst_SettingsStore::neverWritesThroughLink_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("refusal");
    // refusal is the exact reason text the store gives through its out-parameter.
    QTest::addColumn<bool>("readThrough");  // the stored values are still read

    const QString notRegular = QStringLiteral("is a symbolic link or not a regular file");
    // Only the symbolic link to an ordinary file of the user's reads through. A dangling link, a
    // folder, a FIFO, a second hard link or a foreign owner all read as defaults.
    QTest::newRow("link to another file") << "file" << notRegular << true;
    QTest::newRow("dangling link") << "dangling" << notRegular << false;
    QTest::newRow("link to a folder") << "folder" << notRegular << false;
    QTest::newRow("FIFO") << "fifo" << notRegular << false;
    QTest::newRow("hard link") << "hardlink" << "is a hard link" << false;
    QTest::newRow("hard link, the other name elsewhere") << "hardlink-elsewhere" << "is a hard link" << false;
    QTest::newRow("another user's file") << "foreign" << "is owned by another user" << false;
}

void tst_SettingsStore::neverWritesThroughLink()
{
    QFETCH(QString, kind);
    QFETCH(QString, refusal);
    QFETCH(bool, readThrough);
    // Giving a file to another uid with chown needs root, so the foreign row is skipped otherwise.
    if (kind == QLatin1String("foreign") && ::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    IsolatedConfig cfg;
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString path = StoredSettingsPath();
    const QString dir = QFileInfo(path).absolutePath();
    QVERIFY(QDir().mkpath(dir));
    // A store the user could have written, with a value that reads back unless refused.
    const QByteArray stored = "[Settings]\nRemotePort=\" 25\"\n";
    // For the plain hard link row, the other name lies in the store's own folder, so the final
    // listing expects other.ini. All other rows keep the target in a separate temporary folder.
    const QString target = kind == QLatin1String("hardlink") ? dir + QStringLiteral("/other.ini")
                                                             : elsewhere.filePath(QStringLiteral("target"));
    const QByteArray nativePath = QFile::encodeName(path);
    const QByteArray nativeTarget = QFile::encodeName(target);
    // Target setup: a folder for the folder row, and a 0644 file holding the stored text for the
    // file and hard link rows. Nothing is made for dangling (the link points to a missing name),
    // fifo or foreign.
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(target));
    } else if (kind != QLatin1String("dangling") && kind != QLatin1String("fifo") && kind != QLatin1String("foreign")) {
        QVERIFY(writeAll(target, stored));
        QCOMPARE(::chmod(nativeTarget.constData(), 0644), 0);
    }
    // The store path then becomes a FIFO, a second hard link to the target, a file given to
    // another owner, or a symbolic link to the target.
    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(nativePath.constData(), 0600), 0);
    } else if (kind.startsWith(QLatin1String("hardlink"))) {
        QCOMPARE(::link(nativeTarget.constData(), nativePath.constData()), 0);
    } else if (kind == QLatin1String("foreign")) {
        QVERIFY(writeAll(path, stored));
        QCOMPARE(::chmod(nativePath.constData(), 0644), 0);
        QCOMPARE(::chown(nativePath.constData(), 65534, 65534), 0);
    } else {
        QVERIFY(QFile::link(target, path));
    }
    struct stat before {};
    // lstat describes the name itself rather than what a link points to. Comparing mode, inode,
    // owner and link count before and after shows the name was neither replaced nor changed.
    QCOMPARE(::lstat(nativePath.constData(), &before), 0);

    QString why;
    QCOMPARE(WriteStoredSetting(QStringLiteral("RemotePort"), QStringLiteral(" 2525"), &why), StoreWrite::Refused);
    QCOMPARE(why, refusal);

    struct stat after {};
    QCOMPARE(::lstat(nativePath.constData(), &after), 0);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_nlink, before.st_nlink);
    QCOMPARE(ReadStoredSetting(QStringLiteral("RemotePort"), kDefault), readThrough ? QStringLiteral(" 25") : kDefault);
    // The target must keep its bytes and its 0644 mode; a write through the name, or a chmod to
    // 0600, would change them.
    if (kind == QLatin1String("file") || kind.startsWith(QLatin1String("hardlink"))) {
        QCOMPARE(readAll(target), stored);
        QCOMPARE(modeOf(target), mode_t(0644));
    } else if (kind == QLatin1String("foreign")) {
        QCOMPARE(readAll(path), stored);
    } else if (kind == QLatin1String("dangling")) {
        QVERIFY(!QFileInfo::exists(target));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(target).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }
    // Nothing was left beside it either (no temporary file of an atomic save).
    QStringList expected{QStringLiteral("vbPostrider.ini")};
    if (kind == QLatin1String("hardlink"))
        expected.prepend(QStringLiteral("other.ini"));
    // QDir::System also lists FIFOs and broken links, which the other filters leave out. The list
    // is sorted by name, so other.ini is expected first.
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name),
             expected);
}

// Reading goes through a symbolic link, to a file the store would write itself: one name,
// the user's own. Anything else reads as if there were no store.
void tst_SettingsStore::readsOnlyOwnSingleFile_data()
{
    QTest::addColumn<QString>("kind");
    // read says whether the stored From value comes back or the default does.
    QTest::addColumn<bool>("read");

    QTest::newRow("own file") << "own" << true;
    QTest::newRow("link to own file") << "link" << true;
    QTest::newRow("hard link") << "hardlink" << false;
    QTest::newRow("link to a hard-linked file") << "link-hardlink" << false;
    QTest::newRow("another user's file") << "foreign" << false;
    QTest::newRow("link to another user's file") << "link-foreign" << false;
    // Once the second name is removed, the link count is back to one and the file reads again. The
    // check therefore goes by the current count, not by what happened to the file earlier.
    QTest::newRow("the other name removed again") << "hardlink-removed" << true;
}

void tst_SettingsStore::readsOnlyOwnSingleFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, read);
    if (kind.endsWith(QLatin1String("foreign")) && ::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    IsolatedConfig cfg;
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString path = StoredSettingsPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const bool viaLink = kind.startsWith(QLatin1String("link"));
    // For the link rows, the real file lives in the other folder and the store path is a symbolic
    // link to it. Otherwise the real file sits at the store path itself.
    const QString file = viaLink ? elsewhere.filePath(QStringLiteral("settings.ini")) : path;
    QVERIFY(writeAll(file, "[Settings]\nFrom=anna@example.org\n"));
    const QByteArray nativeFile = QFile::encodeName(file);
    // The second hard link name always lies in the other folder, away from the store's own.
    const QByteArray second = QFile::encodeName(elsewhere.filePath(QStringLiteral("second name")));
    if (kind.contains(QLatin1String("hardlink")))
        QCOMPARE(::link(nativeFile.constData(), second.constData()), 0);
    if (kind == QLatin1String("hardlink-removed"))
        QCOMPARE(::unlink(second.constData()), 0);
    // chown acts on the real file, so in the link-foreign row the link leads to a file owned by
    // another user.
    if (kind.endsWith(QLatin1String("foreign")))
        QCOMPARE(::chown(nativeFile.constData(), 65534, 65534), 0);
    if (viaLink)
        QVERIFY(QFile::link(file, path));

    QCOMPARE(ReadStoredSetting(QStringLiteral("From"), kDefault), read ? QStringLiteral("anna@example.org") : kDefault);
}

QTEST_GUILESS_MAIN(tst_SettingsStore)
#include "tst_settingsstore.moc"
