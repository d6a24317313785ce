// Message queues in one task against a model of what they call: counting semaphores that
// count (a wait that would block is an error of the test), binary semaphores and task mutexes
// that are free, a page region of 16 KiB in host memory and the heap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/queues/message_queue.h"
#include "oslib/queues/queue_records.h"
#include "oslib/tasks/tasks.h"

namespace {

// Indexing creates a missing handle at 0, so a semaphore that was closed or never made reads as
// empty instead of failing.
std::map<Object, int32_t> semaphores;  // counting values; binary ones are kept at 1
// Never reset between tests, so a handle is not used twice in a run. It starts above kPageRegion
// (77), so a semaphore and the region cannot be confused.
Object next_object = 100;
// Holds queue records, queue storage and task mutexes alike. Tests compare its size to see what a
// call kept or gave back, and TearDown frees the rest.
std::set<void*> allocations;
alignas(16) uint8_t page_region[0x4000];
constexpr Object kPageRegion = 77;
uint32_t returned_regions;
uint32_t unique_id = 0x1234;
// What the other tasks do while the next wait on an empty semaphore blocks (run once).
std::function<void()> while_blocked;
// Counts only the waits that ran while_blocked; a wait on an empty semaphore with no such function
// set is not counted.
uint32_t blocked_waits;

void* Allocate(uint32_t size) {
  void* p = std::malloc(size);
  allocations.insert(p);
  return p;
}
void Free(void* p) {
  EXPECT_EQ(allocations.erase(p), 1u);
  std::free(p);
}

struct QueueTest : ::testing::Test {
  void SetUp() override {
    semaphores.clear();
    returned_regions = 0;
    while_blocked = nullptr;
    blocked_waits = 0;
    // All shared queues are laid out in this one page, and a pool refuses an area that has been
    // set up before, so each test needs it zeroed.
    std::memset(page_region, 0, sizeof page_region);
  }
  void TearDown() override {
    for (void* p : allocations) std::free(p);
    allocations.clear();
  }
};

// A failed creation is recorded but does not stop the test, since ASSERT macros need a function
// returning void; the caller may then get nullptr.
MessageQueue* NewQueue(uint32_t count, uint32_t size, uint32_t flags = 0) {
  MessageQueue* q = nullptr;
  EXPECT_EQ(CreateMessageQueue(count, size, flags, &q), Success);
  return q;
}

}  // namespace

MemoryPool* LibraryMemoryPool;  // none: a region's own addresses are used
void* AllocateQueueRecord(uint32_t size) { return Allocate(size); }
void FreeQueueRecord(void* p) { Free(p); }
void* AllocateQueueStorage(uint32_t size) { return Allocate(size); }
void FreeQueueStorage(void* p) { Free(p); }

