#include "app/appinfo.h"

#include <QApplication>

namespace larkpost::app {

QString Title()
{
    return QStringLiteral("Lark Post");
}

QString BuildVersion()
{
    return QStringLiteral(LARKPOST_VERSION);
}

void ApplyIdentity()
{
    QCoreApplication::setApplicationName(Title());
    QCoreApplication::setApplicationVersion(BuildVersion());
    // Lets the desktop match the window to larkpost.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("larkpost"));
}

} // namespace larkpost::app
