// Message queues and their message pools.
#include "oslib/queues/message_queue.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/queues/queue_records.h"
#include "oslib/tasks/tasks.h"

namespace {

// v & (v - 1) clears the lowest set bit, which leaves 0 only for a single bit. Zero is refused, so
// a mask of 0xFFFFFFFF fails when mask + 1 wraps.
bool PowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

// Rounds down: 64 gives 6, and both 0 and 1 give 0.
uint32_t Log2(uint32_t v) {
  uint32_t n = 0;
  while (v > 1) {
    v >>= 1;
    n++;
  }
  return n;
}

uint32_t RingSize(uint32_t count) { return 4 * count + kMessageQueueRingHeaderSize; }
// Each block costs its size plus a 4-byte owner word: 8 blocks of 64 bytes take 8 * 68 = 544 bytes
// and the header. The 64-bit arithmetic keeps a large count times a large size from wrapping.
uint64_t PoolSize(uint32_t count, uint32_t size) {
  return uint64_t(count) * (uint64_t(size) + 4) + kMessagePoolHeaderSize;
}

// The pool is laid out as header, one owner word per block, then the blocks. An owner word of 0
// marks a free block.
uint32_t* OwnerWords(MessagePoolHeader* header) {
  return reinterpret_cast<uint32_t*>(header + 1);
}

// The attachment's own view of the pool: its number of blocks and their size.
uint32_t BlockCountOf(const MessagePool* pool) {
  // Worked out from addresses in the private record, not from the shared header: 8 blocks put
  // FirstBlock 32 bytes past the owner words, and 32 / 4 = 8.
  return (pool->FirstBlock - uint32_t(uintptr_t(OwnerWords(pool->Header)))) / 4;
}
uint32_t BlockSizeOf(const MessagePool* pool) {
  uint32_t count = BlockCountOf(pool);
  return count ? (pool->BlocksEnd - pool->FirstBlock) / count : 0;
}

// A queue's Lock word is a TaskMutex pointer or, with kQueueSemaphoreLock, a semaphore Object. Use
// this only for the first kind.
TaskMutex* MutexOf(uint32_t word) { return reinterpret_cast<TaskMutex*>(uintptr_t(word)); }

int32_t Wait(Object semaphore) {
  return SynchronousReceive(semaphore, static_cast<MessageBuffer*>(nullptr));
}

// In the heap form the ring carries the message words themselves under a task mutex; in the shared
// form it carries block indexes under a semaphore.
bool HeapForm(const MessageQueue* q) { return !(q->Flags & (kQueueShared | kQueueRefused)); }

// The ring's words as this image may trust them: in the shared form the mask is read from
// memory another AddressSpace can write, so it must still describe a ring that ends where the
// pool begins.
bool RingIntact(const MessageQueue* q) {
  // Copied once, so both tests below judge the same value.
  uint32_t mask = q->Ring->Mask;
  if (!PowerOfTwo(mask + 1)) return false;
  uint64_t end = uint64_t(uintptr_t(q->Ring)) + RingSize(mask + 1);
  return end <= uintptr_t(q->PoolArea);
}

// Read and Write run freely and are masked only to index Entries, so their difference is the
// number of messages even after they wrap. With mask 7, Write 12 and Read 4 differ by 8, which is
// full; 11 and 4 differ by 7, which is not.
bool RingFull(const MessageQueueRing* r) { return ((r->Write - r->Read) & ~r->Mask) != 0; }

// Works on a half-built queue: the record starts zeroed, and parts that are still 0 are skipped.
// The record itself is freed last.
void DestroyParts(MessageQueue* q) {
  if (q->Available) CloseObject(q->Available);
  if (q->Flags & kQueueSemaphoreLock) {
    if (q->Lock) CloseObject(Object(q->Lock));
  } else if (q->Lock) {
    DeleteTaskMutex(MutexOf(q->Lock));
  }
  if (q->WaiterLock) DeleteTaskMutex(MutexOf(q->WaiterLock));
  if (q->Pool) FreeQueueRecord(q->Pool);
  FreeQueueRecord(q);
}

// Answers 0 on failure. That can never serve as an owner, since 0 marks a free block.
uint32_t OwnUniqueId() {
  TaskDataBlock* block = CurrentTaskDataBlock();
  if (block && block->UniqueId) return block->UniqueId;
  uint32_t id = 0;
  if (GetCurrentTaskUniqueId(&id) != Success) return 0;
  return id;
}

}  // namespace

uint32_t MessageQueueStorageSize(uint32_t count, uint32_t size) {
  return uint32_t(RingSize(count) + PoolSize(count, size));
}

