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

int g_waitDepth = 0;

// Runs from the first wait until a tick finds no wait left: waits follow each other closely
// during a send, and restarting a timer for each one costs more than the wait's own work.
QTimer *tick()
{
    static QTimer *timer = nullptr;
    if (!timer) {
        timer = new QTimer;
        timer->setInterval(10);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [] {
            if (g_waitDepth == 0)
                timer->stop();
        });
    }
    return timer;
}

} // namespace

WaitScope::WaitScope()
{
    if (g_waitDepth++ == 0 && !tick()->isActive())
        tick()->start();
}

WaitScope::~WaitScope() { --g_waitDepth; }

void PumpEventsOrSleep()
{
    // Without a running tick the dispatcher could sleep until the next unrelated event.
    const WaitScope guard;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace larkpost
