// The library program of the queue scenario.  As the creator it runs the queue's cases, FIFO
// order under three receivers and the creation of a shared queue whose blocks it sends; as the
// viewer, in a second AddressSpace, it maps the queue's region elsewhere, attaches the pool and
// receives the blocks at its own addresses.
#include <stdint.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/queues/message_queue.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/posixmem_common/program_space.h"
#include "tests/machine/posixmem_queues/queue_checks.h"

namespace {

ProgramResults& R = *reinterpret_cast<ProgramResults*>(uintptr_t(kResultsVa));

void Report(QueueCheck check, bool ok, uint32_t value = 0) {
  R.Checks[check] = ok ? 1 : 2;
  R.Values[check] = value;
}

// The number is written before the halt because the kernel side looks at Pause only once the task
// is halted. The call returns when the kernel runs the task again.
void PauseForKernel(uint32_t pause) {
  R.Pause = pause;
  HaltTask(CurrentTask());
}

MemoryPool* pool;

// The sixteen messages sent first are never received, so the ring stays full while the blocks are
// allocated and freed: sending a message and owning a block are counted apart.
void Cases() {
  MessageQueue* q = nullptr;
  CreateMessageQueue(16, 16, 0, &q);
  Error e = Success;
  for (uint32_t i = 0; i < 16 && e == Success; i++) e = SendToMessageQueue(q, i + 1);
  uint32_t write = q->Ring->Write;
  Report(kSeventeenthRefused, e == Success && SendToMessageQueue(q, 99) == TooManyOutstandingRequests &&
                                  q->Ring->Write == write);
  uint32_t blocks[16], extra = 0;
  e = Success;
  for (uint32_t i = 0; i < 16 && e == Success; i++) e = AllocateQueueMessage(q, &blocks[i]);
  Report(kAllBlocksOwned, e == Success && AllocateQueueMessage(q, &extra) == Failure);
  // Kept before the free, which is expected to set blocks[9] to 0. All other blocks are still
  // owned, so this is the only one the next allocation can hand out.
  uint32_t freed = blocks[9];
  Report(kFreedBlockAgain, FreeQueueMessage(q, &blocks[9]) == Success && blocks[9] == 0 &&
                               AllocateQueueMessage(q, &extra) == Success && extra == freed);
  MessageQueue* big = nullptr;
  // 1024 messages of 16 bytes are 0x4000 bytes, a whole page by themselves, with no room left for
  // the queue's other data.
  e = CreateMessageQueue(1024, 16, kQueueShared, &big);
  Report(kSharedTooLarge, e == LengthTooLarge, e);
  // Each call changes one thing from a valid request: the flags to 5 or 8, the count to 12, or the
  // size to 24.
  Report(kBadFlagsRefused, CreateMessageQueue(16, 16, 5, &big) == UsageNotSupported &&
                               CreateMessageQueue(16, 16, 8, &big) == UsageNotSupported &&
                               CreateMessageQueue(12, 16, 0, &big) == IllegalLength &&
                               CreateMessageQueue(16, 24, 0, &big) == IllegalLength);
}

// Three receivers of higher priority than this task, each logging what it takes.
constexpr uint32_t kReceivers = 3, kEarly = 5, kMessages = 40;
MessageQueue* fifo;
volatile uint32_t log_words[kMessages], log_count, taken_by[kReceivers + 1];
volatile uint32_t next_receiver;

void Receiver() {
  // Receivers number themselves from 1, so taken_by[0] stays unused.
  uint32_t me = ++next_receiver;
  for (;;) {
    uint32_t m = 0;
    if (ReceiveFromMessageQueue(fifo, &m) != Success) break;
    // One log for all receivers gives the order across them. Messages past its end are not logged
    // but still count in taken_by.
    if (log_count < kMessages) log_words[log_count++] = m;
    taken_by[me]++;
  }
  HaltTask(CurrentTask());
}

void Fifo() {
  CreateMessageQueue(16, 16, 0, &fifo);
  // Messages sent before anyone waits are taken without waiting.
  for (uint32_t i = 1; i <= kEarly; i++) SendToMessageQueue(fifo, i);
  Object tasks[kReceivers];
  for (uint32_t i = 0; i < kReceivers; i++) {
    CreateTaskWithHeapStack(130, uint32_t(uintptr_t(&Receiver)), 8192, "Receiver", &tasks[i]);
    RunTask(tasks[i]);
  }
  // Checked without a sleep: each receiver outranks this task and runs until it waits, so the
  // first has already emptied the queue and all three are waiting.
  Report(kEarlyMessagesTaken, log_count == kEarly && fifo->Waiters == kReceivers, log_count);
  // These 35 messages are more than the 16 the ring holds, so the receivers have to drain it as
  // they are sent. The answers are not looked at here, but a refused message would leave log_count
  // below 40.
  for (uint32_t i = kEarly + 1; i <= kMessages; i++) SendToMessageQueue(fifo, i);
  Time ten = {0, 0x028f5c29};
  // Waits only as long as messages are outstanding, and at most 100 sleeps, so a lost message ends
  // in a failed check and not a hang.
  for (uint32_t i = 0; i < 100 && log_count < kMessages; i++) Sleep(&ten);
  bool ordered = log_count == kMessages;
  for (uint32_t i = 0; ordered && i < kMessages; i++) ordered = log_words[i] == i + 1;
  Report(kFifoUnderReceivers, ordered, log_count);
  uint32_t busy = 0;
  for (uint32_t i = 1; i <= kReceivers; i++) busy += taken_by[i] != 0;
  Report(kEveryReceiverTook, busy == kReceivers, busy);
}

uint32_t MappingOf(Object region) {
  uint32_t first = 0, last = 0;
  GetMemoryRegionAddresses(region, &first, &last);
  return first;
}

void Creator() {
  Cases();
  Fifo();
  MessageQueue* q = nullptr;
  Error e = CreateMessageQueue(16, 16, kQueueShared, &q);
  Report(kSharedCreated, e == Success && q->Mapping && q->Pool->Header->AttachCount == 1, e);
  // ProgramMain then sets Done, and the kernel side sees the program finish where it expected
  // kPauseQueueMade.
  if (e != Success) return;
  // These are handles of this space's own table and mean nothing in the viewer's; the kernel side
  // makes Links from them and writes the viewer's indexes into its results page.
  R.Words[kWordRegion] = q->Region;
  R.Words[kWordAvailable] = q->Available;
  R.Words[kWordLock] = q->Lock;
  R.Words[kWordMapping] = MappingOf(q->Mapping);
  PauseForKernel(kPauseQueueMade);  // the kernel gives the viewer the three objects
  for (uint32_t i = 0; i < kSharedBlocks; i++) {
    uint32_t block = 0;
    AllocateQueueMessage(q, &block);
    memcpy(reinterpret_cast<void*>(uintptr_t(block)), "block #", 8);
    // Byte 6 is the "#", so block 2 reads "block 2".
    reinterpret_cast<uint8_t*>(uintptr_t(block))[6] = uint8_t('0' + i);
    // An offset holds in both spaces, an address does not. A block at 0x1000400 in a mapping at
    // 0x1000000 gives 0x400, which a viewer mapped at 0x1008000 expects at 0x1008400.
    R.Words[kWordBlockOffset + i] = block - R.Words[kWordMapping];
    SendToMessageQueue(q, block);
  }
  PauseForKernel(kPauseSent);
}

void Viewer() {
  // Something of the pool taken first, so that the region lands elsewhere than in the creator.
  Object piece = 0, view = 0;
  AllocateFromMemoryPool(pool, 0x8000, &piece);
  Error e = AllocateAlignedFromMemoryPool(pool, 0x4000, 14, &view);
  // The creator's region is mapped into a range of this program's own pool, so both spaces reach
  // the same memory at different addresses.
  if (e == Success) e = MapMemoryRegion(view, R.Words[kWordRegion]);
  uint32_t area = MappingOf(view);
  MessageQueue* q = nullptr;
  if (e == Success)
    e = AttachSharedMessageQueue(reinterpret_cast<void*>(uintptr_t(area)), 0x4000,
                                 R.Words[kWordAvailable], R.Words[kWordLock], &q);
  Report(kViewAttached, e == Success && q->Pool->Header->AttachCount == 2, e);
  R.Words[kWordViewMapping] = area;
  Report(kViewElsewhere, area != 0 && area != R.Words[kWordMapping], area);
  if (e != Success) return;
  // The creator sends its blocks during this pause, and the kernel side copies their offsets into
  // this space's Words before the viewer goes on.
  PauseForKernel(kPauseViewReady);
  bool right = true, contents = true;
  for (uint32_t i = 0; i < kSharedBlocks; i++) {
    uint32_t block = 0;
    e = ReceiveFromMessageQueue(q, &block);
    // Once false, right stays false, and the contents are compared only while it is true, so text
    // is never read through an address that failed the check.
    right = right && e == Success && block == area + R.Words[kWordBlockOffset + i];
    const char* text = reinterpret_cast<const char*>(uintptr_t(block));
    // Six bytes cover "block " without the "#", whose place holds the digit compared next.
    contents = contents && right && !memcmp(text, "block #", 6) && text[6] == char('0' + i);
  }
  Report(kBlocksArrive, right, e);
  Report(kBlockContents, contents);
}

}  // namespace

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  // The heap range is set before the pool starts, since the pool keeps its own records there.
  SetHeapRange(kHeapVa, kHeapVa + kHeapPages * kSpacePage);
  Object region = kPoolRegionIndex;
  uint32_t failed = 0;
  Error e = StartMemoryPool(&region, 1, &pool, &failed);
  Report(kPoolStarted, e == Success, e);
  if (e == Success) {
    if (R.Mode == kModeCreator) Creator();
    else Viewer();
  }
  // Set even when the pool did not start or a part returned early; the checks left at 0 then show
  // what was not reached.
  R.Done = 1;
  // A halted task can be run again, so the halt is repeated to keep ProgramMain from returning.
  for (;;) HaltTask(CurrentTask());
}
