// "KLFSDev0" driven by a kernel task through the IODevice operations, on a board whose flash
// holds a block store: the registers before and after the open with its media event, every
// refusal in its order, the event ring read as status 2, a busy device, a discard, a reset that
// stops a write before its copy, a ring of four unread events refusing the next request, and a
// request accepted before a format took the store away.
// The task runs above the IO task, so nothing is served between two of its calls; it lets the
// IO task run only while it sleeps waiting for an interrupt of the device.
#include <string.h>

#include "kernel/devices/iodevice.h"
#include "kernel/memory/address_space.h"
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "storage/klfs2_device/klfs_device.h"

namespace {

KlfsDevice* device;
KernelObject* object;
uint32_t media_before;
uint32_t failures;
alignas(4096) uint8_t page[4096];
uint8_t* block_a;  // three 512-byte buffers and a 1024-byte one, each inside the page
uint8_t* block_b;
uint8_t* block_c;
uint8_t* big;

void Check(bool ok, const char* what) {
  if (!ok) {
    failures++;
    KernelPrintf("KLFSDev0 check failed: %s\n", what);
  }
}

Error ListRequest(bool read, uint32_t type, uint32_t block, MessageBuffer* list) {
  uint32_t at = uint32_t(uintptr_t(list));
  return read ? ReadIODevice(object, KernelSpace, type, block, at)
              : WriteIODevice(object, KernelSpace, type, block, at);
}

Error Transfer(bool read, uint32_t type, uint32_t block, uint8_t* buffer, uint32_t length) {
  MessageBuffer list[1] = {{kBufferData | kBufferLast, uint32_t(uintptr_t(buffer)), length, 0}};
  return ListRequest(read, type, block, list);
}

uint32_t Interrupts() {
  uint32_t n = 0;
  GetIODeviceInterruptCount(object, &n);
  return n;
}

// Sleeps until the device has signalled more than seen times; bounded by a number of naps,
// each a tick of the board's own clock.
bool WaitForInterrupts(uint32_t seen) {
  const Time nap = {0, 1u << 24};
  for (uint32_t naps = 0; naps < 20000; naps++) {
    if (Interrupts() > seen) return true;
    Sleep(&nap);
  }
  return false;
}

KlfsEvent NextEvent() {
  KlfsEvent e = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
  ReadIODeviceStatus(object, KernelSpace, 2, uint32_t(uintptr_t(&e)), sizeof e, nullptr);
  return e;
}

bool EventIs(const KlfsEvent& e, uint32_t event, uint32_t status, uint32_t length,
             uint32_t block) {
  return e.Event == event && e.Status == status && e.Length == length && e.Block == block;
}

// A request that completes, with its event.
KlfsEvent Served(bool read, uint32_t block, uint8_t* buffer) {
  uint32_t seen = Interrupts();
  Error e = Transfer(read, 0, block, buffer, 512);
  Check(e == Success, "a plain request is accepted");
  Check(WaitForInterrupts(seen), "the request's interrupt came");
  return NextEvent();
}

uint32_t Register(uint32_t number, Error* error) {
  uint32_t value = 0xDEADBEEF;
  *error = ReadIODeviceRegister(object, number, &value);
  return value;
}

void Table(uint32_t) {
  Check(media_before == 0, "register 0x53 reads 0 before the IO task opened the store");
  // The media event the read armed, posted once the open was over.
  Check(WaitForInterrupts(0), "the media event was signalled");
  Check(EventIs(NextEvent(), 3, 0, 0, 0x53), "the media event is {3, 0, 0, 0x53}");
  Error e;
  Check(Register(0x53, &e) == 1 && e == Success, "register 0x53 reads 1 after the open");
  if (!device->Image) {
    // An erased flash: the open ended without a store, and the device refuses all but 0x53.
    Check(Register(10, &e) == 0xDEADBEEF && e == Failure, "register 10 without a store");
    Check(Register(9, &e) == 0xDEADBEEF && e == Failure, "register 9 without a store");
    Check(Transfer(true, 0, 0, block_a, 512) == Failure, "a read without a store");
    Check(Transfer(false, 0, 0, block_a, 512) == Failure, "a write without a store");
    Check(NextEvent().Event == 0, "nothing posted but the media event");
    KernelPrintf("KLFSDev0 table without a store: %s\n", failures ? "FAIL" : "PASS");
    ExitCurrentTask(0);
  }
  uint32_t blocks = Register(10, &e);
  Check(e == Success && blocks > 256, "register 10 is the number of data blocks");
  struct Row {
    uint32_t number;
    uint32_t value;
    Error error;
  } rows[] = {{9, 512, Success},          {15, blocks / 256, Success}, {16, 1, Success},
              {17, 256, Success},         {21, 1, Success},            {11, 0, IllegalRegisterNumber},
              {0x54, 0, IllegalRegisterNumber}};
  for (const Row& r : rows) {
    uint32_t v = Register(r.number, &e);
    Check(e == r.error && (e != Success || v == r.value), "a register row");
  }
  Check(WriteIODeviceRegister(object, 9, 1) == IllegalRegisterNumber,
        "no register but the discard is written");
  Check(WriteIODeviceRegister(object, 0x5D, blocks) == IllegalBlockNumber,
        "a discard of block = the block count");

  // Refusals, each alone so that its place in the order shows.
  MessageBuffer two[2] = {{kBufferData, uint32_t(uintptr_t(block_a)), 256, 0},
                          {kBufferData | kBufferLast, uint32_t(uintptr_t(block_a + 256)), 256, 0}};
  Check(ListRequest(true, 0, 0, two) == TooManyBuffers, "a two-buffer list");
  Check(Transfer(true, 0, 0, big, 1024) == IllegalLength, "a 1024-byte buffer");
  Check(Transfer(true, 1, 0, block_a, 512) == IllegalBlockType, "block type 1");
  Check(Transfer(true, 0, blocks, block_a, 512) == IllegalBlockNumber, "block = the block count");
  Check(Transfer(false, 1, blocks, big, 1024) == IllegalLength, "the length before type and number");
  Check(Transfer(true, 1, blocks, block_a, 512) == IllegalBlockType, "the type before the number");

  // Status 2 with nothing posted, other numbers and lengths.
  uint32_t words[8];
  memset(words, 0xAB, sizeof words);
  Check(ReadIODeviceStatus(object, KernelSpace, 2, uint32_t(uintptr_t(words)), 16, nullptr) ==
            Success && words[0] == 0,
        "status 2 with nothing posted is a zero word");
  Check(ReadIODeviceStatus(object, KernelSpace, 3, uint32_t(uintptr_t(words)), 16, nullptr) ==
            IllegalStatusNumber, "status 3");
  Check(ReadIODeviceStatus(object, KernelSpace, 2, uint32_t(uintptr_t(words)), 33, nullptr) ==
            IllegalLength, "a status length of 33");

  // A write, read back; a second request while the first is served.
  uint32_t target = blocks - 1;
  for (uint32_t i = 0; i < 512; i++) block_a[i] = uint8_t(i * 7 + 1);
  uint32_t seen = Interrupts();
  Check(Transfer(false, 0, target, block_a, 512) == Success, "the write is accepted");
  Check(Transfer(true, 0, 0, block_c, 512) == TooManyOutstandingRequests, "a second request");
  Check(Transfer(true, 1, blocks, big, 1024) == TooManyOutstandingRequests,
        "busy comes before every other check");
  Check(WaitForInterrupts(seen), "the write's interrupt came");
  Check(EventIs(NextEvent(), 2, 0, 512, target), "the write's event");
  memset(block_c, 0, 512);
  Check(EventIs(Served(true, target, block_c), 1, 0, 512, target), "the read's event");
  Check(memcmp(block_a, block_c, 512) == 0, "the block reads back as written");

  // A discard: answered like a transfer; the block reads as before until the store records
  // it, and a discard of a block never written is answered the same.
  seen = Interrupts();
  Check(WriteIODeviceRegister(object, 0x5D, target) == Success, "the discard is accepted");
  Check(WriteIODeviceRegister(object, 0x5D, 0) == TooManyOutstandingRequests,
        "a discard while one is served");
  Check(WaitForInterrupts(seen), "the discard's interrupt came");
  Check(EventIs(NextEvent(), 4, 0, 512, target), "the discard's event");
  memset(block_c, 0, 512);
  Check(EventIs(Served(true, target, block_c), 1, 0, 512, target), "the read after the discard");
  Check(memcmp(block_a, block_c, 512) == 0, "a discarded block reads as before");
  seen = Interrupts();
  Check(WriteIODeviceRegister(object, 0x5D, target - 1) == Success, "a discard of a free block");
  Check(WaitForInterrupts(seen), "its interrupt came");
  Check(EventIs(NextEvent(), 4, 0, 512, target - 1), "its event");
  Check(EventIs(Served(false, target, block_a), 2, 0, 512, target), "written again");

  // A reset before the write's copy began: the write is abandoned and the block unchanged.
  memset(block_b, 0x5A, 512);
  seen = Interrupts();
  Check(Transfer(false, 0, target, block_b, 512) == Success, "the write to be reset");
  // What the kernel calls when the caller's memory is to be unmapped.
  Check(device->Record.Reset(&device->Record) == Success, "the reset");
  Check(WaitForInterrupts(seen), "the abandoned write's interrupt came");
  Check(EventIs(NextEvent(), 14, 2, 512, target), "the abandoned write is event 14, status 2");
  memset(block_c, 0, 512);
  Check(EventIs(Served(true, target, block_c), 1, 0, 512, target), "the read after the reset");
  Check(memcmp(block_a, block_c, 512) == 0, "the reset write left the block as it was");

  // Four events unread: the next request is refused until one is read.
  for (uint32_t i = 0; i < 4; i++) {
    seen = Interrupts();
    Check(Transfer(true, 0, i, block_c, 512) == Success, "a read whose event stays unread");
    Check(WaitForInterrupts(seen), "its interrupt came");
  }
  Check(Transfer(true, 0, 0, block_c, 512) == TooManyOutstandingRequests,
        "a fifth request with four events unread");
  for (uint32_t i = 0; i < 4; i++)
    Check(EventIs(NextEvent(), 1, 0, 512, i), "the four events, oldest first, none overwritten");
  Check(EventIs(Served(true, 0, block_c), 1, 0, 512, 0), "requests go on once they are read");

  // A request accepted while the device had its store, served once a format request has taken
  // the store away (what a query or a format leaves behind): its client still hears of it.
  seen = Interrupts();
  Check(Transfer(false, 0, target, block_b, 512) == Success, "the write before the format");
  KlfsImage* store = device->Image;
  device->Image = nullptr;
  Check(WaitForInterrupts(seen), "the write's interrupt came without a store");
  Check(EventIs(NextEvent(), 14, 1, 512, target), "a write without a store is event 14, status 1");
  Check(WriteIODeviceRegister(object, 0x5D, target) == Failure, "a discard without a store");
  device->Image = store;
  memset(block_c, 0, 512);
  Check(EventIs(Served(true, target, block_c), 1, 0, 512, target), "the read once it is back");
  Check(memcmp(block_a, block_c, 512) == 0, "the write without a store changed nothing");

  KernelPrintf("KLFSDev0 table: %s\n", failures ? "FAIL" : "PASS");
  ExitCurrentTask(0);
}

int Start() {
  device = &KlfsDevices[0];
  if (!device->Record.Open) {
    KernelPrintf("KLFSDev0 table: FAIL (no device)\n");
    return 1;
  }
  uint32_t value = 0xDEADBEEF;
  object = device->Record.BoundObject;
  if (!object) {
    Object handle = 0;
    if (CreateIODeviceObject(KernelSpace, &device->Record, &handle) != Success) {
      KernelPrintf("KLFSDev0 table: FAIL (no device object)\n");
      return 1;
    }
    object = reinterpret_cast<KernelObject*>(uintptr_t(handle));
  }
  // Read from the task Initial, which runs above the IO task: the open has not begun.
  ReadIODeviceRegister(object, 0x53, &value);
  media_before = value;
  block_a = page;
  block_b = block_a + 512;
  block_c = block_a + 1024;
  big = block_a + 2048;
  Object task = 0;
  if (CreateTaskWithHeapStack(150, uint32_t(uintptr_t(&Table)), 8192, "KlfsTable", &task) !=
          Success ||
      SetTaskArgument(task, 0) != Success || RunTask(task) != Success) {
    KernelPrintf("KLFSDev0 table: FAIL (no task)\n");
    return 1;
  }
  return 0;
}

BootModule table = {Start, nullptr, "KLFSDev0 Table", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(86, table);
