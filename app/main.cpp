// Lark Post: a small desktop mail sender around clsPostrider.

#include "app/appinfo.h"
#include "app/form1.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    larkpost::app::ApplyIdentity();
    Form1 window;
    window.show();
    return app.exec();
}