// Count starts at 1 and each lock adds one, so the tests read 1 as free and 2 as held.
Error CreateTaskMutex(TaskMutex** mutex) {
  *mutex = static_cast<TaskMutex*>(Allocate(sizeof(TaskMutex)));
  **mutex = TaskMutex{0, 1, 0, 0};
  return Success;
}
Error DeleteTaskMutex(TaskMutex* mutex) {
  Free(mutex);
  return Success;
}
Error LockTaskMutex(TaskMutex* m) {
  m->Count++;
  return Success;
}
Error UnlockTaskMutex(TaskMutex* m) {
  m->Count--;
  return Success;
}
Error CreateCountingSemaphore(uint32_t initial, Object* s) {
  *s = next_object++;
  semaphores[*s] = int32_t(initial);
  return Success;
}
// A binary semaphore is not capped here: one release too many would show as 2 where the tests
// expect 1.
Error CreateBinarySemaphore(Object* s) { return CreateCountingSemaphore(1, s); }
Error ReleaseSemaphore(Object s) {
  semaphores[s]++;
  return Success;
}
// The only place where other tasks get to run. A wait that finds nothing first lets while_blocked
// act, then looks at the count again: if a send in between released the semaphore, the wait
// succeeds, otherwise it answers OperationTimedOut.
int32_t SynchronousReceive(Object s, MessageBuffer*) {
  if (semaphores[s] <= 0 && while_blocked) {
    blocked_waits++;
    // The function is moved out and the variable cleared before the call. It may then install a
    // successor for a nested wait without destroying itself while it runs, and a nested wait
    // cannot run it a second time.
    auto others = std::move(while_blocked);
    while_blocked = nullptr;
    others();
  }
  if (semaphores[s] <= 0) return OperationTimedOut;  // it would wait for ever
  semaphores[s]--;
  return Success;
}
Error CloseObject(Object s) {
  semaphores.erase(s);
  return Success;
}
// Clears the bits of mask, then adds addend, and hands back the value from before. With mask 0 it
// is a plain add: word 5 and addend 1 give old 5 and word 6. Ordinary reads and writes are enough
// because the test has one thread.
extern "C" uint32_t AtomicModify(volatile uint32_t* word, uint32_t* old, uint32_t mask,
                                 uint32_t addend) {
  *old = *word;
  *word = (*old & ~mask) + addend;
  return 0;
}
// Zero means the word was swapped and 1 that it held something else, the reverse of a
// true-on-success convention.
extern "C" uint32_t CompareAndSwap(volatile uint32_t* word, uint32_t expected, uint32_t desired) {
  if (*word != expected) return 1;
  *word = desired;
  return 0;
}
TaskDataBlock* CurrentTaskDataBlock() { return nullptr; }
Error GetCurrentTaskUniqueId(uint32_t* id) {
  *id = unique_id;
  return Success;
}
// The same region is handed out each time, so two shared queues in one test would overwrite each
// other.
Error AllocatePageRegion(Object, Object* region) {
  *region = kPageRegion;
  return Success;
}
Error ReturnMemoryRegionToAddressSpace(Object, Object region) {
  EXPECT_EQ(region, kPageRegion);
  returned_regions++;
  return Success;
}
// Addresses are cut to 32 bits, so the page must lie below 4 GB in the host process. The last
// address is inclusive: first + 0x3fff.
Error GetMemoryRegionAddresses(Object region, uint32_t* first, uint32_t* last) {
  if (region != kPageRegion) return ObjectIsUseless;
  if (first) *first = uint32_t(uintptr_t(page_region));
  if (last) *last = uint32_t(uintptr_t(page_region)) + sizeof page_region - 1;
  return Success;
}
Error GetMemoryRegionPageShift(Object, uint32_t* shift) {
  *shift = 14;
  return Success;
}
// Shared queues are still created although these four calls fail, because with no library pool the
// region is used at its own addresses.
Error MapMemoryRegion(Object, Object) { return Failure; }
Error UnmapMemoryRegion(Object) { return Failure; }
Error AllocateAlignedFromMemoryPool(MemoryPool*, uint32_t, uint32_t, Object*) { return Failure; }
Error AddToMemoryPool(MemoryPool*, Object) { return Failure; }

TEST_F(QueueTest, StorageSizeAndTheChecksOfInitialize) {
  // 16 ring entries take 64 bytes, 16 owner words 64 and 16 blocks 256, together 384. The other 40
  // are the pool's 28-byte header and 12 bytes of ring counters and mask.
  EXPECT_EQ(MessageQueueStorageSize(16, 16), 424u);
  static uint8_t area[1024];
  // 423 is one byte short and 424 fits exactly. 12 and 24 are not powers of two; the row with 24
  // has 1024 bytes, so that the size check cannot be what refuses it.
  const struct {
    uint32_t size, count, message, flags;
    Error expected;
  } rows[] = {
      {423, 16, 16, 0, LengthTooLarge},
      {424, 12, 16, 0, IllegalLength},
      {1024, 16, 24, 0, IllegalLength},  // from the pool's set-up
      {424, 16, 16, 5, UsageNotSupported},
      {424, 16, 16, 4, UsageNotSupported},
      {424, 16, 16, 8, UsageNotSupported},
      {424, 16, 16, 0x10, UsageNotSupported},
      {424, 16, 16, 0, Success},
  };
  for (const auto& row : rows) {
    // Each row starts from a zeroed area, so nothing an earlier row wrote can change its answer.
    std::memset(area, 0, sizeof area);
    MessageQueue* q = nullptr;
    EXPECT_EQ(InitializeMessageQueue(area, row.size, row.count, row.message, row.flags, &q),
              row.expected)
        << row.size << " " << row.count << " " << row.message << " " << row.flags;
  }
  // Counted after all rows, so a refused row that kept a record would raise the number above 4.
  EXPECT_EQ(allocations.size(), 4u) << "only the queue that was made keeps records: its own, two locks and its pool handle";
}

