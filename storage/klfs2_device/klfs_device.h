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
struct BlockSet;

constexpr uint32_t kKlfsDeviceLimit = 16;
constexpr uint32_t kKlfsDeviceBlockBytes = 512;
constexpr uint32_t kKlfsEventSlots = 4;
constexpr uint32_t kKlfsIOTaskPriority = 40;
constexpr uint32_t kKlfsIOTaskStackBytes = 16 * 1024;
constexpr uint32_t kKlfsRequestActivityPriority = 126;
constexpr uint32_t kKlfsGcActivityPriority = 10;
constexpr uint32_t kKlfsFormatActivityPriority = 126;
constexpr uint32_t kKlfsFormatRequestBytes = 32;
constexpr uint32_t kKlfsFormatReplyBytes = 64;

// Register numbers.
enum : uint32_t {
  kKlfsRegisterBlockBytes = 9,
  kKlfsRegisterBlocks = 10,
  kKlfsRegisterBlocksBy256 = 15,
  kKlfsRegisterOne = 16,
  kKlfsRegister256 = 17,
  kKlfsRegisterBlocksPerRequest = 21,
  kKlfsRegisterMedia = 0x53,
  // Written with a block number: the block's contents are no longer wanted (the store may drop
  // its copies).  Served like a transfer, answered by event 4 (or 15 when it failed).
  kKlfsRegisterDiscard = 0x5D,
};

// Event codes and statuses of a KlfsEvent.
enum : uint32_t {
  kKlfsEventRead = 1,
  kKlfsEventWrite = 2,
  kKlfsEventMedia = 3,
  kKlfsEventDiscard = 4,
  kKlfsEventReadFailed = 13,
  kKlfsEventWriteFailed = 14,
  kKlfsEventDiscardFailed = 15,
};
enum : uint32_t { kKlfsStatusDone = 0, kKlfsStatusFailed = 1, kKlfsStatusAbandoned = 2 };

// Request kinds.
enum : uint32_t {
  kKlfsReadRegion = 0,
  kKlfsWriteRegion = 1,
  kKlfsReadBuffer = 2,
  kKlfsWriteBuffer = 3,
  kKlfsDiscardBlock = 4,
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
  // The format service: the Connection end the IO task receives requests on and sends the log
  // and replies through (0: formatting is not offered), its activity and buffers, the
  // candidate bad sectors, and whether the IO task's log lines go to the client.
  Object FormatConnection;
  Object FormatClientEnd;  // the end the published link names, kept open for the link
  Object FormatActivity;
  uint32_t FormatFailures;  // completions in a row that carried no request
  uint8_t FormatRequest[kKlfsFormatRequestBytes];
  uint8_t FormatReply[kKlfsFormatReplyBytes];
  MessageBuffer FormatList[1];
  uint32_t ReplyInProgress;
  BlockSet* Candidates;
  volatile uint32_t Forwarding;
};

extern KlfsDevice KlfsDevices[kKlfsDeviceLimit];
extern uint32_t KlfsDeviceCount;

// The start-up's two steps: the device records (an early init hook) and the IO tasks (the boot
// module "KLFS2"); both are registered by this component, exposed for images that run them
// themselves.
void KlfsRegisterDevices();
int KlfsStartDevices();

// "<prefix><n>" for an instance number below 100.
void KlfsNameWithNumber(char* out, const char* prefix, uint32_t n);

// The image on the device's flash opened and given to the device (none: 0, the device stays
// without one).  Used at start and after every format request that took the image away.
KlfsImage* KlfsOpenImage(KlfsDevice* d);

// The format service (klfs_format_service.cpp).  Set-up: the Connection pair, its end published
// as "KLFSFormat<n>" (a failure is reported and leaves the device without formatting), then
// the activity; the IO task arms the receive and runs one step of the service for each
// completion of the activity, with the completion's status.
void KlfsCreateFormatConnection(KlfsDevice* d);
bool KlfsCreateFormatActivity(KlfsDevice* d);
void KlfsArmFormatReceive(KlfsDevice* d);
void klfs_format_service(KlfsDevice* d, uint32_t status);
// The log path's hook: the calling task's device takes the line when its forwarding is on.
bool KlfsStartLogForwarding();
int klfs_format_log_forward(const char* text);
