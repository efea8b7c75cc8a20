#pragma once
// Reading a local file named by the user, which may have been swapped for something else
// since it was checked: a FIFO or device put in its place must not block open(), a file
// that reports no size (most of /proc) is read to its end, and no read waits for ever.

#include <QByteArray>
#include <QString>

#include <functional>

namespace larkpost {

class FileSource {
public:
    FileSource() = default;
    ~FileSource();
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;

    // Opens without blocking and keeps the file only when what was opened is a regular file.
    // False with the reason in *error.
    bool open(const QString &path, QString *error);
    void close();

    // The size the file reported when it was opened; 0 for files that do not know it.
    qint64 reportedSize() const { return m_reportedSize; }

    // Reads until n bytes are in buffer or the file ends, and gives the count (below n only
    // at the end), or -1 with the reason in *error. When the file has nothing to give yet
    // (EAGAIN), idle() runs between tries; after timeoutMs without a byte, or when idle()
    // returns false, the read fails.
    qint64 fill(char *buffer, qint64 n, qint64 timeoutMs, const std::function<bool()> &idle, QString *error);

private:
    int m_fd = -1;
    qint64 m_reportedSize = 0;
};

// The whole of a regular file of at most maxBytes, read without blocking or waiting: a
// device, FIFO or folder, or a longer file, is refused with the reason in *error.
bool ReadWholeRegularFile(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *error);

} // namespace larkpost