TEST_F(QueueTest, CreateAddsItsFormFlagAfterInitialising) {
  MessageQueue* heap = NewQueue(16, 16);
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->Flags, kQueueInHeap);
  EXPECT_TRUE(heap->Allocation);
  EXPECT_EQ(uintptr_t(heap->Ring) % 4, 0u);
  MessageQueue* shared = NewQueue(16, 16, kQueueShared);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->Flags, kQueueShared | kQueueSemaphoreLock | kQueueInPageRegion);
  EXPECT_EQ(shared->Region, kPageRegion);
  EXPECT_EQ(static_cast<void*>(shared->Ring), static_cast<void*>(page_region));
}

TEST_F(QueueTest, SharedQueueTooLargeForItsPage) {
  MessageQueue* q = nullptr;
  // 1024 blocks of 16 bytes already fill the 16 KiB page, leaving no room for the ring and the
  // pool's header.
  EXPECT_EQ(CreateMessageQueue(1024, 16, kQueueShared, &q), LengthTooLarge);
  EXPECT_EQ(returned_regions, 1u) << "the region goes back";
  EXPECT_EQ(CreateMessageQueue(12, 16, 0, &q), IllegalLength);
  // Covers both refusals above: neither the shared nor the heap attempt may leave a record behind.
  EXPECT_TRUE(allocations.empty());
}

TEST_F(QueueTest, HeapFormIsFifoAndRefusesTheSeventeenth) {
  MessageQueue* q = NewQueue(16, 16);
  for (uint32_t i = 1; i <= 16; i++) ASSERT_EQ(SendToMessageQueue(q, 100 + i), Success);
  // A copy of the full ring, to show that the refused send writes no entry as well as moving no
  // count.
  std::vector<uint32_t> before(q->Ring->Entries, q->Ring->Entries + 16);
  EXPECT_EQ(SendToMessageQueue(q, 999), TooManyOutstandingRequests);
  EXPECT_EQ(q->Ring->Write, 16u);
  EXPECT_EQ(q->Ring->Read, 0u);
  EXPECT_EQ(std::vector<uint32_t>(q->Ring->Entries, q->Ring->Entries + 16), before);
  EXPECT_EQ(reinterpret_cast<TaskMutex*>(q->Lock)->Count, 1u) << "the lock was let go";
  for (uint32_t i = 1; i <= 16; i++) {
    uint32_t m = 0;
    ASSERT_EQ(ReceiveFromMessageQueue(q, &m), Success);
    EXPECT_EQ(m, 100 + i);
  }
  EXPECT_EQ(semaphores[q->Available], 0) << "no waiter registered, no wake-up given";
  // Counts run on past the ring's size.
  ASSERT_EQ(SendToMessageQueue(q, 7), Success);
  uint32_t m = 0;
  ASSERT_EQ(ReceiveFromMessageQueue(q, &m), Success);
  EXPECT_EQ(m, 7u);
  // This was the seventeenth message, sent with Write at 16; 16 & 15 is 0, so it went into the
  // first entry again.
  EXPECT_EQ(q->Ring->Entries[0], 7u);
}

