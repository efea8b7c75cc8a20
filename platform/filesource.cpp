#include "platform/filesource.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkpost {

namespace {

// Why a file of this type cannot be read as an attachment or argument.
QString NotRegularReason(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("not a regular file (a folder)");
    if (S_ISFIFO(mode))
        return QStringLiteral("not a regular file (a FIFO)");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("not a regular file (a device)");
    if (S_ISSOCK(mode))
        return QStringLiteral("not a regular file (a socket)");
    return QStringLiteral("not a regular file");
}

constexpr qint64 kReadPiece = 64 * 1024;

} // namespace

FileSource::~FileSource() { close(); }

bool FileSource::open(const QString &path, QString *error)
{
    close();
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // Asked first so that a device is not even opened (opening some has effects of its own).
    if (::stat(native.constData(), &st) != 0) {
        *error = qt_error_string(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = NotRegularReason(st.st_mode);
        return false;
    }
    // O_NONBLOCK: should a FIFO have been put in place since, open() returns at once instead
    // of waiting for a writer that may never come.
    int fd;
    do
        fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = qt_error_string(errno);
        return false;
    }
    // What counts is what was opened, not what the name pointed at a moment before.
    const bool statted = ::fstat(fd, &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
        *error = statted ? NotRegularReason(st.st_mode) : qt_error_string(errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_reportedSize = st.st_size;
    return true;
}

void FileSource::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_reportedSize = 0;
}

qint64 FileSource::fill(char *buffer, qint64 n, qint64 timeoutMs, const std::function<bool()> &idle, QString *error)
{
    if (m_fd < 0) {
        *error = QStringLiteral("the file is not open");
        return -1;
    }
    qint64 got = 0;
    QElapsedTimer quiet;
    quiet.start();
    while (got < n) {
        const ssize_t r = ::read(m_fd, buffer + got, size_t(n - got));
        if (r > 0) {
            got += r;
            quiet.restart();
        } else if (r == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A few special files (/proc/kmsg and the like) are regular yet wait for data.
            if (quiet.elapsed() >= timeoutMs || !idle || !idle()) {
                *error = QStringLiteral("the file gave no data within the time limit");
                return -1;
            }
        } else {
            *error = qt_error_string(errno);
            return -1;
        }
    }
    return got;
}

bool ReadWholeRegularFile(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *error)
{
    FileSource file;
    if (!file.open(path, error))
        return false;
    const QString tooLarge = QStringLiteral("larger than %1 bytes").arg(maxBytes);
    if (file.reportedSize() > maxBytes) {
        *error = tooLarge;
        return false;
    }
    // A file that reports no size is read in pieces and given up one byte past the limit.
    QByteArray data;
    data.reserve(qsizetype(file.reportedSize()));
    for (;;) {
        const qsizetype at = data.size();
        const qint64 want = std::min(kReadPiece, maxBytes + 1 - at);
        data.resize(at + qsizetype(want));
        const qint64 n = file.fill(data.data() + at, want, 0, {}, error);
        if (n < 0)
            return false;
        data.resize(at + qsizetype(n));
        if (data.size() > maxBytes) {
            *error = tooLarge;
            return false;
        }
        if (n < want)
            break;
    }
    *bytes = data;
    return true;
}

} // namespace larkpost
