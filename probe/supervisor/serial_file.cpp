// The serial lines as file descriptors of the supervisor.  The serial IODevice exchanges single
// characters through its registers and reports progress as status events; this file turns it
// into a descriptor with blocking reads (VMIN and VTIME), CR and LF translation, writes that
// wait for the device to confirm them, and line settings mapped onto the device's registers.
//
// One task at a time waits on the device's interrupt; the others wait on the file's semaphore,
// which the waiting task's event pump releases when an event of their kind arrives.  A task
// registers as a waiter only after it has looked, under the event lock, whether what it waits
// for is already there: the pump of another task may have taken its event in between.
#include "probe/supervisor/serial_file.h"

#include <stdlib.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/file_ops.h"
#include "oslib/services/resource_client.h"
#include "oslib/time/time_arithmetic.h"
#include "oslib/time/waiting.h"

namespace {

// The device's registers and events this file uses.
constexpr uint32_t kRegCharacter = 0x22, kRegDataBits = 0x23, kRegStopBits = 0x24,
                   kRegParity = 0x25, kRegSpeed = 0x26, kRegReceiveMode = 0x4D,
                   kRegReset = 0x4F, kRegTransmitNotify = 0x54;
constexpr uint32_t kEventEnd = 0, kEventRead = 1, kEventWrite = 2, kEventRegisterWrite = 4,
                   kEventReceived = 7, kEventWriteFailed = 14;
constexpr uint32_t kStatusEvents = 2;
constexpr uint32_t kMaxSpeed = 230400;
// What tcsetattr takes when nothing else changes.
constexpr uint32_t kSupportedInput = 0x2a, kSupportedOutput = 0x05, kSupportedControl = 0x3133;

struct serial_event {
  uint32_t type, unused, value, id;
};

struct serial_file {
  Object device;
  uint32_t references;
  FileOps* operations;
  uint32_t completion_id;
  uint32_t completed;
  uint32_t write_error;
  uint32_t available;
  uint32_t input_flags;
  uint32_t output_flags;
  uint8_t vmin;
  uint8_t vtime_seconds;
  uint8_t vtime_tenths;
  TaskMutex event_lock;
  TaskMutex read_lock;
  TaskMutex write_lock;
  Object wait_semaphore;
  uint32_t interrupt_waiter;  // the waiting task's identity, 0 for none
  uint32_t reader_waiting;
  uint32_t writer_waiting;
  uint32_t write_counter;
  // Not the record's documented fields: write events seen (a writer refused for a full ring
  // waits for the next one) and the CR byte an inserted chunk sends.
  uint32_t write_events;
  char carriage_return;
};

serial_file* file_of(uint32_t context) {
  return reinterpret_cast<serial_file*>(uintptr_t(context));
}

void lock(TaskMutex* m) { CheckSuccess(LockTaskMutex(m)); }
void unlock(TaskMutex* m) { CheckSuccess(UnlockTaskMutex(m)); }

void clear_interrupts(serial_file* f) {
  uint32_t count = 0;
  ClearIODeviceInterruptCount(f->device, &count);
}

void release_waiters(serial_file* f) { CheckSuccess(ReleaseSemaphore(f->wait_semaphore)); }

// Reads the device's events into the record, under the event lock; a task that is not the
// interrupt waiter leaves that to the waiter.
void pump_events(serial_file* f) {
  lock(&f->event_lock);
  if (f->interrupt_waiter && f->interrupt_waiter != TaskMutexIdentity()) {
    unlock(&f->event_lock);
    return;
  }
  clear_interrupts(f);
  for (;;) {
    serial_event e = {};
    CheckSuccess(ReadIODeviceStatus(f->device, kStatusEvents, uint32_t(uintptr_t(&e)), sizeof e));
    if (e.type == kEventEnd) break;
    bool woke = false;
    switch (e.type) {
      case kEventReceived:
        f->available += e.value;
        [[fallthrough]];
      case kEventRead:
        if (f->reader_waiting) {
          release_waiters(f);
          woke = true;
        }
        break;
      case kEventWriteFailed:
        f->write_error = 1;
        [[fallthrough]];
      case kEventWrite:
        if (e.id == f->completion_id) {
          f->completed += e.value;
        } else {
          f->completion_id = e.id;
          f->completed = e.value;
        }
        f->write_events++;
        if (f->writer_waiting) {
          release_waiters(f);
          woke = true;
        }
        break;
      default:
        break;
    }
    if (woke) clear_interrupts(f);
  }
  unlock(&f->event_lock);
}

// What a waiter waits for, looked at under the event lock.
typedef bool (*wait_ready_fn)(const serial_file* f, uint32_t argument);

bool characters_ready(const serial_file* f, uint32_t) { return f->available != 0; }
bool completion_ready(const serial_file* f, uint32_t id) { return f->completion_id == id; }
bool write_event_since(const serial_file* f, uint32_t seen) { return f->write_events != seen; }

// Waits once, as the interrupt waiter when there is none, else on the semaphore; a deadline of
// null waits without limit.  Success also when what it waits for was there already.
Error wait_for(serial_file* f, bool reader, wait_ready_fn ready, uint32_t argument,
               const Time* deadline) {
  lock(&f->event_lock);
  if (ready(f, argument)) {
    unlock(&f->event_lock);
    return Success;
  }
  bool on_interrupt = f->interrupt_waiter == 0;
  uint32_t* flag = reader ? &f->reader_waiting : &f->writer_waiting;
  if (on_interrupt) f->interrupt_waiter = TaskMutexIdentity();
  else *flag = 1;
  unlock(&f->event_lock);
  Object on = on_interrupt ? f->device : f->wait_semaphore;
  Error e = deadline ? ReceiveWithDeadline(on, nullptr, deadline)
                     : Error(SynchronousReceive(on, nullptr));
  lock(&f->event_lock);
  if (on_interrupt) f->interrupt_waiter = 0;
  else *flag = 0;
  unlock(&f->event_lock);
  return e;
}

// A read or write that ends while others wait hands the pumping on: one of them wakes and
// waits on the interrupt in its place.
void hand_over(serial_file* f) {
  lock(&f->event_lock);
  bool others = f->reader_waiting || f->writer_waiting;
  unlock(&f->event_lock);
  if (others) release_waiters(f);
}

void discard_input(serial_file* f) {
  pump_events(f);
  uint32_t c = 0;
  while (ReadIODeviceRegister(f->device, kRegCharacter, &c) == Success) {
  }
  lock(&f->event_lock);
  f->available = 0;
  unlock(&f->event_lock);
}

Time vtime_of(const serial_file* f) {
  // A tenth of a second is 2^32 / 10 of the fraction, rounded up so that ten make a second.
  Time t = {f->vtime_seconds, uint32_t(f->vtime_tenths) * 429496730u};
  return t;
}

Time deadline_after(const serial_file* f) {
  // The clock the library's time-outs run on, so that the deadline means what it says.
  Time now = {0, 0};
  CheckSuccess(GetClockTime(LibraryClock, &now));
  Time span = vtime_of(f);
  AddTime(&now, &span);
  return now;
}

// Takes the characters the device reported, translated, into out; the count taken through
// *stored.  A register read that fails means the reported characters are not there: the
// count is dropped, so that the read waits for the next report instead of spinning.
void take_characters(serial_file* f, uint8_t* out, uint32_t room, uint32_t* stored) {
  for (;;) {
    lock(&f->event_lock);
    bool have = f->available != 0 && *stored < room;
    unlock(&f->event_lock);
    if (!have) return;
    uint32_t c = 0;
    Error e = ReadIODeviceRegister(f->device, kRegCharacter, &c);
    lock(&f->event_lock);
    if (e != Success) {
      f->available = 0;
      unlock(&f->event_lock);
      return;
    }
    f->available--;
    unlock(&f->event_lock);
    c &= 0xFF;
    if ((f->input_flags & kSerialInLfToCr) && c == '\n') c = '\r';
    if (c == '\r') {
      if (f->input_flags & kSerialInDropCr) continue;
      if (f->input_flags & kSerialInCrToLf) c = '\n';
    }
    out[(*stored)++] = uint8_t(c);
  }
}

int32_t serial_read(uint32_t context, uint32_t, void* buffer, uint32_t* count) {
  serial_file* f = file_of(context);
  uint32_t want = *count;
  if (want == 0) return 0;
  lock(&f->read_lock);
  uint32_t taken = 0;
  bool have_deadline = false;
  Time deadline = {0, 0};
  const uint32_t vmin = f->vmin;
  const bool vtime = f->vtime_seconds != 0 || f->vtime_tenths != 0;
  for (;;) {
    pump_events(f);
    lock(&f->event_lock);
    bool available = f->available != 0;
    unlock(&f->event_lock);
    if (available) {
      uint32_t before = taken;
      take_characters(f, static_cast<uint8_t*>(buffer), want, &taken);
      if (taken == want) break;
      if (vmin > 0 && vtime && taken != before) {
        deadline = deadline_after(f);  // the gap allowed after each batch
        have_deadline = true;
      }
      if (taken >= vmin || vmin > want) break;
      continue;
    }
    if (vmin == 0 && !vtime) break;
    const Time* until = nullptr;
    if (vmin == 0) {
      if (!have_deadline) {
        deadline = deadline_after(f);
        have_deadline = true;
      }
      until = &deadline;
    } else if (vtime && taken > 0) {
      until = &deadline;
    }
    Error e = wait_for(f, true, characters_ready, 0, until);
    if (until && e == OperationTimedOut) break;
    CheckSuccess(e);
  }
  hand_over(f);
  unlock(&f->read_lock);
  *count = taken;
  return 0;
}

// Sends one chunk and waits for its completion; false when the device refused it.
bool send_chunk(serial_file* f, const void* data, uint32_t length) {
  uint32_t id = ++f->write_counter;
  for (;;) {
    lock(&f->event_lock);
    uint32_t seen = f->write_events;
    unlock(&f->event_lock);
    MessageBuffer b = {0x81, uint32_t(uintptr_t(data)), length, 0};
    Error e = WriteIODevice(f->device, 0, id, uint32_t(uintptr_t(&b)));
    if (e == Success) break;
    if (e != TooManyOutstandingRequests) return false;
    // The transmit ring is full: the next write event makes room.
    CheckSuccess(wait_for(f, false, write_event_since, seen, nullptr));
    pump_events(f);
  }
  for (;;) {
    pump_events(f);
    lock(&f->event_lock);
    bool done = f->completion_id == id;
    unlock(&f->event_lock);
    if (done) return true;
    CheckSuccess(wait_for(f, false, completion_ready, id, nullptr));
  }
}

uint32_t completed_bytes(serial_file* f) {
  lock(&f->event_lock);
  uint32_t n = f->completed;
  unlock(&f->event_lock);
  return n;
}

// The end of the chunk that starts at start: all the data, or with LF translation the next LF
// that the data do not already precede with CR.
uint32_t chunk_end(const serial_file* f, const uint8_t* data, uint32_t start, uint32_t length) {
  if (!(f->output_flags & kSerialOutLfToCrLf)) return length;
  uint32_t end = start + 1;
  while (end < length && !(data[end] == '\n' && data[end - 1] != '\r')) end++;
  return end;
}

int32_t serial_write(uint32_t context, uint32_t, const void* buffer, uint32_t* count) {
  serial_file* f = file_of(context);
  uint32_t length = *count;
  if (length == 0) return 0;
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  lock(&f->write_lock);
  *count = 0;
  lock(&f->event_lock);
  f->completed = 0;
  f->write_error = 0;
  unlock(&f->event_lock);
  uint32_t at = 0;
  bool cr_sent = false;  // the CR for the LF at `at` went out already
  while (at < length) {
    bool needs_cr = (f->output_flags & kSerialOutLfToCrLf) && data[at] == '\n' &&
                    (at == 0 || data[at - 1] != '\r') && !cr_sent;
    if (needs_cr) {
      if (!send_chunk(f, &f->carriage_return, 1)) break;
      cr_sent = true;
    } else {
      uint32_t end = chunk_end(f, data, at, length);
      if (!send_chunk(f, data + at, end - at)) break;
      *count += completed_bytes(f);
      at = end;
      cr_sent = false;
    }
    lock(&f->event_lock);
    bool failed = f->write_error != 0;
    unlock(&f->event_lock);
    if (failed) break;
  }
  hand_over(f);
  unlock(&f->write_lock);
  if (*count == 0) {
    SetErrno(kEIO);
    return 1;
  }
  return 0;
}

int32_t not_terminal() {
  SetErrno(kENOTTY);
  return 1;
}

int32_t serial_tcgetattr(uint32_t context, uint32_t, void* out) {
  serial_file* f = file_of(context);
  uint32_t bits = 0, stop = 0, parity = 0, speed = 0;
  if (ReadIODeviceRegister(f->device, kRegDataBits, &bits) != Success ||
      ReadIODeviceRegister(f->device, kRegStopBits, &stop) != Success ||
      ReadIODeviceRegister(f->device, kRegParity, &parity) != Success ||
      ReadIODeviceRegister(f->device, kRegSpeed, &speed) != Success)
    return not_terminal();
  serial_termios t = {};
  t.c_iflag = f->input_flags;
  t.c_oflag = f->output_flags;
  t.c_lflag = 0;
  t.vmin = f->vmin;
  t.vtime = uint8_t(10 * f->vtime_seconds + f->vtime_tenths);
  t.c_cflag = kSerialCtlAlways | (((bits - 5) << kSerialCtlSizeShift) & kSerialCtlSizeMask);
  if (stop == 1 || stop == 2) t.c_cflag |= kSerialCtlTwoStop;
  if (parity == 1) t.c_cflag |= kSerialCtlParity | kSerialCtlOdd;
  else if (parity == 2) t.c_cflag |= kSerialCtlParity;
  t.c_ispeed = t.c_ospeed = speed;
  memcpy(out, &t, sizeof t);
  return 0;
}

int32_t serial_tcsetattr(uint32_t context, uint32_t handle, int32_t when, const void* in) {
  serial_file* f = file_of(context);
  if (uint32_t(when) > uint32_t(kSerialSetFlush)) {
    SetErrno(kEINVAL);
    return 1;
  }
  if (when == kSerialSetFlush) discard_input(f);
  serial_termios want;
  memcpy(&want, in, sizeof want);
  serial_termios now;
  int32_t got = serial_tcgetattr(context, handle, &now);
  if (got != 0) return got;
  bool changed = false;
  if (want.vmin != now.vmin || want.vtime != now.vtime) {
    f->vmin = want.vmin;
    f->vtime_seconds = uint8_t(want.vtime / 10);
    f->vtime_tenths = uint8_t(want.vtime % 10);
    changed = true;
  }
  if ((want.c_iflag & kSerialInputKept) != now.c_iflag ||
      (want.c_oflag & kSerialOutputKept) != now.c_oflag) {
    f->input_flags = want.c_iflag & kSerialInputKept;
    f->output_flags = want.c_oflag & kSerialOutputKept;
    changed = true;
  }
  uint32_t diff = want.c_cflag ^ now.c_cflag;
  if (diff & kSerialCtlSizeMask) {
    uint32_t bits = ((want.c_cflag & kSerialCtlSizeMask) >> kSerialCtlSizeShift) + 5;
    if (WriteIODeviceRegister(f->device, kRegDataBits, bits) != Success) return not_terminal();
    changed = true;
  }
  if (diff & kSerialCtlTwoStop) {
    uint32_t stop = (want.c_cflag & kSerialCtlTwoStop) ? 2 : 0;
    if (WriteIODeviceRegister(f->device, kRegStopBits, stop) != Success) return not_terminal();
    changed = true;
  }
  if (diff & (kSerialCtlParity | kSerialCtlOdd)) {
    uint32_t parity = !(want.c_cflag & kSerialCtlParity) ? 0
                      : (want.c_cflag & kSerialCtlOdd)   ? 1
                                                         : 2;
    if (WriteIODeviceRegister(f->device, kRegParity, parity) != Success) return not_terminal();
    changed = true;
  }
  if (want.c_ispeed != now.c_ispeed && (want.c_ospeed == want.c_ispeed || want.c_ospeed == 0)) {
    // An unusable speed leaves the line as it was; the call still succeeds.
    if (want.c_ispeed >= 1 && want.c_ispeed <= kMaxSpeed)
      WriteIODeviceRegister(f->device, kRegSpeed, want.c_ispeed);
    return 0;
  }
  if (changed) return 0;
  bool supported = (want.c_iflag & ~kSupportedInput) == 0 &&
                   (want.c_oflag & ~kSupportedOutput) == 0 &&
                   (want.c_cflag & ~kSupportedControl) == 0 &&
                   (want.c_cflag & kSerialCtlAlways) == kSerialCtlAlways && want.c_lflag == 0;
  if (supported) return 0;
  SetErrno(kEINVAL);
  return 1;
}

int32_t serial_flow(uint32_t context, uint32_t, int32_t function, int32_t queue) {
  serial_file* f = file_of(context);
  switch (function) {
    case 1:
    case 3:
      return 0;
    case kSerialFlowFlush:
      if (queue == kSerialQueueInput || queue == kSerialQueueBoth) {
        discard_input(f);
        return 0;
      }
      return queue == kSerialQueueOutput ? 0 : 1;
    default:
      SetErrno(kEINVAL);
      return 1;
  }
}

int32_t serial_ioctl() { return -kENOTSUP; }

// Deletes what open made; the device is closed by the caller.
void free_file(serial_file* f, bool locks) {
  if (locks) {
    DeleteTaskMutex(&f->event_lock);
    DeleteTaskMutex(&f->read_lock);
    DeleteTaskMutex(&f->write_lock);
  }
  if (f->wait_semaphore) CloseObject(f->wait_semaphore);
  free(f->operations);
  free(f);
}

int32_t serial_close(uint32_t context, uint32_t) {
  serial_file* f = file_of(context);
  lock(&f->event_lock);
  if (f->references == 0) {
    unlock(&f->event_lock);
    SetErrno(kEBADF);
    return 1;
  }
  uint32_t left = --f->references;
  unlock(&f->event_lock);
  if (left != 0) return 0;
  WriteIODeviceRegister(f->device, kRegReset, 1);
  Object device = f->device;
  free_file(f, true);
  CloseObject(device);
  return 0;
}

int32_t serial_dup(uint32_t context, uint32_t handle, uint32_t* copy) {
  serial_file* f = file_of(context);
  lock(&f->event_lock);
  f->references++;
  unlock(&f->event_lock);
  *copy = handle;
  return 0;
}

// Reads events until the register write of number arrives, waiting on the interrupt between.
void wait_register_event(Object device, uint32_t number) {
  for (;;) {
    serial_event e = {};
    while (ReadIODeviceStatus(device, kStatusEvents, uint32_t(uintptr_t(&e)), sizeof e) ==
               Success &&
           e.type != kEventEnd) {
      if (e.type == kEventRegisterWrite && e.id == number) return;
    }
    CheckSuccess(Error(SynchronousReceive(device, nullptr)));
  }
}

// Puts the device into block transmission with completion events and character reception.
Error claim_device(Object device) {
  uint32_t count = 0;
  ClearIODeviceInterruptCount(device, &count);
  Error e = WriteIODeviceRegister(device, kRegTransmitNotify, 1);
  if (e != Success && e != TooManyOutstandingRequests) return e;
  wait_register_event(device, kRegTransmitNotify);
  ClearIODeviceInterruptCount(device, &count);
  for (;;) {
    e = WriteIODeviceRegister(device, kRegReceiveMode, 0);
    if (e != TooManyOutstandingRequests) return e;
    CheckSuccess(Error(SynchronousReceive(device, nullptr)));
    ClearIODeviceInterruptCount(device, &count);
  }
}

int32_t open_failed(int32_t d, int32_t e) {
  FreeDescriptor(d);
  SetErrno(e);
  return -1;
}

}  // namespace

