// The queue benchmark's library program: a task sends word messages through a heap queue to a
// receiver task of higher priority, which wakes for each one; the loop is timed on the library
// clock.
#include <stdint.h>

#include "oslib/calls/library_calls.h"
#include "oslib/memory/heap.h"
#include "oslib/queues/message_queue.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/time_arithmetic.h"
#include "oslib/time/waiting.h"
#include "tests/machine/posixmem_common/program_space.h"

namespace {

ProgramResults& R = *reinterpret_cast<ProgramResults*>(uintptr_t(kResultsVa));
// Enough messages that the library clock (the 60 Hz StandardTick here) times the loop to a
// few percent.
constexpr uint32_t kMessages = 60000;
MessageQueue* queue;
volatile uint32_t received, sum;

void Receiver() {
  for (;;) {
    uint32_t m = 0;
    if (ReceiveFromMessageQueue(queue, &m) != Success) break;
    sum = sum + m;
    received = received + 1;
  }
  HaltTask(CurrentTask());
}

Time Now() {
  Time t = {0, 0};
  GetClockTime(LibraryClock, &t);
  return t;
}

}  // namespace

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  SetHeapRange(kHeapVa, kHeapVa + kHeapPages * kSpacePage);
  Object receiver = 0;
  uint32_t failures = 0;
  if (CreateMessageQueue(16, 16, 0, &queue) != Success ||
      CreateTaskWithHeapStack(130, uint32_t(uintptr_t(&Receiver)), 8192, "Receiver", &receiver) !=
          Success)
    failures |= 1;
  RunTask(receiver);
  Time start = Now();
  for (uint32_t i = 1; i <= kMessages && !failures; i++)
    if (SendToMessageQueue(queue, i) != Success) failures |= 2;
  Time elapsed = Now();
  SubtractTime(&elapsed, &start);
  if (received != kMessages || sum != uint32_t(uint64_t(kMessages) * (kMessages + 1) / 2)) failures |= 4;
  R.Words[0] = uint32_t(elapsed.Seconds);
  R.Words[1] = elapsed.Fraction;
  R.Words[2] = kMessages;
  R.Words[3] = failures;
  R.Done = 1;
  for (;;) HaltTask(CurrentTask());
}
