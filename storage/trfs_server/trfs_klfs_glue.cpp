// "KLFSDev0" under the TRFS core.  Every transfer is one block request per piece of at most the
// device's largest transfer, each answered by an event read as status record 2; a failing call
// or a record that does not match fails the transfer with an I/O error (the server goes on).
// Discards are one request per block through the discard register, each answered the same way.
#include "storage/trfs_server/trfs_klfs_glue.h"

#include "oslib/calls/library_calls.h"
#include "oslib/time/waiting.h"

namespace {

// The device's registers and events.
enum : uint32_t {
  kRegisterOpen = 0x31,
  kRegisterBlockBytes = 9,
  kRegisterBlocks = 10,
  kRegisterBlocksPerRequest = 21,
  kRegisterMedia = 0x53,
  kRegisterDiscard = 0x5D,
  kRegisterFlush = 0x5E,
};
enum : uint32_t {
  kEventRead = 1,
  kEventWrite = 2,
  kEventMedia = 3,
  kEventFlush = 3,
  kEventDiscard = 4,
};
constexpr uint32_t kFlushTag = 0xE7;
// The open waits for the media word at most this many times one second of the board's clock:
// the device posts its media event however its open ends, so only a lost IO task runs into it.
constexpr uint32_t kMediaWaits = 60;

struct Event {
  uint32_t event, status, length, block;
};

TrfsKlfsDevice* of(TrfsDevice* d) { return static_cast<TrfsKlfsDevice*>(d->handle); }

// The next event of the device, once its interrupt came.  Reading the media word arms one
// media event, posted once the device's open is over (at once when it already is): such an
// event is passed over wherever it comes.
bool next_event(TrfsKlfsDevice* k, Event* e) {
  for (;;) {
    if (Error(SynchronousReceive(k->object, nullptr)) != Success)
      return false;
    k->interrupts++;
    *e = {0, 0, 0, 0};
    if (ReadIODeviceStatus(k->object, 2, uint32_t(uintptr_t(e)), sizeof *e) != Success)
      return false;
    if (!(e->event == kEventMedia && e->block == kRegisterMedia))
      return true;
  }
}

bool media_ready(TrfsKlfsDevice* k) {
  uint32_t media = 0;
  Error error = ReadIODeviceRegister(k->object, kRegisterMedia, &media);
  if (error != Success)
    return false;
  const Time second = {1, 0};
  for (uint32_t wait = 0; media == 0 && wait < kMediaWaits; wait++) {
    if (ReceiveWithTimeout(k->object, nullptr, &second) == Success) {
      // Its record is read with it, so that interrupts and records stay paired.
      Event e;
      k->interrupts++;
      ReadIODeviceStatus(k->object, 2, uint32_t(uintptr_t(&e)), sizeof e);
    }
    if (ReadIODeviceRegister(k->object, kRegisterMedia, &media) != Success)
      return false;
  }
  return media != 0;
}

int open(TrfsDevice* d) {
  TrfsKlfsDevice* k = of(d);
  uint32_t count = 0, value = 0;
  ClearIODeviceInterruptCount(k->object, &count);
  Error error = ReadIODeviceRegister(k->object, kRegisterOpen, &value);
  if (error != Success && error != IllegalRegisterNumber && error != Failure)
    return TRFS_ENXIO;
  if (!media_ready(k))
    return TRFS_ENXIO;
  uint32_t blockBytes = 0, blocks = 0, perRequest = 0;
  if (ReadIODeviceRegister(k->object, kRegisterBlockBytes, &blockBytes) != Success ||
      ReadIODeviceRegister(k->object, kRegisterBlocks, &blocks) != Success ||
      ReadIODeviceRegister(k->object, kRegisterBlocksPerRequest, &perRequest) != Success ||
      blockBytes == 0 || blocks == 0 || perRequest == 0)
    return TRFS_ENXIO;
  k->blockBytes = blockBytes;
  // The store's tail past the last whole file-system block is left unused.
  if (k->fsBlockBytes > blockBytes && k->fsBlockBytes % blockBytes == 0)
    blocks -= blocks % (k->fsBlockBytes / blockBytes);
  d->blockSize = blockBytes;
  d->blockCount = blocks;
  d->size = uint64_t(blocks) * blockBytes;
  d->maxTransfer = perRequest * blockBytes;
  return TRFS_OK;
}

int transfer(TrfsDevice* d, bool read, uint32_t block, uint8_t* buffer, uint32_t bytes) {
  TrfsKlfsDevice* k = of(d);
  while (bytes) {
    uint32_t piece = bytes < d->maxTransfer ? bytes : d->maxTransfer;
    MessageBuffer list[1] = {{kBufferData | kBufferLast, uint32_t(uintptr_t(buffer)), piece, 0}};
    Error error = read ? ReadIODevice(k->object, 0, block, uint32_t(uintptr_t(list)))
                       : WriteIODevice(k->object, 0, block, uint32_t(uintptr_t(list)));
    if (error != Success)
      return TRFS_EIO;
    Event e;
    if (!next_event(k, &e) || e.event != (read ? kEventRead : kEventWrite) || e.status != 0 ||
        e.block != block)
      return TRFS_EIO;
    block += piece / k->blockBytes;
    buffer += piece;
    bytes -= piece;
  }
  return TRFS_OK;
}

int read_blocks(TrfsDevice* d, uint32_t block, void* buffer, uint32_t bytes) {
  return transfer(d, true, block, static_cast<uint8_t*>(buffer), bytes);
}

int write_blocks(TrfsDevice* d, uint32_t block, const void* buffer, uint32_t bytes) {
  return transfer(d, false, block, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)),
                  bytes);
}

int flush(TrfsDevice* d) {
  TrfsKlfsDevice* k = of(d);
  if (k->flushGone)
    return TRFS_OK;
  uint32_t value = 0;
  Error error = ReadIODeviceRegister(k->object, kRegisterFlush, &value);
  if (error == IllegalRegisterNumber || error == NotSupported) {
    // A device without a flush writes through: never ask again.
    k->flushGone = true;
    d->ops.flush = nullptr;
    return TRFS_OK;
  }
  if (error != Success)
    return TRFS_EIO;
  Event e;
  if (!next_event(k, &e) || e.event != kEventFlush || e.block != kFlushTag)
    return TRFS_EIO;
  return TRFS_OK;
}

// One request per device block.  A device that has no discard register is never asked again.
int discard(TrfsDevice* d, uint32_t block, uint32_t bytes) {
  TrfsKlfsDevice* k = of(d);
  for (uint32_t end = block + bytes / k->blockBytes; block < end; block++) {
    Error error = WriteIODeviceRegister(k->object, kRegisterDiscard, block);
    if (error == IllegalRegisterNumber || error == NotSupported)
      return TRFS_ENOTSUP;
    if (error != Success)
      return TRFS_EIO;
    Event e;
    if (!next_event(k, &e) || e.event != kEventDiscard || e.status != 0 || e.block != block)
      return TRFS_EIO;
  }
  return TRFS_OK;
}

const TrfsDeviceOps kOps = {open, read_blocks, write_blocks, flush, discard};

}  // namespace

const TrfsDeviceOps* trfs_klfs_device_ops() { return &kOps; }
