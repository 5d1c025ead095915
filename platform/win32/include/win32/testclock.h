// A clock for tests: replaces the tick count, Sleep, the wall clock and the time-outs of waits,
// so that rules of seconds and minutes are tested in milliseconds. Production code never calls it.
#pragma once

#include "win32/types.h"

namespace win32::testclock {

// Switches the process to the test clock, starting at the given tick count and wall time.
void Enable(DWORD startTick = 0, ULONGLONG startFileTime = 116444736000000000ull);
// Returns to the real clock; every sleeper and waiter re-evaluates against real time.
void Disable();
bool IsEnabled();
// Moves the test clock forward; wakes every Sleep and wait whose deadline has passed.
void Advance(DWORD ms);
// Number of threads currently blocked in Sleep or a timed wait on the test clock (for tests to
// wait until a worker has gone to sleep before advancing).
int Sleepers();
// Blocks (in real time, up to realTimeoutMs) until at least n threads sleep on the test clock.
bool WaitForSleepers(int n, DWORD realTimeoutMs = 10000);

}  // namespace win32::testclock
