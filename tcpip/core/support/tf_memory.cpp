// The stack allocator: raw buffers in eight power-of-two classes, fixed-size records of five
// kinds, and packets (a descriptor record with its data block from the static classes).  Freed
// buffers and records are cached and only go back to the heap when the heap runs short.
#include <string.h>

#include "tcpip/core/tf_core.h"
#include "tcpip/core/tf_upper.h"

// Indexed by record kind. A cached record keeps its list link in its first bytes, so each size
// must at least hold a pointer.
const uint32_t tfRecordSizes[5] = {36, 52, 116, 288, 872};

namespace {
constexpr uint32_t kRawClasses = 8;
constexpr uint32_t kRawHeader = 4;
// Free lists run through the first bytes of the cached buffers themselves. cachedBytes counts what
// lies in these lists, raw headers included, and not what is in use. The first lock guards the
// lists and the count, the second the calls to the static block allocator.
struct Allocator {
  void* raw[kRawClasses];
  void* records[5];
  uint32_t cachedBytes;
  TfLock lock;
  TfLock dataBlockLock;
};
Allocator g_alloc;

// Class sizes are 32 shifted left by the index, so 256 gives 3 and 4096 gives 7. Any other size
// gives -1, which means it is not cached.
int tfRawIndex(uint32_t class_size) {
  for (uint32_t i = 0; i < kRawClasses; ++i) {
    if ((32u << i) == class_size) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

uint32_t tfMemoryCachedBytes(void) { return g_alloc.cachedBytes; }

// On failure all caches are given back to the heap and the request is tried once more. It must not
// be called with the allocator's lock held, since the trim takes that lock.
void* tfHeapAlloc(uint32_t size) {
  void* block = tfOsHeapAlloc(size);
  if (!block) {
    tfMemoryTrim(0, 0xFFFFFFFFu);
    block = tfOsHeapAlloc(size);
  }
  return block;
}

// Both limits are inclusive and compare the class or record size without the raw header.
int32_t tfMemoryTrim(uint32_t minimum, uint32_t maximum) {
  tfLock(&g_alloc.lock);
  void* to_free = nullptr;  // freed after the lock: heap calls are made without it
  for (uint32_t i = 0; i < kRawClasses; ++i) {
    uint32_t size = 32u << i;
    if (size < minimum || size > maximum) continue;
    while (g_alloc.raw[i]) {
      // Cached raw pointers lie one word behind the start of their heap block, and the heap must
      // get the start back.
      uint32_t* header = static_cast<uint32_t*>(g_alloc.raw[i]) - 1;
      g_alloc.raw[i] = *static_cast<void**>(g_alloc.raw[i]);
      g_alloc.cachedBytes -= size + kRawHeader;
      *reinterpret_cast<void**>(header) = to_free;
      to_free = header;
    }
  }
  for (uint32_t k = 0; k < 5; ++k) {
    uint32_t size = tfRecordSizes[k];
    if (size < minimum || size > maximum) continue;
    while (g_alloc.records[k]) {
      void* record = g_alloc.records[k];
      g_alloc.records[k] = *static_cast<void**>(record);
      g_alloc.cachedBytes -= size;
      *static_cast<void**>(record) = to_free;
      to_free = record;
    }
  }
  tfUnlock(&g_alloc.lock);
  while (to_free) {
    void* next = *static_cast<void**>(to_free);
    tfOsHeapFree(to_free);
    to_free = next;
  }
  return 0;
}

// Rounds up to a multiple of four, then to the next class; 0 means too large for a class. For 300,
// (300 - 1) / 128 is 2, giving 512. Subtracting one keeps exact sizes in their own class: 256
// gives 1 and stays 256. A request for 0 bytes gets 32.
uint32_t tfRawClassOf(uint32_t n) {
  if (n > 4096) return 0;
  uint32_t r = (n + 3) & ~3u;
  if (r <= 32) return 32;
  if (r <= 64) return 64;
  uint32_t q = (r - 1) / 128;
  if (q == 0) return 128;
  if (q == 1) return 256;
  if (q <= 3) return 512;
  if (q <= 7) return 1024;
  if (q <= 15) return 2048;
  return 4096;
}

// Serves a cached buffer of the class if there is one, otherwise a new heap block with its size in
// front. The contents are not cleared, so a reused buffer still holds old data.
void* tfRawAlloc(uint32_t n) {
  // Sizes whose rounding or header would wrap past the address range are refused.
  if (n > 0xFFFFFFFFu - 3 - kRawHeader) return nullptr;
  uint32_t class_size = tfRawClassOf(n);
  int index = class_size ? tfRawIndex(class_size) : -1;
  if (index >= 0) {
    tfLock(&g_alloc.lock);
    void* buffer = g_alloc.raw[index];
    if (buffer) {
      g_alloc.raw[index] = *static_cast<void**>(buffer);
      g_alloc.cachedBytes -= class_size + kRawHeader;
      *static_cast<void**>(buffer) = nullptr;
    }
    tfUnlock(&g_alloc.lock);
    if (buffer) return buffer;
  }
  // Larger requests are only rounded to four bytes, so 5001 becomes 5004.
  uint32_t size = class_size ? class_size : ((n + 3) & ~3u);
  uint32_t* header = static_cast<uint32_t*>(tfHeapAlloc(size + kRawHeader));
  if (!header) return nullptr;
  // tfRawFree decides by this word: a class size goes to the cache, anything else straight to the
  // heap. Oversized blocks are above 4096 and so cannot be mistaken for a class.
  header[0] = size;
  return header + 1;
}

// Accepts null, or a pointer obtained from tfRawAlloc, because it reads the size word in front of
// it.
void tfRawFree(void* buffer) {
  if (!buffer) return;
  uint32_t* header = static_cast<uint32_t*>(buffer) - 1;
  int index = tfRawIndex(header[0]);
  if (index < 0) {
    tfOsHeapFree(header);
    return;
  }
  tfLock(&g_alloc.lock);
  *static_cast<void**>(buffer) = g_alloc.raw[index];
  g_alloc.raw[index] = buffer;
  g_alloc.cachedBytes += header[0] + kRawHeader;
  tfUnlock(&g_alloc.lock);
}

// Takes a cached record first and returns null for an unknown kind or when memory is out. The heap
// is asked only after the lock is released, as tfHeapAlloc may trim.
void* tfRecordAlloc(uint32_t kind) {
  if (kind >= 5) return nullptr;
  uint32_t size = tfRecordSizes[kind];
  tfLock(&g_alloc.lock);
  void* record = g_alloc.records[kind];
  if (record) {
    g_alloc.records[kind] = *static_cast<void**>(record);
    g_alloc.cachedBytes -= size;
  }
  tfUnlock(&g_alloc.lock);
  if (!record) record = tfHeapAlloc(size);
  if (!record) return nullptr;
  // Descriptors are filled completely by their allocator; every other kind starts zeroed.
  if (kind != TF_RECORD_PACKET) memset(record, 0, size);
  return record;
}

// Records carry no header, so the kind must be the one they were allocated with; another would put
// them on a list of the wrong size.
void tfRecordFree(void* record, uint32_t kind) {
  if (!record || kind >= 5) return;
  tfLock(&g_alloc.lock);
  *static_cast<void**>(record) = g_alloc.records[kind];
  g_alloc.records[kind] = record;
  g_alloc.cachedBytes += tfRecordSizes[kind];
  tfUnlock(&g_alloc.lock);
}

// ---------------------------------------------------------------------------------------------
// Packets.

NetPacket* tfPacketAlloc(uint32_t leading, uint32_t size, uint16_t flags) {
  uint32_t pad = 0, reserve = 0;
  if (!(flags & (0x10 | 0x40))) {
    // For example, 20 bytes of data get 26 bytes of padding. The padding adds room only; the
    // packet's lengths stay at the requested size.
    if (leading != 0 && size < 46) pad = 46 - size;  // room for the minimum Ethernet payload
    reserve = tfSettings.linkHeaderReserve;
  }
  // A request whose parts add up past the address range answers none instead of wrapping.
  uint64_t want = 76ull + leading + size + pad + reserve;
  if (want > 0xFFFFFFF0ull) return nullptr;
  auto* packet = static_cast<NetPacket*>(tfRecordAlloc(TF_RECORD_PACKET));
  if (!packet) return nullptr;
  uint32_t usable = 0;
  tfLock(&g_alloc.dataBlockLock);
  auto* block = static_cast<uint8_t*>(tfStaticAlloc(static_cast<uint32_t>(want), &usable));
  tfUnlock(&g_alloc.dataBlockLock);
  if (!block) {
    tfRecordFree(packet, TF_RECORD_PACKET);
    return nullptr;
  }
  auto* shared = reinterpret_cast<PacketDataBlock*>(block);
  memset(shared, 0, sizeof *shared);
  shared->references = 1;
  shared->blockFlags = flags;
  shared->requestedSize = size;
  shared->start = block + sizeof(PacketDataBlock);
  // Computed from the size the allocator reports as usable, so there may be more room than was
  // asked for. The reserve at the tail stays outside the end.
  shared->end = block + usable - reserve;
  tfListInit(&shared->attachedRecords);
  memset(packet, 0, sizeof *packet);
  packet->shared = shared;
  packet->data = shared->start + leading;
  packet->segmentLength = size;
  packet->totalLength = size;
  return packet;
}

// Makes a second descriptor for the same data block, so bytes changed through one are seen through
// the other. The reference is added only once the descriptor exists, so a failure changes nothing.
NetPacket* tfPacketDuplicate(NetPacket* segment) {
  auto* copy = static_cast<NetPacket*>(tfRecordAlloc(TF_RECORD_PACKET));
  if (!copy) return nullptr;
  tfPortAtomicModify(&segment->shared->references, 1);
  // Set before the copy so that both descriptors carry the flag.
  segment->flags |= 0x8000;
  memcpy(copy, segment, sizeof *copy);
  copy->nextSegment = nullptr;
  copy->nextPacket = nullptr;
  copy->extraSegments = 0;
  return copy;
}

NetPacket* tfPacketDuplicateChain(NetPacket* packet) {
  NetPacket* first = nullptr;
  NetPacket* last = nullptr;
  // Starts at -1 because the first segment is not an extra one: three segments give 2.
  int32_t extra = -1;
  for (NetPacket* s = packet; s; s = s->nextSegment) {
    NetPacket* d = tfPacketDuplicate(s);
    if (!d) {
      // The copies made so far are already linked, so freeing the first releases them and their
      // references.
      tfPacketFree(first);
      return nullptr;
    }
    if (last) last->nextSegment = d; else first = d;
    last = d;
    ++extra;
  }
  if (first) {
    first->extraSegments = extra;
    first->totalLength = packet->totalLength;
  }
  return first;
}

static void tfFreeAttached(PacketDataBlock* block) {
  if (block->attachedRecords.count) tfListFreeAll(&block->attachedRecords);
}

// Drops one reference, and only the caller that brings it to zero releases what hangs on the
// block. The descriptor is freed either way, unless the socket keeps the packet for recycling.
void tfPacketFreeSegment(NetPacket* segment, int32_t lock_held) {
  PacketDataBlock* block = segment->shared;
  if (tfPortAtomicModify(&block->references, -1) == 0) {
    tfFreeAttached(block);
    if (block->blockFlags & TF_BLOCK_DRIVER_BUFFER) {
      NetInterface* owner = block->ownerInterface;
      if (owner && owner->driverFreeReceive) {
        // The driver is called with its device lock held, so callers must not hold that lock when
        // they free a packet.
        tfLock(&owner->deviceLock);
        owner->driverFreeReceive(owner, block->driverBuffer);
        tfUnlock(&owner->deviceLock);
      }
    }
    if (block->ownerSocket &&
        (block->blockFlags & (TF_BLOCK_SOCKET_SEND | TF_BLOCK_SOCKET_REFERENCE | TF_BLOCK_RECYCLE))) {
      if (tfSocketPacketFreed(segment, block, lock_held)) return;  // kept for recycling
    }
    if ((block->blockFlags & TF_BLOCK_FREE_CALLBACK) && block->freeCallback) {
      reinterpret_cast<void (*)(void*)>(block->freeCallback)(block->driverBuffer);
    }
    // Comes last because the block's header lies inside the memory freed here.
    tfLock(&g_alloc.dataBlockLock);
    tfStaticFree(block);
    tfUnlock(&g_alloc.dataBlockLock);
  }
  tfRecordFree(segment, TF_RECORD_PACKET);
}

// Frees the segments of one packet and does not follow nextPacket; tfPacketFreeQueue does that.
void tfPacketFree(NetPacket* packet) {
  while (packet) {
    NetPacket* next = packet->nextSegment;
    tfPacketFreeSegment(packet, 0);
    packet = next;
  }
}

void tfPacketFreeQueue(NetPacket* packet) {
  while (packet) {
    NetPacket* next = packet->nextPacket;
    tfPacketFree(packet);
    packet = next;
  }
}

// Gathers all source segments into the destination's single data area and copies the metadata and
// attached records. The destination must already be allocated. Data that does not fit is cut off
// and the result is still 0, so compare the lengths to notice it.
int32_t tfPacketCopy(NetPacket* source, NetPacket* destination) {
  PacketDataBlock* s = source->shared;
  PacketDataBlock* d = destination->shared;
  d->protocolTag[0] = s->protocolTag[0];
  d->protocolTag[1] = s->protocolTag[1];
  d->protocolWord = s->protocolWord;
  d->addressWords[0] = s->addressWords[0];
  d->addressWords[1] = s->addressWords[1];
  d->requestedSize = s->requestedSize;
  memcpy(d->linkAddress, s->linkAddress, sizeof d->linkAddress);
  TfListNode* node = s->attachedRecords.first;
  for (uint32_t i = 0; i < s->attachedRecords.count; ++i, node = node->next) {
    // A record is two links, a length word and its payload. For a length of 20, 36 bytes are
    // allocated and 24 copied from offset 8; the links are left for tfListAppend to set.
    uint32_t length = reinterpret_cast<uint32_t*>(node)[2];
    auto* copy = static_cast<uint8_t*>(tfRawAlloc(length + 16));
    // Records appended so far stay with the destination and are released with its block.
    if (!copy) return TF_ENOBUFS;
    memcpy(copy + 8, reinterpret_cast<uint8_t*>(node) + 8, length + 4);
    tfListAppend(&d->attachedRecords, reinterpret_cast<TfListNode*>(copy));
  }
  destination->interface = source->interface;
  destination->ipHeaderLength = source->ipHeaderLength;
  destination->linkProtocol = source->linkProtocol;
  destination->addressIndex = source->addressIndex;
  destination->destFlags = source->destFlags;
  uint8_t* out = destination->data;
  uint32_t room = static_cast<uint32_t>(d->end - out);
  uint32_t copied = 0;
  for (NetPacket* seg = source; seg && copied < room; seg = seg->nextSegment) {
    uint32_t n = seg->segmentLength;
    // With room for 1500 bytes, segments of 1000 and 800 give 1000 and then 500, and both lengths
    // become 1500.
    if (n > room - copied) n = room - copied;
    memcpy(out + copied, seg->data, n);
    copied += n;
  }
  destination->segmentLength = copied;
  destination->totalLength = copied;
  return 0;
}
