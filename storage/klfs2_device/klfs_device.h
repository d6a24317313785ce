// The block store's instances as block IODevices "KLFSDev%u" of 512-byte blocks, each served by
// its own kernel task "KLFSIOTask%u" one request at a time.  A request is checked and recorded
// in the caller's kernel call; the task does the flash work and posts the outcome as an event
// record that the client reads as status 2.
#pragma once

#include <stdint.h>

#include "kernel/activities/semaphore.h"
#include "kernel/devices/iodevice.h"
#include "kernel/objects/types.h"

struct KlfsStorage;
struct KlfsImage;

constexpr uint32_t kKlfsDeviceLimit = 16;
constexpr uint32_t kKlfsDeviceBlockBytes = 512;
constexpr uint32_t kKlfsEventSlots = 4;
constexpr uint32_t kKlfsIOTaskPriority = 40;
constexpr uint32_t kKlfsIOTaskStackBytes = 16 * 1024;
constexpr uint32_t kKlfsRequestActivityPriority = 126;
constexpr uint32_t kKlfsGcActivityPriority = 10;

// Register numbers.
enum : uint32_t {
  kKlfsRegisterBlockBytes = 9,
  kKlfsRegisterBlocks = 10,
  kKlfsRegisterBlocksBy256 = 15,
  kKlfsRegisterOne = 16,
  kKlfsRegister256 = 17,
  kKlfsRegisterBlocksPerRequest = 21,
  kKlfsRegisterMedia = 0x53,
};

// Event codes and statuses of a KlfsEvent.
enum : uint32_t {
  kKlfsEventRead = 1,
  kKlfsEventWrite = 2,
  kKlfsEventMedia = 3,
  kKlfsEventReadFailed = 13,
  kKlfsEventWriteFailed = 14,
};
enum : uint32_t { kKlfsStatusDone = 0, kKlfsStatusFailed = 1, kKlfsStatusAbandoned = 2 };

// Request kinds.
enum : uint32_t {
  kKlfsReadRegion = 0,
  kKlfsWriteRegion = 1,
  kKlfsReadBuffer = 2,
  kKlfsWriteBuffer = 3,
};

// Copy states: accepted (no copy yet), copy running, no copy or copy ended.
enum : uint32_t { kKlfsCopyAccepted = 0, kKlfsCopyRunning = 1, kKlfsCopyEnded = 2 };

struct KlfsEvent {
  uint32_t Event;
  uint32_t Status;
  uint32_t Length;
  uint32_t Block;
};
static_assert(sizeof(KlfsEvent) == 16, "an event record is four words");

struct KlfsDevice {
  IODeviceRecord Record;  // first: the operations get the record and find the device at it
  char DeviceName[16];
  char TaskName[16];
  uint32_t Instance;
  SemaphoreInterruptRelease RequestRelease;
  Object RequestSemaphore;
  Object RequestActivity;
  Object Task;
  // The request being served.
  volatile uint32_t Busy;
  uint32_t Kind;
  uint32_t Block;
  uint32_t Buffer;
  uint32_t Length;
  volatile uint32_t CopyState;
  volatile uint32_t ResetRequested;
  volatile uint32_t Media;
  volatile uint32_t MediaEventArmed;
  KlfsEvent Events[kKlfsEventSlots];
  volatile uint32_t EventWrite;
  volatile uint32_t EventRead;
  volatile uint32_t EventPending;
  Object GcClock;
  Object GcActivity;
  KlfsStorage* Storage;
  KlfsImage* volatile Image;
};

extern KlfsDevice KlfsDevices[kKlfsDeviceLimit];
extern uint32_t KlfsDeviceCount;

// The start-up's two steps: the device records (an early init hook) and the IO tasks (the boot
// module "KLFS2"); both are registered by this component, exposed for images that run them
// themselves.
void KlfsRegisterDevices();
int KlfsStartDevices();
