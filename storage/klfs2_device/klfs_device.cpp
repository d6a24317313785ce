// The KLFS2 block devices: request checks and registers in the caller's kernel call, the flash
// work in each instance's IO task.
#include "storage/klfs2_device/klfs_device.h"

#include <string.h>

#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/tasks.h"
#include "storage/klfs2/klfs_image.h"
#include "storage/klfs2/klfs_pool.h"

// Runs each flash instance as a block device with one request in flight. Start-up goes in two
// steps: KlfsRegisterDevices fills and registers the records, then KlfsStartDevices gives each
// registered device its IO task. From then on an operation checks the request, Accept stores it in
// the KlfsDevice and releases the semaphore, and the IO task wakes, runs Serve, posts an event and
// signals the device interrupt; the client collects the event through ReadStatus. Busy, CopyState,
// ResetRequested and the event counters are shared by both sides, so the order of their updates
// matters.
KlfsDevice KlfsDevices[kKlfsDeviceLimit];
uint32_t KlfsDeviceCount;

namespace {

// The words IOTaskMain gets from WaitForActivity, telling it which activity completed; each must
// match the word that activity is created with.
constexpr uint32_t kRequestWord = 0, kGcClockWord = 1, kFormatWord = 2;

// Holds only while Record is the first member of KlfsDevice, since the record's address is taken
// as the device's.
KlfsDevice* DeviceOf(IODeviceRecord* record) { return reinterpret_cast<KlfsDevice*>(record); }

KernelObject* KernelObjectOf(Object object) {
  return reinterpret_cast<KernelObject*>(uintptr_t(object));
}

// Without an image the count is 0, so a check of the form block >= DataBlocks(d) refuses every
// block number.
uint64_t DataBlocks(KlfsDevice* d) { return d->Image ? d->Image->data_lbn_count : 0; }

// One unread event more.  A client that reads its events never finds more than one waiting
// (a request is refused while its predecessor's event is unread once the ring is full), so the
// ring never wraps over an unread record.
void PostEvent(KlfsDevice* d, uint32_t event, uint32_t status, uint32_t length, uint32_t block) {
  // The record goes into its slot before EventWrite moves on, because ReadStatus takes a differing
  // EventWrite as the sign of a record it can copy. The counters run freely and only the index is
  // reduced: with 4 slots, event number 5 lands in slot 1.
  d->Events[d->EventWrite % kKlfsEventSlots] = KlfsEvent{event, status, length, block};
  d->EventWrite = d->EventWrite + 1;
  d->EventPending = 1;
}

void PostMediaEventWhenArmed(KlfsDevice* d) {
  if (!d->MediaEventArmed) return;
  PostEvent(d, kKlfsEventMedia, kKlfsStatusDone, 0, kKlfsRegisterMedia);
  SignalIODeviceInterrupt(&d->Record);
}

// The unsigned difference stays right when the counters wrap: EventWrite 2 and EventRead
// 0xFFFFFFFE still give 4, a full ring.
bool RingFull(KlfsDevice* d) { return d->EventWrite - d->EventRead >= kKlfsEventSlots; }

// Hands a checked request to the IO task. Callers must have seen Busy clear and room in the ring,
// as the fields of the previous request are overwritten here. The semaphore is released last, so
// the task wakes to a complete request; ResetRequested is cleared so that a reset meant for an
// earlier request cannot end this one.
void Accept(KlfsDevice* d, uint32_t kind, uint32_t block, uint32_t buffer) {
  d->Kind = kind;
  d->Block = block;
  d->Buffer = buffer;
  d->Length = kKlfsDeviceBlockBytes;
  d->CopyState = kKlfsCopyAccepted;
  d->ResetRequested = 0;
  d->Busy = 1;
  ReleaseSemaphoreFromInterrupt(&d->RequestRelease, KernelObjectOf(d->RequestSemaphore));
}

// --- The IODevice operations -----------------------------------------------------------------

Error Open(IODeviceRecord*) { return Success; }

// Runs in the caller's kernel call and only checks and records; Success means accepted, and the
// outcome of the transfer comes later as an event. A request covers exactly one block of 512
// bytes, of type 0.
Error RegionRequest(IODeviceRecord* record, uint32_t kind, uint32_t type, uint32_t block,
                    uint32_t physical, uint32_t length) {
  KlfsDevice* d = DeviceOf(record);
  if (!d->Image) return Failure;
  if (d->Busy) return TooManyOutstandingRequests;
  // Four events unread: one more would overwrite the oldest the client has not seen.
  if (RingFull(d)) return TooManyOutstandingRequests;
  if (type != 0) return IllegalBlockType;
  if (length != kKlfsDeviceBlockBytes) return IllegalLength;
  if (block >= DataBlocks(d)) return IllegalBlockNumber;
  Accept(d, kind, block, physical);
  return Success;
}

Error ReadMemoryRegion(IODeviceRecord* r, uint32_t type, uint32_t block, uint32_t physical,
                       uint32_t length) {
  return RegionRequest(r, kKlfsReadRegion, type, block, physical, length);
}

Error WriteMemoryRegion(IODeviceRecord* r, uint32_t type, uint32_t block, uint32_t physical,
                        uint32_t length) {
  return RegionRequest(r, kKlfsWriteRegion, type, block, physical, length);
}

Error ListRequest(IODeviceRecord* record, uint32_t kind, uint32_t type, uint32_t block,
                  MessageBuffer* list) {
  KlfsDevice* d = DeviceOf(record);
  if (d->Busy || RingFull(d)) return TooManyOutstandingRequests;
  // Only the first entry is used, so it must also carry the last-buffer flag; a list of two or
  // more buffers is refused, as is a null list.
  if (!list || !(list[0].Flags & kBufferLast)) return TooManyBuffers;
  if (!d->Image) return Failure;
  if (list[0].Length != kKlfsDeviceBlockBytes) return IllegalLength;
  if (type != 0) return IllegalBlockType;
  if (block >= DataBlocks(d)) return IllegalBlockNumber;
  Accept(d, kind, block, list[0].Address);
  return Success;
}

Error Read(IODeviceRecord* r, uint32_t type, uint32_t block, MessageBuffer* list) {
  return ListRequest(r, kKlfsReadBuffer, type, block, list);
}

Error Write(IODeviceRecord* r, uint32_t type, uint32_t block, MessageBuffer* list) {
  return ListRequest(r, kKlfsWriteBuffer, type, block, list);
}

Error ReadRegister(IODeviceRecord* record, uint32_t number, uint32_t* value) {
  KlfsDevice* d = DeviceOf(record);
  // Answered ahead of the storage and image check, so a client can ask while the IO task is still
  // starting. Reading also arms the media event, which the task posts once its attempt to open the
  // image is over, whether or not it found one.
  if (number == kKlfsRegisterMedia) {
    *value = d->Media;
    d->MediaEventArmed = 1;
    return Success;
  }
  if (!d->Storage || !d->Image) return Failure;
  uint64_t blocks = DataBlocks(d);
  switch (number) {
    case kKlfsRegisterBlockBytes: *value = kKlfsDeviceBlockBytes; return Success;
    case kKlfsRegisterBlocks: *value = uint32_t(blocks); return Success;
    // Whole groups of 256 only: 1000 blocks give 3, and the remaining 232 are not counted.
    case kKlfsRegisterBlocksBy256: *value = uint32_t(blocks / 256); return Success;
    case kKlfsRegisterOne: *value = 1; return Success;
    case kKlfsRegister256: *value = 256; return Success;
    case kKlfsRegisterBlocksPerRequest: *value = 1; return Success;
    default: return IllegalRegisterNumber;
  }
}

// The only register written is the discard, a request like a transfer: the image is the IO
// task's alone.
Error WriteRegister(IODeviceRecord* record, uint32_t number, uint32_t value) {
  KlfsDevice* d = DeviceOf(record);
  if (number != kKlfsRegisterDiscard) return IllegalRegisterNumber;
  if (d->Busy || RingFull(d)) return TooManyOutstandingRequests;
  if (!d->Image) return Failure;
  if (value >= DataBlocks(d)) return IllegalBlockNumber;
  // A discard moves no data, so the buffer is 0; its event still reports the 512 bytes that Accept
  // stores as the length.
  Accept(d, kKlfsDiscardBlock, value, 0);
  return Success;
}

// Takes the oldest unread event out of the ring. The record is consumed even when the caller asks
// for less than its 16 bytes: a length of 8 yields the event and status words, and the length and
// block are gone. With a length of 32 only the first 16 bytes are written.
Error ReadStatus(IODeviceRecord* record, uint32_t number, void* buffer, uint32_t length) {
  KlfsDevice* d = DeviceOf(record);
  if (length > 32) return IllegalLength;
  if (number != 2) return IllegalStatusNumber;
  if (d->EventRead == d->EventWrite) {
    // Nothing posted: one zero word (as much of it as the caller asked for).
    uint32_t zero = 0;
    memcpy(buffer, &zero, length < 4 ? length : 4);
    return Success;
  }
  const KlfsEvent& e = d->Events[d->EventRead % kKlfsEventSlots];
  memcpy(buffer, &e, length < sizeof e ? length : sizeof e);
  d->EventRead = d->EventRead + 1;
  if (d->EventRead == d->EventWrite) d->EventPending = 0;
  return Success;
}

// A reset ends a copy that runs (the store checks its abort flag between chunks) and stops one
// not yet begun; a request whose copy is over finishes as it is.
Error Reset(IODeviceRecord* record) {
  KlfsDevice* d = DeviceOf(record);
  // The request waits for its copy, so the flag alone is enough: BeginCopy finds it and refuses to
  // start.
  if (d->CopyState == kKlfsCopyAccepted) {
    d->ResetRequested = 1;
  } else if (d->CopyState == kKlfsCopyRunning) {
    d->ResetRequested = 1;
    // Ended together with ResetRequested is what Serve reads as abandoned. A reset that comes
    // after EndCopy matches neither branch, leaves the flag at 0, and so cannot turn a finished
    // transfer into an abandoned one.
    d->CopyState = kKlfsCopyEnded;
    if (d->Image) klfs_abort_copy(d->Image);
  }
  return Success;
}

// --- The copy callbacks ----------------------------------------------------------------------

int BeginCopy(uint32_t word) {
  // The word is the device address that KlfsOpenImage stored with klfs_set_user_word.
  KlfsDevice* d = reinterpret_cast<KlfsDevice*>(uintptr_t(word));
  // Running is set before the flag is tested, so no reset falls between the two: an earlier one
  // has left ResetRequested set for the test below, a later one finds the running state and aborts
  // the copy itself.
  d->CopyState = kKlfsCopyRunning;
  if (d->ResetRequested) {
    d->CopyState = kKlfsCopyEnded;
    return -1;
  }
  return 0;
}

int EndCopy(uint32_t word) {
  reinterpret_cast<KlfsDevice*>(uintptr_t(word))->CopyState = kKlfsCopyEnded;
  return 0;
}

// --- The IO task -----------------------------------------------------------------------------

void Serve(KlfsDevice* d) {
  // Carries out the one recorded request and posts exactly one event for it on every path. Each
  // path keeps the same order: the event first, then Busy cleared, then the interrupt, so that a
  // new request is checked against a ring that already counts this event, and a client woken by
  // the interrupt can submit again at once.
  KlfsImage* im = d->Image;
  bool reading = d->Kind == kKlfsReadRegion || d->Kind == kKlfsReadBuffer;
  if (d->Kind == kKlfsDiscardBlock) {
    // No copy runs, so a reset has nothing to end.
    bool done = im && klfs_discard(im, d->Block) == 0;
    PostEvent(d, done ? kKlfsEventDiscard : kKlfsEventDiscardFailed,
              done ? kKlfsStatusDone : kKlfsStatusFailed, d->Length, d->Block);
    d->Busy = 0;
    SignalIODeviceInterrupt(&d->Record);
    return;
  }
  if (!im) {
    // Accepted while the device had its image, which a format request has taken away since:
    // the client still gets its event, as a failure.
    PostEvent(d, reading ? kKlfsEventReadFailed : kKlfsEventWriteFailed, kKlfsStatusFailed,
              d->Length, d->Block);
    d->Busy = 0;
    SignalIODeviceInterrupt(&d->Record);
    return;
  }
  // KernelSpace addresses are physical: memory regions and caller buffers alike.
  void* buffer = reinterpret_cast<void*>(uintptr_t(d->Buffer));
  int result = reading ? klfs_read(im, buffer, d->Block) : klfs_write(im, buffer, d->Block);
  // Decided from the two shared fields and not from the store's result, so a reset is reported as
  // abandoned whatever the store returned.
  bool abandoned = d->CopyState == kKlfsCopyEnded && d->ResetRequested;
  uint32_t status = abandoned ? kKlfsStatusAbandoned : kKlfsStatusDone;
  uint32_t event = reading ? kKlfsEventRead : kKlfsEventWrite;
  if (abandoned) result = -1;
  // Anything short of a whole block counts as failed, such as 256 or -1. The cast keeps the
  // comparison signed; unsigned, -1 would pass as a huge length.
  if (result < int(kKlfsDeviceBlockBytes)) {
    event = reading ? kKlfsEventReadFailed : kKlfsEventWriteFailed;
    if (!abandoned) status = kKlfsStatusFailed;
  }
  PostEvent(d, event, status, d->Length, d->Block);
  d->Busy = 0;
  SignalIODeviceInterrupt(&d->Record);
}

uint32_t IOTaskMain() {
  uint32_t argument = 0;
  Error error = GetTaskArgument(CurrentTask(), &argument);
  if (error != Success) {
    KernelPrintf("KLFS2: Error %d setting up IO task. Exiting.\n", int(error));
    ExitCurrentTask(1);
  }
  KlfsDevice* d = reinterpret_cast<KlfsDevice*>(uintptr_t(argument));
  d->Storage = klfs_storage_create(d->Instance);
  if (!d->Storage) {
    KernelPrintf("KLFS2: Error: Could not initialize instance %d\n", int(d->Instance));
    // The client waiting for the media word learns that the attempt is over.
    d->Media = 1;
    PostMediaEventWhenArmed(d);
    ExitCurrentTask(1);
  }
  // A missing image does not end the task: it goes on to serve format requests, which may give the
  // device an image later. Until then transfers are refused by the operations.
  if (!KlfsOpenImage(d)) {
    KernelPrintf("KLFS2: Error: Could not find KLFS image in instance %d\n", int(d->Instance));
  }
  d->Media = 1;
  PostMediaEventWhenArmed(d);
  AsynchronousReceive(d->RequestActivity, d->RequestSemaphore, 0);
  if (d->GcActivity) AsynchronousReceive(d->GcActivity, d->GcClock, 0);
  KlfsArmFormatReceive(d);
  for (;;) {
    uint32_t word = 0, status = 0;
    if (WaitForActivity(CurrentTask(), &word, &status) != Success) continue;
    if (word == kGcClockWord) {
      // Nothing arms this clock's alarm: collection runs inside the writes.
      AsynchronousReceive(d->GcActivity, d->GcClock, 0);
    } else if (word == kFormatWord) {
      klfs_format_service(d, status);
    } else if (word == kRequestWord) {
      // A receive covers one completion, so it is armed again for each request, here before the
      // flash work starts.
      AsynchronousReceive(d->RequestActivity, d->RequestSemaphore, 0);
      Serve(d);
    }
  }
}

// Closes what a failed set-up made, leaving the device without IO task.
void Abandon(KlfsDevice* d) {
  // Activities come before the clock, connection and semaphore they receive on, and the task goes
  // last. Handles that are 0 are skipped, so this works from whatever point SetUp stopped at.
  Object* made[] = {&d->GcActivity,      &d->GcClock,          &d->FormatActivity,
                    &d->FormatClientEnd, &d->FormatConnection, &d->RequestActivity,
                    &d->RequestSemaphore};
  for (Object* o : made)
    if (*o) {
      CloseObject(*o);
      *o = 0;
    }
  if (d->Task) {
    CloseTaskWithHeapStack(d->Task);
    d->Task = 0;
  }
}

// Makes everything the IO task uses before RunTask lets it start, as IOTaskMain fetches its
// argument and arms the activities straight away. On false the caller must call Abandon, since
// what was already made is left in place.
bool SetUp(KlfsDevice* d) {
  if (CreateCountingSemaphore(0, &d->RequestSemaphore) != Success) {
    KernelPrintf("KLFS2: Unable to create task signal.\n");
    return false;
  }
  // No result is checked here: a device without the format connection still serves transfers.
  KlfsCreateFormatConnection(d);
  d->Busy = 0;
  d->EventPending = 0;
  d->Media = 0;
  d->MediaEventArmed = 0;
  d->CopyState = kKlfsCopyEnded;
  if (CreateTaskWithHeapStack(kKlfsIOTaskPriority, uint32_t(uintptr_t(&IOTaskMain)),
                              kKlfsIOTaskStackBytes, d->TaskName, &d->Task) != Success) {
    d->Task = 0;
    KernelPrintf("KLFS2: Unable to create IO task.\n");
    return false;
  }
  const Time slice = {0, 1};
  if (SetTaskTimer(d->Task, 0, &slice) != Success) {
    KernelPrintf("KLFS2: Unable to change timeslice of IO task.\n");
    return false;
  }
  if (SetTaskArgument(d->Task, uint32_t(uintptr_t(d))) != Success) {
    KernelPrintf("KLFS2: Unable to initialize IO task.\n");
    return false;
  }
  if (CreateActivity(d->Task, kKlfsRequestActivityPriority, 0, kRequestWord,
                     &d->RequestActivity) != Success) {
    KernelPrintf("KLFS2: Unable to create request activity.\n");
    return false;
  }
  if (!KlfsCreateFormatActivity(d)) return false;
  if (DuplicateClock(LibraryClock, 4, &d->GcClock) != Success) {
    KernelPrintf("KLFS2: Unable to create GC clock.\n");
    return false;
  }
  if (CreateActivity(d->Task, kKlfsGcActivityPriority, 0, kGcClockWord, &d->GcActivity) !=
      Success) {
    KernelPrintf("KLFS2: Unable to create GC clock activity.\n");
    return false;
  }
  if (RunTask(d->Task) != Success) {
    KernelPrintf("KLFS2: Unable to run IO task.\n");
    return false;
  }
  return true;
}

void EarlyHook() { KlfsRegisterDevices(); }

int StartModule() { return KlfsStartDevices(); }

InitHook klfs_early_hook = {EarlyHook};
const char* const kDependencies[] = {"Resource Manager", nullptr};
BootModule klfs_boot_module = {StartModule, nullptr, "KLFS2", kDependencies, 0, nullptr, 0, 0, 0};

}  // namespace

