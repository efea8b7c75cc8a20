/*
 * Keeps the "Aktionen" frame's folder and file lists in step with the file system. DirListBox
 * rebuilds itself on each setPath: the chain of parent folders from the root down, then the
 * current folder's subfolders, each row carrying its full path under PathRole. Activating a row
 * feeds that path back into setPath, which emits Change only when the folder differs and
 * Unreadable when it cannot be listed. FileListBox lists the regular files of whatever path it is
 * given.
 */
#include "app/folderlists.h"

#include <QDir>
#include <QFileInfo>
#include <QStyle>

namespace {

// A folder can be listed when it exists and we may both read and search it.
bool isListable(const QString &path)
{
    const QFileInfo info(path);
    // On a folder, the executable bit is search permission, needed to open entries inside it.
    return info.isDir() && info.isReadable() && info.isExecutable();
}

} // namespace

DirListBox::DirListBox(QWidget *parent)
    : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(this, &QListWidget::itemActivated, this, &DirListBox::onActivated);
}

bool DirListBox::setPath(const QString &path)
{
    // Cleaning the absolute path lets "/home/x/../y" and "/home/y" compare equal to m_path.
    const QString target = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (!isListable(target))
        return false;
    const QDir dir(target);
    const QStringList children =
        dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);

    clear();
    const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
    const QString indentStep = QStringLiteral("  ");

    // The chain of parents, root first; the last one is the current folder.
    QStringList chain;
    // For "/home/y" this yields "/", "/home", "/home/y"; it stops at the root or when cdUp fails.
    for (QDir up(target);; ) {
        chain.prepend(up.absolutePath());
        if (up.isRoot() || !up.cdUp())
            break;
    }
    QListWidgetItem *current = nullptr;
    for (qsizetype depth = 0; depth < chain.size(); ++depth) {
        const QString &p = chain.at(depth);
        // The root row shows its whole path, since its file name would be empty.
        const QString name = depth == 0 ? p : QFileInfo(p).fileName();
        auto *item = new QListWidgetItem(open, indentStep.repeated(depth) + name, this);
        item->setData(PathRole, p);
        current = item;
    }
    // Subfolders sit one step deeper than the current folder's row.
    const QString childIndent = indentStep.repeated(chain.size());
    for (const QString &child : children) {
        auto *item = new QListWidgetItem(closed, childIndent + child, this);
        item->setData(PathRole, dir.filePath(child));
    }
    setCurrentItem(current);

    // The list is rebuilt even when the folder is unchanged, which refreshes it.
    const bool changed = target != m_path;
    m_path = target;
    if (changed)
        Q_EMIT Change();
    return true;
}

void DirListBox::onActivated(QListWidgetItem *item)
{
    if (!item)
        return;
    const QString target = item->data(PathRole).toString();
    // On failure the list keeps showing the previous folder.
    if (!setPath(target))
        Q_EMIT Unreadable(target);
}

FileListBox::FileListBox(QWidget *parent)
    : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
}

void FileListBox::setPath(const QString &path)
{
    // No check here: the path is stored as given.
    m_path = path;
    clear();
    const QStringList files =
        QDir(path).entryList(QDir::Files, QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
    addItems(files);
}

QString FileListBox::selectedName() const
{
    const QList<QListWidgetItem *> chosen = selectedItems();
    return chosen.isEmpty() ? QString() : chosen.first()->text();
}