// ---- message pools ---------------------------------------------------------------------------

Error InitializeMessagePool(void* area, uint32_t area_size, uint32_t block_size,
                            uint32_t block_count) {
  if (!area) return MustNotBeNULL;
  if (!PowerOfTwo(block_size) || !PowerOfTwo(block_count)) return IllegalLength;
  if (area_size < PoolSize(block_count, block_size)) return LengthTooLarge;
  auto* header = static_cast<MessagePoolHeader*>(area);
  // The area must arrive zeroed here; anything in these two words is taken as a pool already set
  // up.
  if (header->Magic != 0 || header->AttachCount != 0) return OperationAlreadyPerformed;
  header->AttachCount = 0;
  header->BlockSize = block_size;
  header->BlockCount = block_count;
  header->BlockShift = Log2(block_size);
  header->IndexMask = block_count - 1;
  memset(OwnerWords(header), 0, 4 * block_count);
  // Written last, because AttachMessagePool accepts the area by this word and then relies on the
  // fields above.
  header->Magic = kMessagePoolMagic;
  return Success;
}

// Gives the caller a private record with the addresses of the blocks, so later calls need not read
// the header's counts again. The pool's memory stays with whoever supplied it.
Error AttachMessagePool(void* area, MessagePool** out) {
  if (!out || !area) return MustNotBeNULL;
  auto* header = static_cast<MessagePoolHeader*>(area);
  if (header->Magic != kMessagePoolMagic) return Failure;
  auto* pool = static_cast<MessagePool*>(AllocateQueueRecord(sizeof(MessagePool)));
  if (!pool) return MemoryAllocationFailed;
  pool->Header = header;
  pool->FirstBlock = uint32_t(uintptr_t(OwnerWords(header) + header->BlockCount));
  pool->BlocksEnd = pool->FirstBlock + (header->BlockCount << header->BlockShift);
  uint32_t old = 0;
  AtomicModify(&header->AttachCount, &old, 0, 1);
  *out = pool;
  return Success;
}

// Claims a block without a lock or a wait, by swapping the caller's unique id into an owner word
// that is 0. With 8 blocks and the counter at 13 it tries 5, 6, 7, 0 and so on, each block once,
// and answers Failure when all are taken.
Error AllocateMessagePoolBlock(MessagePool* pool, uint32_t* index, uint32_t* address) {
  if (!pool || !index || !address) return MustNotBeNULL;
  MessagePoolHeader* h = pool->Header;
  uint32_t id = OwnUniqueId();
  if (!id) return Failure;
  uint32_t count = BlockCountOf(pool), mask = count - 1, size = BlockSizeOf(pool);
  uint32_t* owners = OwnerWords(h);
  uint32_t i = h->AllocationCounter & mask;
  for (uint32_t attempt = 0; attempt < count; attempt++) {
    uint32_t old = 0;
    // The counter only suggests where a search starts; the swap below alone decides who owns the
    // block.
    AtomicModify(&h->AllocationCounter, &old, 0, 1);
    if (CompareAndSwap(&owners[i], 0, id) == 0) {
      *index = i;
      *address = pool->FirstBlock + i * size;
      return Success;
    }
    i = (i + 1) & mask;
  }
  return Failure;
}

Error MessagePoolBlockAddress(MessagePool* pool, uint32_t index, uint32_t* address) {
  if (!pool || !address) return MustNotBeNULL;
  // This range check also guards indexes that TakeQueueMessage reads from a shared ring.
  if (index >= BlockCountOf(pool)) return ArgumentError;
  *address = pool->FirstBlock + index * BlockSizeOf(pool);
  return Success;
}

Error MessagePoolBlockIndex(MessagePool* pool, uint32_t address, uint32_t* index) {
  if (!pool || !index) return MustNotBeNULL;
  // The offset wraps for an address below the first block, but the next test refuses that case
  // before it is used. With 64-byte blocks, offset 128 is index 2, while 130 is refused for lying
  // inside a block.
  uint32_t size = BlockSizeOf(pool), offset = address - pool->FirstBlock;
  if (address < pool->FirstBlock || address >= pool->BlocksEnd || !size || offset % size)
    return ArgumentError;
  *index = offset / size;
  return Success;
}

// ---- queues ----------------------------------------------------------------------------------

