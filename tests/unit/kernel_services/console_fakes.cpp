/*
 * Stands in for the processor, the scheduler's current task and the serial line beneath the
 * console. Each atomic operation is counted, and a test can have a handler run at a chosen one,
 * which makes races repeatable on a single thread. Characters the console sends are recorded and
 * stay in flight until Complete or a polled idle check finishes them and asks the console for the
 * next.
 */
#include "tests/unit/kernel_services/console_fakes.h"

#include "kernel_services/console/console.h"
#include "kernel/scheduling/callback.h"

// The task the processor runs, as the console sees its writers.
TaskRecord* CurrentTaskRecord;

namespace console_fakes {
extern uint32_t in_flight;
uint32_t in_flight;
namespace {
uint32_t atomic_steps;
uint32_t interrupt_step;
bool interrupt_after;
std::function<void()> interrupt;
std::string line;
uint32_t interrupt_state = 1;

void Fire() {
  if (interrupt && atomic_steps == interrupt_step) {
    // The handler is taken out before it runs, so atomic operations inside it cannot start it
    // again.
    auto handler = std::move(interrupt);
    interrupt = nullptr;
    handler();
  }
}
void Step() {
  ++atomic_steps;
  if (!interrupt_after) Fire();
}
void After() {
  if (interrupt_after) Fire();
}
}  // namespace

bool LineIdle = true;
bool Polled = false;

void InterruptAt(uint32_t n, std::function<void()> handler, bool after) {
  // Step counts before it compares, so n = 1 means the very next atomic operation.
  interrupt_step = atomic_steps + n;
  interrupt_after = after;
  interrupt = std::move(handler);
}

void Reset() {
  atomic_steps = 0;
  // Dropped before the ring is initialised, so a leftover handler cannot run during that.
  interrupt = nullptr;
  line.clear();
  in_flight = 0;
  LineIdle = true;
  Polled = false;
  CurrentTaskRecord = nullptr;
  InitializeConsoleBuffer();
}

std::string& Line() { return line; }
void RunAs(uint32_t task, const std::function<void()>& body) {
  // Only the addresses matter here, as distinct task identities.
  static uint32_t tasks[8];
  TaskRecord* was = CurrentTaskRecord;
  CurrentTaskRecord = task ? reinterpret_cast<TaskRecord*>(&tasks[task % 8]) : nullptr;
  body();
  CurrentTaskRecord = was;
}
uint32_t InFlight() { return in_flight; }
void Complete() {
  // Counted down first, because ConsoleTransmitNext may put another character in flight.
  if (in_flight) in_flight--;
  ConsoleTransmitNext();
}

std::string Queued() {
  std::string out;
  uint32_t mask = (1u << ConsoleBuffer.SizeShift) - 1;
  // The counts run on past the ring's size and the mask turns them into positions; nothing is
  // consumed.
  for (uint32_t i = ConsoleBuffer.ReadCount; i != ConsoleBuffer.WriteIndex; i++)
    out += char(ConsoleBuffer.Data[i & mask]);
  return out;
}

}  // namespace console_fakes

using namespace console_fakes;

// Clears the mask bits, adds the addend and returns the old value. A full mask therefore stores
// the addend, and a zero mask just adds.
uint32_t AtomicUpdate(volatile uint32_t* address, uint32_t mask, uint32_t addend) {
  Step();
  uint32_t old = *address;
  *address = (old & ~mask) + addend;
  After();
  return old;
}

// Returns 0 when the swap was made and 1 when not. A handler run by Step can change the word first
// and so make the swap fail.
uint32_t CompareAndSwap(volatile uint32_t* address, uint32_t expected, uint32_t value) {
  Step();
  uint32_t result = 1;
  if (*address == expected) {
    *address = value;
    result = 0;
  }
  After();
  return result;
}

uint32_t GetInterruptState() { return interrupt_state; }
void DisableInterrupts() { interrupt_state = 0; }
void SetInterruptState(uint32_t state) { interrupt_state = state; }
uint32_t GetTickRate() { return 60; }
void AddTickRoutine(KernelCallback* node, void (*routine)(uint32_t), uint32_t argument,
                    const char* name) {
  node->Routine = routine;
  node->Argument = argument;
  node->Name = name;
}

// One character in flight at a time; in polled mode each poll of the idle state completes it,
// and the completion hands the line the next one, as the 16550 driver's poll does.

extern "C" void SerialConsolePutChar(int c) {
  line += char(c);
  in_flight++;
}
uint32_t SerialConsoleTxIdle() {
  if (!LineIdle) return 0;
  if (Polled && in_flight) {
    in_flight--;
    ConsoleTransmitNext();
  }
  // Still 0 if ConsoleTransmitNext has just sent another character.
  return in_flight == 0 ? 1 : 0;
}
uint32_t SerialSetPolledMode(uint32_t on) {
  bool was = Polled;
  Polled = on != 0;
  return was ? 1 : 0;
}
