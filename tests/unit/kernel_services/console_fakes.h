// The processor and line under the console in host tests: atomic words with a hook that runs
// an "interrupt" at a chosen atomic step, and a console line that records what it was handed.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

struct TaskRecord;
extern TaskRecord* CurrentTaskRecord;

namespace console_fakes {

// Runs handler once, as an interrupt, just before (or just after) the n-th atomic operation
// from now.
void InterruptAt(uint32_t n, std::function<void()> handler, bool after = false);
// Clears the line, the tick rate (60), the atomic count and any pending interrupt; the ring
// is initialised again.
void Reset();
// Runs body as task number task (1 to 7) is current, as if the scheduler had switched to it;
// 0 is the task the test otherwise runs as.
void RunAs(uint32_t task, const std::function<void()>& body);
// Characters handed to the line so far.
std::string& Line();
// Whether the line reports its transmitter idle; the polled flush sees this.
extern bool LineIdle;
// In polled mode the line completes each character at once (calling ConsoleTransmitNext),
// as the 16550 driver's poll does.
extern bool Polled;
// Characters handed to the line whose completion has not come yet.
uint32_t InFlight();
// The line's transmit-complete interrupt for the character in flight.
void Complete();
// Everything in the ring, from the read position to the published end.
std::string Queued();

}  // namespace console_fakes