Error InitializeMessageQueue(void* area, uint32_t area_size, uint32_t count, uint32_t size,
                             uint32_t flags, MessageQueue** out) {
  if (!out || !area) return MustNotBeNULL;
  if (!PowerOfTwo(count)) return IllegalLength;
  // The area holds the ring first and the pool straight after it, so it must have room for both.
  if (uint64_t(area_size) < RingSize(count) + PoolSize(count, size)) return LengthTooLarge;
  // A caller may pass only the low three flag bits; the functions here add others themselves.
  if ((flags & ~7u) || (flags & (kQueueShared | kQueueRefused)) == (kQueueShared | kQueueRefused))
    return UsageNotSupported;
  if (flags & kQueueRefused) return UsageNotSupported;
  auto* q = static_cast<MessageQueue*>(AllocateQueueRecord(sizeof(MessageQueue)));
  if (!q) return MemoryAllocationFailed;
  memset(q, 0, sizeof *q);
  q->Flags = flags;
  Error e = Success;
  if (flags & kQueueShared) {
    // The lock is a semaphore here because AttachSharedMessageQueue takes the lock as an Object.
    // No WaiterLock is made, as only the heap form counts waiters.
    q->Flags |= kQueueSemaphoreLock;
    Object lock = 0;
    e = CreateBinarySemaphore(&lock);
    q->Lock = lock;
  } else {
    TaskMutex* waiter_lock = nullptr;
    e = CreateTaskMutex(&waiter_lock);
    q->WaiterLock = uint32_t(uintptr_t(waiter_lock));
    TaskMutex* lock = nullptr;
    if (e == Success) e = CreateTaskMutex(&lock);
    q->Lock = uint32_t(uintptr_t(lock));
  }
  // Starts at 0 because the ring is empty. In the shared form each successful send adds one count;
  // in the heap form it is released only for a waiting receiver.
  if (e == Success) e = CreateCountingSemaphore(0, &q->Available);
  auto* ring = static_cast<MessageQueueRing*>(area);
  q->Ring = ring;
  q->PoolArea = static_cast<uint8_t*>(area) + RingSize(count);
  if (e == Success) {
    // InitializeMessagePool refuses an area whose magic is not 0, so old contents must be cleared
    // first.
    memset(q->PoolArea, 0, size_t(PoolSize(count, size)));
    e = InitializeMessagePool(q->PoolArea, uint32_t(PoolSize(count, size)), size, count);
  }
  if (e == Success) e = AttachMessagePool(q->PoolArea, &q->Pool);
  if (e != Success) {
    // The area is not freed here; it still belongs to the caller.
    DestroyParts(q);
    return e;
  }
  ring->Mask = count - 1;
  ring->Read = ring->Write = 0;
  memset(ring->Entries, 0, 4 * count);
  *out = q;
  return Success;
}

Error CreateMessageQueue(uint32_t count, uint32_t size, uint32_t flags, MessageQueue** out) {
  if (!out) return MustNotBeNULL;
  if (flags & kQueueShared) {
    Object region = 0;
    // A shared queue made this way gets one page region; a count and size that do not fit in it
    // are refused with LengthTooLarge.
    Error e = AllocatePageRegion(OwnAddressSpace(), &region);
    if (e != Success) return e;
    e = CreateMessageQueueInRegion(region, count, size, flags, out);
    if (e != Success) {
      // CreateMessageQueueInRegion leaves the region to its caller on failure, so it is given back
      // here.
      ReturnMemoryRegionToAddressSpace(OwnAddressSpace(), region);
      return e;
    }
    (*out)->Flags |= kQueueInPageRegion;
    return Success;
  }
  if (!PowerOfTwo(count)) return IllegalLength;
  uint64_t storage = RingSize(count) + PoolSize(count, size);
  if (storage > 0x7fffffff) return LengthTooLarge;
  void* raw = AllocateQueueStorage(uint32_t(storage) + 7);
  if (!raw) return MemoryAllocationFailed;
  // Rounds up to a multiple of 4, so 0x1001 becomes 0x1004, within the spare bytes asked for. raw
  // is kept in Allocation because it is the address FreeQueueStorage takes.
  void* area = reinterpret_cast<void*>((uintptr_t(raw) + 3) & ~uintptr_t(3));
  Error e = InitializeMessageQueue(area, uint32_t(storage), count, size, flags, out);
  if (e != Success) {
    FreeQueueStorage(raw);
    return e;
  }
  (*out)->Allocation = raw;
  (*out)->Flags |= kQueueInHeap;
  return Success;
}