int32_t serial_open(const char* name) {
  int32_t d = AllocateDescriptor();
  if (d < 0) {
    SetErrno(kENFILE);
    return -1;
  }
  SetDescriptorHandle(d, 0);
  Object device = 0;
  // The serial lines are given to the supervisor by its access rows.
  Error e = ProcureResource(&device, name, nullptr);
  if (e != Success) return open_failed(d, e == ResourceNotAvailable ? kENOENT : kEIO);
  FileOps* ops = static_cast<FileOps*>(malloc(sizeof(FileOps)));
  serial_file* f = static_cast<serial_file*>(calloc(1, sizeof(serial_file)));
  if (!ops || !f) {
    free(ops);
    free(f);
    CloseObject(device);
    return open_failed(d, kENOMEM);
  }
  InitializeFileOps(ops);
  ops->Word[0] = uintptr_t(f);
  ops->Set(kFileRead, &serial_read);
  ops->Set(kFileWrite, &serial_write);
  ops->Set(kFileClose, &serial_close);
  ops->Set(kSerialIoctlSlot, &serial_ioctl);
  ops->Set(kFileDuplicate, &serial_dup);
  ops->Set(kFileGetTerminal, &serial_tcgetattr);
  ops->Set(kFileSetTerminal, &serial_tcsetattr);
  ops->Set(kSerialFlowSlot, &serial_flow);
  f->device = device;
  f->references = 1;
  f->operations = ops;
  f->vmin = 1;
  f->carriage_return = '\r';
  bool locks = false;
  e = claim_device(device);
  if (e == Success) e = InitializeTaskMutex(&f->event_lock);
  if (e == Success) e = InitializeTaskMutex(&f->read_lock);
  if (e == Success) e = InitializeTaskMutex(&f->write_lock);
  if (e == Success) {
    locks = true;
    e = CreateCountingSemaphore(0, &f->wait_semaphore);
  }
  if (e != Success) {
    WriteIODeviceRegister(device, kRegReset, 0);
    free_file(f, locks);
    CloseObject(device);
    return open_failed(d, kEIO);
  }
  SetDescriptorEntry(d, ops, uint32_t(uintptr_t(f)));
  return d;
}

uint32_t serial_file_write_requests(int32_t d) {
  uint32_t handle = 0;
  FileOps* ops = nullptr;
  GetDescriptorEntry(d, &handle, &ops);
  if (handle == kFreeHandle || !ops || ops->Word[kFileRead] != uintptr_t(&serial_read)) return 0;
  return file_of(ops->Context())->write_counter;
}
