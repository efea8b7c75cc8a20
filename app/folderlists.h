#pragma once
// The folder and file lists of the "Aktionen" frame.

#include <QListWidget>
#include <QString>

// The folders from "/" down to the current one, then the current folder's subfolders.
// Double-click (or Enter) on any row moves there.
class DirListBox : public QListWidget {
    Q_OBJECT
public:
    explicit DirListBox(QWidget *parent = nullptr);

    QString path() const { return m_path; }
    // Moves to path when it is a folder that can be listed; otherwise keeps the current one
    // and returns false.
    bool setPath(const QString &path);

    static constexpr int PathRole = Qt::UserRole;

Q_SIGNALS:
    // The current folder changed.
    void Change();
    // A folder chosen in the list could not be opened.
    void Unreadable(const QString &path);

private:
    void onActivated(QListWidgetItem *item);

    QString m_path;
};

// The regular files of one folder, by name.
class FileListBox : public QListWidget {
    Q_OBJECT
public:
    explicit FileListBox(QWidget *parent = nullptr);

    QString path() const { return m_path; }
    void setPath(const QString &path);
    // The selected file's name, "" when none is selected.
    QString selectedName() const;

private:
    QString m_path;
};