Error CreateMessageQueueInRegion(Object region, uint32_t count, uint32_t size, uint32_t flags,
                                 MessageQueue** out) {
  if (!out) return MustNotBeNULL;
  if (!PowerOfTwo(count)) return IllegalLength;
  uint32_t first = 0, last = 0;
  Error e = GetMemoryRegionAddresses(region, &first, &last);
  if (e != Success) return e;
  // last is the final byte itself, hence the 1. The sum is made in 64 bits so that a region
  // covering the whole address range does not come out as length 0.
  uint64_t length = uint64_t(last) - first + 1;
  if (length < RingSize(count) + PoolSize(count, size)) return LengthTooLarge;
  MemoryPool* pool = LibraryMemoryPool;
  Object mapping = 0;
  uint32_t area = first;
  // With a memory pool, a virtual range aligned to the region's page size is mapped onto the
  // region. Without one, the region's own addresses are used and mapping stays 0.
  if (pool) {
    uint32_t shift = 0;
    e = GetMemoryRegionPageShift(region, &shift);
    if (e == Success) e = AllocateAlignedFromMemoryPool(pool, uint32_t(length), shift, &mapping);
    if (e != Success) return e;
    e = MapMemoryRegion(mapping, region);
    if (e == Success) e = GetMemoryRegionAddresses(mapping, &area, nullptr);
    if (e != Success) {
      UnmapMemoryRegion(mapping);
      AddToMemoryPool(pool, mapping);
      return e;
    }
  }
  e = InitializeMessageQueue(reinterpret_cast<void*>(uintptr_t(area)), uint32_t(length), count,
                             size, flags, out);
  if (e != Success) {
    // Undoes the mapping only; the region remains the caller's.
    if (mapping) {
      UnmapMemoryRegion(mapping);
      AddToMemoryPool(pool, mapping);
    }
    return e;
  }
  (*out)->Region = region;
  (*out)->Mapping = mapping;
  return Success;
}

Error AttachSharedMessageQueue(void* area, uint32_t area_size, Object available, Object lock,
                               MessageQueue** out) {
  if (!area || !out) return MustNotBeNULL;
  auto* ring = static_cast<MessageQueueRing*>(area);
  // The ring header must fit before Mask can be read from it.
  if (area_size < kMessageQueueRingHeaderSize) return LengthTooLarge;
  uint32_t count = ring->Mask + 1;
  if (!PowerOfTwo(count) || RingSize(count) > area_size) return ArgumentError;
  auto* header = reinterpret_cast<MessagePoolHeader*>(static_cast<uint8_t*>(area) + RingSize(count));
  uint32_t room = area_size - RingSize(count);
  // The room test comes first, so the header's fields are read only when they lie inside the area.
  // The shift must agree with the block size because AttachMessagePool works out the end of the
  // blocks from it.
  if (room < kMessagePoolHeaderSize || header->Magic != kMessagePoolMagic ||
      !PowerOfTwo(header->BlockCount) || !PowerOfTwo(header->BlockSize) ||
      header->BlockShift != Log2(header->BlockSize) ||
      header->IndexMask != header->BlockCount - 1 ||
      PoolSize(header->BlockCount, header->BlockSize) > room)
    return ArgumentError;
  auto* q = static_cast<MessageQueue*>(AllocateQueueRecord(sizeof(MessageQueue)));
  if (!q) return MemoryAllocationFailed;
  memset(q, 0, sizeof *q);
  q->Flags = kQueueShared | kQueueSemaphoreLock;
  q->Ring = ring;
  q->PoolArea = header;
  Error e = AttachMessagePool(header, &q->Pool);
  if (e != Success) {
    // The two semaphores are not in the record yet, so they stay with the caller on this path.
    FreeQueueRecord(q);
    return e;
  }
  q->Available = available;
  q->Lock = lock;
  *out = q;
  return Success;
}

