// Message queues: 32-bit messages between tasks through a ring of message words, a pool of
// fixed-size message blocks that senders fill and receivers give back, and semaphores on which
// receivers wait.  The heap form lives in the creator's heap; the shared form lives in a page
// region of its own and carries block indices, so that every AddressSpace that maps the region
// turns them back into addresses of its own mapping.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

// Flags of a queue.
constexpr uint32_t kQueueShared = 0x1;          // the shared form
constexpr uint32_t kQueueAllocationForm = 0x2;  // message blocks from the heap (not offered)
constexpr uint32_t kQueueRefused = 0x4;
constexpr uint32_t kQueueInPageRegion = 0x8;    // made in a page region by CreateMessageQueue
constexpr uint32_t kQueueInHeap = 0x10;         // made in the heap by CreateMessageQueue
constexpr uint32_t kQueueSemaphoreLock = 0x20;  // the shared form's lock is a binary semaphore

constexpr uint32_t kMessagePoolMagic = 0x5b5b5b5b;
constexpr uint32_t kMessagePoolHeaderSize = 28;
constexpr uint32_t kMessageQueueRingHeaderSize = 12;

struct MessageQueueRing {
  uint32_t Mask;   // entries - 1
  uint32_t Read;   // counts up without wrap; the entry of a count c is c AND Mask
  uint32_t Write;
  uint32_t Entries[1];  // Mask + 1 of them
};

// The header of a message pool area, followed by one owner word per block (0 free, else the
// owning task's unique id) and then the blocks.
struct MessagePoolHeader {
  uint32_t Magic;
  uint32_t AttachCount;
  uint32_t BlockSize;
  uint32_t BlockCount;
  uint32_t BlockShift;
  uint32_t IndexMask;
  uint32_t AllocationCounter;
};
static_assert(sizeof(MessagePoolHeader) == kMessagePoolHeaderSize, "seven words");

// An attachment to a pool area (in the attaching image's heap).  The area may be shared with
// another AddressSpace, which can rewrite its header: the attachment keeps where the blocks end
// as they were when it attached, and block numbers and sizes are taken from its own words
// (the owner words lie between the header and FirstBlock, one per block).
struct MessagePool {
  uint32_t FirstBlock;
  MessagePoolHeader* Header;
  uint32_t BlocksEnd;
};
static_assert(sizeof(MessagePool) == 12, "three words");

struct MessageQueue {
  uint32_t Flags;
  MessagePool* Pool;
  Object Available;      // counting semaphore
  uint32_t Lock;         // TaskMutex* (heap form) or binary semaphore (shared form)
  uint32_t WaiterLock;   // TaskMutex* (heap form)
  uint32_t Waiters;
  uint32_t Wakeups;
  void* Allocation;      // the raw heap block of the storage (heap form)
  MessageQueueRing* Ring;
  Object Region;         // the page region (shared form)
  Object Mapping;        // its mapping in this AddressSpace (shared form)
  void* PoolArea;
};
static_assert(sizeof(MessageQueue) == 48, "twelve words");

// Bytes of queue storage for count messages of size bytes: the ring, then the pool.
uint32_t MessageQueueStorageSize(uint32_t count, uint32_t size);

Error CreateMessageQueue(uint32_t count, uint32_t size, uint32_t flags, MessageQueue** queue);
Error CreateMessageQueueInRegion(Object region, uint32_t count, uint32_t size, uint32_t flags,
                                 MessageQueue** queue);
Error InitializeMessageQueue(void* area, uint32_t area_size, uint32_t count, uint32_t size,
                             uint32_t flags, MessageQueue** queue);
// A second AddressSpace's view of a shared-form queue: the storage where it mapped the
// queue's region, and its own handles of the queue's two semaphores.  The ring and the pool
// header read from the shared memory are checked to lie within the area; the pool is attached.
Error AttachSharedMessageQueue(void* area, uint32_t area_size, Object available, Object lock,
                               MessageQueue** queue);

Error SendToMessageQueue(MessageQueue* queue, uint32_t message);
Error ReceiveFromMessageQueue(MessageQueue* queue, uint32_t* message);
Error TakeQueueMessage(MessageQueue* queue, uint32_t* message);
Error AllocateQueueMessage(MessageQueue* queue, uint32_t* block);
Error FreeQueueMessage(MessageQueue* queue, uint32_t* block);

Error InitializeMessagePool(void* area, uint32_t area_size, uint32_t block_size,
                            uint32_t block_count);
Error AttachMessagePool(void* area, MessagePool** pool);
Error AllocateMessagePoolBlock(MessagePool* pool, uint32_t* index, uint32_t* address);
Error MessagePoolBlockAddress(MessagePool* pool, uint32_t index, uint32_t* address);
// The block index of an address inside the pool's blocks; ArgumentError for any other address.
Error MessagePoolBlockIndex(MessagePool* pool, uint32_t address, uint32_t* index);