void KlfsNameWithNumber(char* out, const char* prefix, uint32_t n) {
  uint32_t at = uint32_t(strlen(prefix));
  memcpy(out, prefix, at);
  // One or two digits, so 7 gives "7" and 15 gives "15". The buffer needs room for the prefix, two
  // digits and the closing zero; "KLFSIOTask15" takes 13 of the 16 bytes.
  if (n >= 10) out[at++] = char('0' + n / 10);
  out[at++] = char('0' + n % 10);
  out[at] = 0;
}

KlfsImage* KlfsOpenImage(KlfsDevice* d) {
  KlfsImage* im = d->Storage ? klfs_open(d->Storage) : nullptr;
  if (im) {
    klfs_set_user_word(im, uint32_t(uintptr_t(d)));
    klfs_set_callbacks(im, BeginCopy, EndCopy);
    // Set last, because the operations take a non-null Image as leave to accept requests; by then
    // the user word and callbacks are in place. When the open fails, the field is left as it was.
    d->Image = im;
  }
  return im;
}

void KlfsRegisterDevices() {
  uint32_t count = klfs_instance_count(KLFS_RANGE_USER_TYPE);
  if (count > kKlfsDeviceLimit) {
    KernelPrintf("KLFS2: Error: Found a KLFS2 instance number of %d.\n"
                 "              Only instances up to %d are allowed.\n",
                 int(count - 1), int(kKlfsDeviceLimit - 1));
    count = kKlfsDeviceLimit;
  }
  KlfsDeviceCount = count;
  for (uint32_t i = 0; i < count; i++) {
    // The slot index equals the instance number, so an absent instance leaves a gap in the table.
    // Its Record.Open stays null, which is how KlfsStartDevices knows to pass over it.
    if (klfs_instance_present(i) != 1) continue;
    KlfsDevice* d = &KlfsDevices[i];
    *d = KlfsDevice{};
    d->Instance = i;
    KlfsNameWithNumber(d->DeviceName, "KLFSDev", i);
    KlfsNameWithNumber(d->TaskName, "KLFSIOTask", i);
    InitializeSemaphoreInterruptRelease(&d->RequestRelease);
    d->CopyState = kKlfsCopyEnded;
    IODeviceRecord& r = d->Record;
    r.Open = Open;
    r.ReadMemoryRegion = ReadMemoryRegion;
    r.WriteMemoryRegion = WriteMemoryRegion;
    r.Read = Read;
    r.Write = Write;
    r.ReadRegister = ReadRegister;
    r.WriteRegister = WriteRegister;
    r.ReadStatus = ReadStatus;
    r.WriteStatus = nullptr;
    r.Reset = Reset;
    r.Name = d->DeviceName;
    r.IOCoherentNotRequired = 1;
    r.IOSynchronizationNotRequired = 1;
    // Registered only after the record is filled in, since clients can reach the operations from
    // here on. Until an image is open, transfers fail and only the media register answers.
    RegisterIODevice(&r, d->DeviceName);
  }
}

int KlfsStartDevices() {
  if (!pool_system_start(0, 0)) {
    KernelPrintf("KLFS2: Error: Could not set heap limit\n");
    return 1;
  }
  // Without the key every log line goes to the console, formatting included.
  KlfsStartLogForwarding();
  for (uint32_t i = 0; i < KlfsDeviceCount; i++) {
    KlfsDevice* d = &KlfsDevices[i];
    if (!d->Record.Open) continue;
    // A device that cannot be set up is cleaned up and the loop goes on, so the others still start
    // and the module still returns 0.
    if (!SetUp(d)) Abandon(d);
  }
  return 0;
}

// The hook has to run before the boot module, which relies on KlfsDeviceCount and the filled-in
// records.
EARLY_INIT_HOOK(EARLY_ORDER_KLFS2, klfs_early_hook);
BOOT_MODULE(BOOT_ORDER_KLFS2, klfs_boot_module);
