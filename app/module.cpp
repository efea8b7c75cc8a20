#include "app/module.h"

#include "app/frm_about.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

namespace Module {

namespace {

// One copy per process, like the window it serves.
QPointer<QMenu> SystemMenu;
QMetaObject::Connection OldWindowProc;   // the routing installed by the hook

} // namespace

void HookSystemMenu(QMainWindow *hwnd)
{
    if (!hwnd)
        return;
    UnhookSystemMenu(hwnd);
    SystemMenu = hwnd->menuBar()->addMenu(QStringLiteral("&Hilfe"));
    SystemMenu->setObjectName(QStringLiteral("SystemMenu"));
    SystemMenu->addSeparator();
    QAction *about = SystemMenu->addAction(QStringLiteral("About"));
    about->setData(IDM_ABOUT);
    OldWindowProc = QObject::connect(SystemMenu, &QMenu::triggered, hwnd, [hwnd](QAction *action) {
        WindowProc(hwnd, action->data().toInt());
    });
}

void UnhookSystemMenu(QMainWindow *)
{
    QObject::disconnect(OldWindowProc);
    OldWindowProc = {};
}

void WindowProc(QMainWindow *hwnd, int wParam)
{
    if (wParam != IDM_ABOUT || !hwnd)
        return;
    frm_About box(hwnd);
    box.adjustSize();
    const QRect owner = hwnd->frameGeometry();
    // The box gets its frame only when shown; the window's frame stands in for it.
    const QSize size = box.size() + (owner.size() - hwnd->geometry().size());
    box.move(owner.left() + owner.width() / 2 - size.width() / 2,
             owner.top() + owner.height() / 2 - size.height() / 2);
    box.exec();
}

} // namespace Module
