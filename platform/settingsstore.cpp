#include "platform/settingsstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkpost {

namespace {

const char kSection[] = "Settings";
constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

// Read per call rather than through QStandardPaths, which caches the location.
QString ConfigHome()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Relative values are to be ignored by the XDG rules.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

const char kNotRegular[] = "is a symbolic link or not a regular file";
const char kHardLink[] = "is a hard link";
const char kNotOwned[] = "is owned by another user";

// Why a settings file with these attributes is not used, or nullptr when it may be. A
// symbolic link (seen only when not followed) or anything but a regular file could lead a
// write to another file. A second name (hard link) for the file means its text is also
// somewhere else, maybe somewhere another user can reach, and it may be another file of the
// user's altogether; a file of another user's is text the user did not write, and writing
// it would change that user's file.
const char *RefusalOf(const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return kNotRegular;
    if (st.st_nlink > 1)
        return kHardLink;
    if (st.st_uid != ::geteuid())
        return kNotOwned;
    return nullptr;
}

// Gives mode 0600 to the file at path itself: chmod() would follow a symbolic link and
// change the mode of whatever file it points at. Only a file the store would use is changed.
bool MakeOwnerOnly(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && !RefusalOf(st) && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

// Makes sure the file exists and is owner-only before QSettings writes it: its atomic save
// copies the permissions of an existing file, but gives a new one 0666 & ~umask. A name
// that holds anything but a regular file is refused (QSettings would save through a link),
// and so is a file with more than one name or of another user's; *refusal says which.
StoreWrite PrepareFile(const QString &path, QString *refusal)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir(dir).exists()) {
        const QString parent = QFileInfo(dir).absolutePath();
        if (!QDir().mkpath(parent))
            return StoreWrite::Failed;
        if (!QDir().mkdir(dir, kOwnerOnly | QFile::ExeOwner) && !QDir(dir).exists())
            return StoreWrite::Failed;
    }
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
        return StoreWrite::Written;
    }
    if (errno != EEXIST)
        return StoreWrite::Failed;
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return StoreWrite::Failed;
    if (const char *why = RefusalOf(st)) {
        if (refusal)
            *refusal = QLatin1String(why);
        return StoreWrite::Refused;
    }
    return MakeOwnerOnly(path) ? StoreWrite::Written : StoreWrite::Failed;
}

// Keeps what the user wrote: QSettings rewrites a damaged file from the entries it could parse.
void KeepCopyOfDamaged(const QString &path)
{
    const QString backup = path + QStringLiteral(".bak");
    QFile::remove(backup);
    if (QFile::copy(path, backup))
        MakeOwnerOnly(backup);
}

} // namespace

QString StoredSettingsPath()
{
    return ConfigHome() + QStringLiteral("/vbPostrider/vbPostrider.ini");
}

QString ReadStoredSetting(const QString &name, const QString &def)
{
    if (name.isEmpty())
        return def;
    const QString path = StoredSettingsPath();
    // Read through a symbolic link (only writing never goes through one), but only a file
    // the store would write: one name, the user's own.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || RefusalOf(st))
        return def;
    QSettings store(path, QSettings::IniFormat);
    if (store.status() == QSettings::AccessError)
        return def;
    store.beginGroup(QLatin1String(kSection));
    const QVariant value = store.value(name);
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QStringList:
        // Only a hand-written file has bare commas; we always write them quoted.
        return value.toStringList().join(QStringLiteral(", "));
    default:
        return def;
    }
}

StoreWrite WriteStoredSetting(const QString &name, const QString &text, QString *refusal)
{
    if (name.isEmpty())
        return StoreWrite::Failed;
    const QString path = StoredSettingsPath();
    const StoreWrite prepared = PrepareFile(path, refusal);
    if (prepared != StoreWrite::Written)
        return prepared;
    QSettings::Status status;
    {
        QSettings store(path, QSettings::IniFormat);
        if (store.status() == QSettings::FormatError)
            KeepCopyOfDamaged(path);
        else if (store.status() != QSettings::NoError)
            return StoreWrite::Failed;
        store.beginGroup(QLatin1String(kSection));
        // Always a QString: QSettings quotes blanks at the edges, commas, semicolons and "="
        // and escapes quotes, backslashes and a leading "@", so the text reads back unchanged.
        store.setValue(name, text);
        store.endGroup();
        store.sync();
        status = store.status();
    }
    // Belt and braces: should the save have fallen back to writing in place.
    MakeOwnerOnly(path);
    return status == QSettings::AccessError ? StoreWrite::Failed : StoreWrite::Written;
}

} // namespace larkpost
