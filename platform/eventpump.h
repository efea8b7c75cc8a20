#pragma once
// How the component waits without blocking its thread: it hands control to the event
// dispatcher, which returns as soon as an event was handled or after at most 10 ms.

namespace larkpost {

// Runs the events that are pending now, then returns.
void PumpEvents();

// Blocks in the dispatcher for at most 10 ms, returning early once any event was handled.
// Use inside a loop that re-checks its condition, with a WaitScope around the loop.
void PumpEventsOrSleep();

// Keeps a 10 ms tick running while a wait loop lasts, so the dispatcher never blocks longer
// than that; once no wait is left, one more tick stops it, so idle hosts get no tick.
class WaitScope {
public:
    WaitScope();
    ~WaitScope();
    WaitScope(const WaitScope &) = delete;
    WaitScope &operator=(const WaitScope &) = delete;
};

} // namespace larkpost