// The heap form stores the word as given, 0 included. The shared form takes a block's address and
// stores its index, which does not depend on where an AddressSpace has mapped the pool. A full
// ring is refused at once; the sender never waits for space.
Error SendToMessageQueue(MessageQueue* q, uint32_t message) {
  if (!q) return MustNotBeNULL;
  if ((q->Flags & (kQueueAllocationForm | kQueueShared)) == kQueueAllocationForm)
    return UsageNotSupported;
  MessageQueueRing* ring = q->Ring;
  if (HeapForm(q)) {
    LockTaskMutex(MutexOf(q->Lock));
    if (RingFull(ring)) {
      UnlockTaskMutex(MutexOf(q->Lock));
      return TooManyOutstandingRequests;
    }
    ring->Entries[ring->Write & ring->Mask] = message;
    ring->Write++;
    bool waiter_lock = false, wake = false;
    if (q->Waiters) {
      LockTaskMutex(MutexOf(q->WaiterLock));
      waiter_lock = true;
      // Wakeups counts releases that receivers have not yet used up. Holding it at or below
      // Waiters keeps Available from gathering counts that no receiver is waiting for.
      if (q->Wakeups < q->Waiters) {
        q->Wakeups++;
        wake = true;
      }
    }
    UnlockTaskMutex(MutexOf(q->Lock));
    // The queue's lock is already free, so the woken receiver can take it; WaiterLock stays held
    // across the release.
    if (wake) ReleaseSemaphore(q->Available);
    if (waiter_lock) UnlockTaskMutex(MutexOf(q->WaiterLock));
    return Success;
  }
  if (!message) return MustNotBeNULL;
  uint32_t index = 0;
  // Checked before locking, so a bad address never reaches the ring.
  Error e = MessagePoolBlockIndex(q->Pool, message, &index);
  if (e != Success) return e;
  int32_t locked = Wait(Object(q->Lock));
  if (locked != Success) return Error(locked);
  if (!RingIntact(q)) {
    ReleaseSemaphore(Object(q->Lock));
    return ArgumentError;
  }
  if (RingFull(ring)) {
    ReleaseSemaphore(Object(q->Lock));
    return TooManyOutstandingRequests;
  }
  ring->Entries[ring->Write & ring->Mask] = index;
  ring->Write++;
  ReleaseSemaphore(Object(q->Lock));
  // Released after the entry is in place, so a receiver that gets this count finds a message.
  return ReleaseSemaphore(q->Available);
}

// For the shared form only, as it locks by semaphore. The caller must already have taken one count
// from Available, because an empty ring is not checked for here.
Error TakeQueueMessage(MessageQueue* q, uint32_t* message) {
  if (!q || !message) return MustNotBeNULL;
  MessageQueueRing* ring = q->Ring;
  int32_t locked = Wait(Object(q->Lock));
  if (locked != Success) return Error(locked);
  if (!RingIntact(q)) {
    ReleaseSemaphore(Object(q->Lock));
    return ArgumentError;
  }
  uint32_t index = ring->Entries[ring->Read & ring->Mask];
  // Read moves on before the index is judged, so a refused entry is dropped and does not block
  // those behind it.
  ring->Read++;
  ReleaseSemaphore(Object(q->Lock));
  // The index came through shared memory: MessagePoolBlockAddress refuses one outside the pool.
  return MessagePoolBlockAddress(q->Pool, index, message);
}

Error ReceiveFromMessageQueue(MessageQueue* q, uint32_t* message) {
  if (!q || !message) return MustNotBeNULL;
  if ((q->Flags & (kQueueAllocationForm | kQueueShared)) == kQueueAllocationForm)
    return UsageNotSupported;
  if (!HeapForm(q)) {
    int32_t waited = Wait(q->Available);
    if (waited != Success) return Error(waited);
    return TakeQueueMessage(q, message);
  }
  MessageQueueRing* ring = q->Ring;
  TaskMutex* lock = MutexOf(q->Lock);
  LockTaskMutex(lock);
  // Queued messages are left to receivers already waiting. With 2 messages and 1 waiter this call
  // takes one at once; with 2 waiters, or with an empty ring, it joins them.
  if (q->Waiters >= ring->Write - ring->Read) {
    q->Waiters++;
    UnlockTaskMutex(lock);
    int32_t waited = Wait(q->Available);
    // Waiters and Wakeups change under this lock, the same one a sender holds when it compares
    // them.
    LockTaskMutex(lock);
    q->Waiters--;
    if (waited != Success) {
      // No wake-up was consumed, and the ring may be empty: nothing is taken.
      UnlockTaskMutex(lock);
      return Error(waited);
    }
    q->Wakeups--;
  }
  *message = ring->Entries[ring->Read & ring->Mask];
  ring->Read++;
  UnlockTaskMutex(lock);
  return Success;
}

// Gives the address of a free block to fill and pass to SendToMessageQueue.
Error AllocateQueueMessage(MessageQueue* q, uint32_t* block) {
  if (!q || !block) return MustNotBeNULL;
  uint32_t index = 0;
  return AllocateMessagePoolBlock(q->Pool, &index, block);
}

Error FreeQueueMessage(MessageQueue* q, uint32_t* block) {
  if (!q || !block || !*block) return MustNotBeNULL;
  uint32_t index = 0;
  Error e = MessagePoolBlockIndex(q->Pool, *block, &index);
  if (e != Success) return e;
  // Storing 0 makes the block free for AllocateMessagePoolBlock again. The owner word is not
  // compared with the caller, so a receiver can free a block the sender claimed. Clearing the
  // caller's variable makes a second call with it answer MustNotBeNULL.
  OwnerWords(q->Pool->Header)[index] = 0;
  *block = 0;
  return Success;
}
