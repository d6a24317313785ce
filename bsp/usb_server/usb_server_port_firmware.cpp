// The USB server's port in its image: the C library's heap and formatting, the console, the
// image's memory pool, and the kernel's link call.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "bsp/usb_server/usb_server_port.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/tasks/tasks.h"

void* UsbAllocateZeroed(uint32_t size) { return calloc(1, size ? size : 1); }

void UsbFree(void* memory) { free(memory); }

void UsbPrint(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  WriteConsoleString(line);
}

void UsbAssertFailed(const char* file, int line, const char* expression) {
  UsbPrint("%s:%d: assertion failed: %s\n", file, line, expression);
  ExitCurrentTask(1);
}

namespace {

// Below this address an AddressSpace of this board has no memory the kernel can map, yet the
// boot table hands every space a free segment there, and the library's pool starts with it.
constexpr uint32_t kFirstMappableAddress = 0x10000;

// Takes the pool's ranges below the first mappable address out of it for good, so that no
// bounce page, client region or heap page of this server is ever placed where it cannot be
// mapped.  The pool is sorted by address: its first ranges are the ones to take.
void SetAsideUnmappableRanges(MemoryPool* pool) {
  LockTaskMutex(&pool->Lock);
  for (;;) {
    MemoryPoolRange* low = pool->Next;
    if (low == reinterpret_cast<MemoryPoolRange*>(pool) || low->First >= kFirstMappableAddress)
      break;
    uint32_t last = low->Last < kFirstMappableAddress ? low->Last : kFirstMappableAddress - 1;
    Object set_aside = 0;
    if (AllocateMemoryRangeFromPool(pool, low->First, last, &set_aside) != Success) break;
  }
  UnlockTaskMutex(&pool->Lock);
}

}  // namespace

MemoryPool* UsbMemoryPool() {
  static bool set_aside;
  if (!set_aside && LibraryMemoryPool) {
    set_aside = true;
    SetAsideUnmappableRanges(LibraryMemoryPool);
  }
  return LibraryMemoryPool;
}

// Kernel call 4 makes a link: a second handle on an object of this AddressSpace.
Error UsbLinkObject(Object object, Object* link) {
  MessageBuffer b[kCallBlockEntries];
  StubEntry(&b[0], 0, 0x04u);
  StubEntry(&b[1], kBufferValue, uint32_t(uintptr_t(link)), 0u);
  StubEntry(&b[2], kBufferObjectByHandle, kOwnAddressSpace);
  StubEntry(&b[3], kBufferValue | kBufferLastInput, object);
  StubEntry(&b[4], kBufferObjectMoved, 0);
  StubEntry(&b[5], kBufferLast, 0);
  int32_t trap = StubTrap(kOwnAddressSpace, b);
  if (trap != 0) return Error(trap);
  Error error = Error(b[5].Address);
  if (error == Success && link) *link = Object(b[4].Address);
  return error;
}
