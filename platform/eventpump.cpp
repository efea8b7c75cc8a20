#include "platform/eventpump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace larkpost {

void PumpEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void PumpEventsOrSleep(int maxMs)
{
    // One precise timer bounds the dispatcher's wait; any socket event ends it sooner.
    static QTimer *tick = nullptr;
    if (!tick) {
        tick = new QTimer;
        tick->setSingleShot(true);
        tick->setTimerType(Qt::PreciseTimer);
    }
    tick->start(maxMs);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace larkpost
