#pragma once
// How the component waits without blocking its thread: it hands control to the event
// dispatcher, which returns as soon as an event was handled or after at most 10 ms.

namespace larkpost {

// Runs the events that are pending now, then returns.
void PumpEvents();

// Blocks in the dispatcher for at most maxMs milliseconds, returning early once any
// event was handled. Use inside a loop that re-checks its condition.
void PumpEventsOrSleep(int maxMs = 10);

} // namespace larkpost