// A heap-form receive on an empty queue registers, lets the lock go and waits; a sender that
// finds it registered gives it one wake-up, whatever it sends.  A message already queued is
// taken without waiting.  Afterwards no registration, wake-up or semaphore count is left over.
TEST_F(QueueTest, HeapFormReceiveWaitsForASendersWakeUp) {
  // before is sent ahead of the receive and while_waiting during its wait. waits is how many waits
  // must block, got what the receive returns, and left what must remain in the queue, in order.
  struct Case {
    const char* what;
    std::vector<uint32_t> before, while_waiting;
    uint32_t waits, got;
    std::vector<uint32_t> left;
  } cases[] = {
      {"a queued message is taken at once", {5}, {}, 0, 5, {}},
      {"an empty queue waits for the send", {}, {6}, 1, 6, {}},
      {"two sends while waiting wake it once", {}, {7, 8}, 1, 7, {8}},
      {"a queued message and more", {1, 2}, {}, 0, 1, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    semaphores.clear();
    blocked_waits = 0;
    MessageQueue* q = NewQueue(16, 16);
    for (uint32_t m : c.before) ASSERT_EQ(SendToMessageQueue(q, m), Success);
    // Set in every case, also where no wait is expected; if it runs there, blocked_waits gives it
    // away.
    while_blocked = [&] {
      // The receiver waits registered, and without the lock (else no sender could get in).
      EXPECT_EQ(q->Waiters, 1u);
      EXPECT_EQ(reinterpret_cast<TaskMutex*>(q->Lock)->Count, 1u);
      for (uint32_t m : c.while_waiting) ASSERT_EQ(SendToMessageQueue(q, m), Success);
    };
    uint32_t got = 0;
    EXPECT_EQ(ReceiveFromMessageQueue(q, &got), Success);
    // Drops a function that did not run, so the receives below cannot trigger it.
    while_blocked = nullptr;
    EXPECT_EQ(blocked_waits, c.waits);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(q->Waiters, 0u);
    // With 7 and 8 sent during the wait, the first send gives the one wake-up and the second gives
    // none, since the only waiter already has its own. The receive uses it up, takes 7 and leaves
    // 8.
    EXPECT_EQ(q->Wakeups, 0u);
    EXPECT_EQ(semaphores[q->Available], 0);
    for (uint32_t want : c.left) {
      uint32_t m = 0;
      EXPECT_EQ(ReceiveFromMessageQueue(q, &m), Success);
      EXPECT_EQ(m, want);
    }
    EXPECT_EQ(blocked_waits, c.waits) << "the messages left were taken without waiting";
    EXPECT_EQ(reinterpret_cast<TaskMutex*>(q->Lock)->Count, 1u);
  }
}

// Two receivers wait on an empty queue; each send wakes one of them, and each takes one message.
TEST_F(QueueTest, HeapFormWaitersEachTakeOneWakeUpAndOneMessage) {
  MessageQueue* q = NewQueue(16, 16);
  uint32_t first = 0, second = 0;
  // The waits nest: the second receive runs inside the wait of the first. The sends leave the
  // semaphore at 2; the inner receive takes one count and message 11, then the outer one takes the
  // other count and 12.
  while_blocked = [&] {
    // While the first waits, the second arrives and waits too; the sender comes while both do.
    while_blocked = [&] {
      EXPECT_EQ(q->Waiters, 2u);
      ASSERT_EQ(SendToMessageQueue(q, 11), Success);
      ASSERT_EQ(SendToMessageQueue(q, 12), Success);
      EXPECT_EQ(q->Wakeups, 2u);
      ASSERT_EQ(SendToMessageQueue(q, 13), Success);
      EXPECT_EQ(q->Wakeups, 2u) << "no third wake-up for two waiters";
    };
    EXPECT_EQ(ReceiveFromMessageQueue(q, &second), Success);
  };
  EXPECT_EQ(ReceiveFromMessageQueue(q, &first), Success);
  EXPECT_EQ(blocked_waits, 2u);
  EXPECT_EQ(second, 11u);
  EXPECT_EQ(first, 12u);
  EXPECT_EQ(q->Waiters, 0u);
  EXPECT_EQ(q->Wakeups, 0u);
  EXPECT_EQ(semaphores[q->Available], 0);
  // 13 came without a wake-up, so this receive must find it in the ring without waiting.
  uint32_t m = 0;
  EXPECT_EQ(ReceiveFromMessageQueue(q, &m), Success);
  EXPECT_EQ(m, 13u);
}

TEST_F(QueueTest, BlocksAreOwnedUntilFreed) {
  MessageQueue* q = NewQueue(16, 16);
  std::set<uint32_t> blocks;
  for (int i = 0; i < 16; i++) {
    uint32_t b = 0;
    ASSERT_EQ(AllocateQueueMessage(q, &b), Success);
    blocks.insert(b);
  }
  EXPECT_EQ(blocks.size(), 16u);
  // The owner words, one for each block, begin directly after the pool's header. With all 16
  // blocks taken, any index would show the id.
  const uint32_t* owners = reinterpret_cast<const uint32_t*>(q->Pool->Header + 1);
  EXPECT_EQ(owners[5], unique_id) << "the owner word holds the task's unique id";
  uint32_t b = 0;
  EXPECT_EQ(AllocateQueueMessage(q, &b), Failure);
  uint32_t freed = *std::next(blocks.begin(), 5);
  uint32_t word = freed;
  ASSERT_EQ(FreeQueueMessage(q, &word), Success);
  EXPECT_EQ(word, 0u);
  // Only one block is free now, so the allocation has to return that one wherever its search
  // begins.
  ASSERT_EQ(AllocateQueueMessage(q, &b), Success);
  EXPECT_EQ(b, freed);
  // A successful free zeroes the caller's word, so freeing through the same variable again is
  // refused like this zero.
  word = 0;
  EXPECT_EQ(FreeQueueMessage(q, &word), MustNotBeNULL);
  EXPECT_EQ(FreeQueueMessage(q, nullptr), MustNotBeNULL);
  word = freed + 1;
  EXPECT_EQ(FreeQueueMessage(q, &word), ArgumentError) << "not the start of a block";
}

TEST_F(QueueTest, PoolSetUpOnlyOnce) {
  static uint8_t area[512] = {};
  // 16 blocks of 16 bytes need 28 + 64 + 256 = 348 bytes. The refused attempt must leave the area
  // unmarked, or the next line would be answered OperationAlreadyPerformed.
  EXPECT_EQ(InitializeMessagePool(area, 100, 16, 16), LengthTooLarge);
  EXPECT_EQ(InitializeMessagePool(area, sizeof area, 16, 16), Success);
  EXPECT_EQ(InitializeMessagePool(area, sizeof area, 16, 16), OperationAlreadyPerformed);
  MessagePool* a = nullptr;
  MessagePool* b = nullptr;
  ASSERT_EQ(AttachMessagePool(area, &a), Success);
  ASSERT_EQ(AttachMessagePool(area, &b), Success);
  EXPECT_EQ(a->Header->AttachCount, 2u);
  // The blocks start after the 28-byte header and 16 owner words of 4 bytes.
  EXPECT_EQ(a->FirstBlock, uint32_t(uintptr_t(area)) + 28 + 64);
  uint32_t address = 0;
  EXPECT_EQ(MessagePoolBlockAddress(a, 3, &address), Success);
  EXPECT_EQ(address, a->FirstBlock + 48);
  EXPECT_EQ(MessagePoolBlockAddress(a, 16, &address), ArgumentError);
  EXPECT_EQ(MessagePoolBlockAddress(a, 0, nullptr), MustNotBeNULL);
  static uint8_t other[64] = {1};
  EXPECT_EQ(AttachMessagePool(other, &a), Failure);
}

TEST_F(QueueTest, SharedFormCarriesBlockIndices) {
  MessageQueue* q = NewQueue(16, 16, kQueueShared);
  uint32_t block = 0;
  ASSERT_EQ(AllocateQueueMessage(q, &block), Success);
  ASSERT_EQ(SendToMessageQueue(q, block), Success);
  // The entry holds the block's distance from the first block divided by the block size of 16,
  // which does not depend on where a task sees the page.
  EXPECT_EQ(q->Ring->Entries[0], (block - q->Pool->FirstBlock) / 16) << "an index is stored";
  // The shared form releases the semaphore for a send even when nobody waits, whereas the heap
  // form leaves it at 0.
  EXPECT_EQ(semaphores[q->Available], 1);
  // In the shared form Lock holds a semaphore handle; in the heap form it points to a TaskMutex.
  EXPECT_EQ(semaphores[Object(q->Lock)], 1) << "the lock was released";
  uint32_t got = 0;
  ASSERT_EQ(ReceiveFromMessageQueue(q, &got), Success);
  EXPECT_EQ(got, block);
  EXPECT_EQ(SendToMessageQueue(q, 0), MustNotBeNULL);
  EXPECT_EQ(SendToMessageQueue(q, 12345), ArgumentError);
  EXPECT_EQ(ReceiveFromMessageQueue(q, &got), OperationTimedOut) << "an empty queue waits";
}

// Shared memory may be written by the other side: what it says is checked before it is used.
TEST_F(QueueTest, SharedMemoryIsCheckedBeforeUse) {
  MessageQueue* q = NewQueue(16, 16, kQueueShared);
  uint32_t block = 0;
  AllocateQueueMessage(q, &block);
  SendToMessageQueue(q, block);
  q->Ring->Entries[0] = 16;  // one past the last block
  // A marker value: it must survive the refused receive, showing that no address was worked out
  // from the bad index.
  uint32_t got = 0x55;
  EXPECT_EQ(ReceiveFromMessageQueue(q, &got), ArgumentError);
  EXPECT_EQ(got, 0x55u);
  EXPECT_EQ(semaphores[Object(q->Lock)], 1);

  MessageQueue* view = nullptr;
  ASSERT_EQ(AttachSharedMessageQueue(page_region, sizeof page_region, q->Available,
                                     Object(q->Lock), &view),
            Success);
  EXPECT_EQ(q->Pool->Header->AttachCount, 2u);
  EXPECT_EQ(view->Pool->FirstBlock, q->Pool->FirstBlock);
  // A mask that would reach past the ring, and a pool header that claims more than the area.
  q->Ring->Mask = 0xfff;
  EXPECT_EQ(SendToMessageQueue(q, block), ArgumentError);
  EXPECT_EQ(AttachSharedMessageQueue(page_region, sizeof page_region, 1, 2, &view), ArgumentError);
  // Puts the true mask back, so that the next refusal can come only from the block count: 4096
  // blocks of 16 bytes are 64 KiB, four times the page.
  q->Ring->Mask = 15;
  q->Pool->Header->BlockCount = 4096;
  EXPECT_EQ(AttachSharedMessageQueue(page_region, sizeof page_region, 1, 2, &view), ArgumentError);

  // A header rewritten after the attach: blocks are still numbered and placed as attached.
  q->Pool->Header->IndexMask = 0xffff;
  q->Pool->Header->BlockShift = 20;
  q->Pool->Header->AllocationCounter = 0x1234;
  uint32_t begin = uint32_t(uintptr_t(page_region)), end = begin + sizeof page_region;
  for (int i = 0; i < 16; i++) {
    uint32_t b = 0;
    // With a spoiled header an allocation may fail; what matters is that a block which is handed
    // out lies inside the page. Taking the shift of 20 from the header would put block 1 a
    // megabyte away.
    if (AllocateQueueMessage(view, &b) != Success) break;
    EXPECT_TRUE(b >= view->Pool->FirstBlock && b + 16 <= end && b > begin) << std::hex << b;
  }
  uint32_t address = 0;
  EXPECT_EQ(MessagePoolBlockAddress(view->Pool, 15, &address), Success);
  EXPECT_EQ(address, view->Pool->FirstBlock + 15 * 16);
}

TEST_F(QueueTest, AllocationFormIsNotOffered) {
  // Creation accepts this flag; it is sending and receiving that answer UsageNotSupported.
  MessageQueue* q = NewQueue(16, 16, kQueueAllocationForm);
  ASSERT_TRUE(q);
  uint32_t m = 0;
  EXPECT_EQ(SendToMessageQueue(q, 1), UsageNotSupported);
  EXPECT_EQ(ReceiveFromMessageQueue(q, &m), UsageNotSupported);
}
