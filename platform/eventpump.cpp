#include "platform/eventpump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace larkpost {

void PumpEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace {

QTimer *tick()
{
    static QTimer *timer = nullptr;
    if (!timer) {
        timer = new QTimer;
        timer->setInterval(10);
        timer->setTimerType(Qt::PreciseTimer);
    }
    return timer;
}

int g_waitDepth = 0;

} // namespace

WaitScope::WaitScope()
{
    if (g_waitDepth++ == 0)
        tick()->start();
}

WaitScope::~WaitScope()
{
    if (--g_waitDepth == 0)
        tick()->stop();
}

void PumpEventsOrSleep()
{
    // Without a running tick the dispatcher could sleep until the next unrelated event.
    const WaitScope guard;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace larkpost
