// The protocol core's port in the TCP/IP server's AddressSpace, over the OS library: its heap,
// the console for both output streams, the kernel's counting Semaphores, the library's TaskMutex
// and atomic word operations, the memory region's geometry, the maximum transfer unit, the
// library clock for the time of day (its entropy pool is tf_port_entropy.cpp).
//
// Every failure of a call the stack cannot do without goes through CheckSuccess, which reports
// it on the console and halts the calling task, as the stack's own fatal reports do.
#include <stddef.h>
#include <stdint.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/time/time_arithmetic.h"
#include "tcpip/core/tf_port.h"

// The library's cached form of the kernel's maximum transfer unit, where this image links it;
// without it the port asks the kernel itself.
uint32_t QueryMaximumTransferUnit() __attribute__((weak));

namespace {

// ---- output ----------------------------------------------------------------------------------

// The console call takes NUL-terminated text; the stack hands lengths, and a report may hold
// any byte, so it goes out in bounded pieces.
void WriteCounted(const char* text, uint32_t length) {
  char piece[129];
  while (length > 0) {
    uint32_t n = 0;
    while (n < sizeof piece - 1 && n < length && text[n] != 0) {
      piece[n] = text[n];
      n++;
    }
    piece[n] = 0;
    if (n > 0) WriteConsoleString(piece);
    // A NUL inside the text ends nothing: it is skipped, as a console would drop it.
    if (n < length && text[n] == 0) n++;
    text += n;
    length -= n;
  }
}

// ---- memory region geometry ------------------------------------------------------------------

uint32_t PageShift, CacheLineShift;
bool GeometryKnown;

// The geometry of the space's memory, read from one page region lent by the space and given
// straight back.
void ReadGeometry() {
  if (GeometryKnown) return;
  Object region = 0;
  CheckSuccess(AllocatePageRegion(OwnAddressSpace(), &region));
  CheckSuccess(GetMemoryRegionPageShift(region, &PageShift));
  CheckSuccess(GetMemoryRegionCacheLineShift(region, &CacheLineShift));
  CheckSuccess(ReturnMemoryRegionToAddressSpace(OwnAddressSpace(), region));
  GeometryKnown = true;
}

// ---- maximum transfer unit -------------------------------------------------------------------

constexpr uint32_t kDefaultTransferUnit = 1520;
uint32_t KernelTransferUnit;

}  // namespace

// ---- the port ----------------------------------------------------------------------------------

void* tfPortHeapAlloc(uint32_t size) { return malloc(size); }
void tfPortHeapFree(void* block) { free(block); }

// Both streams reach the console until the C library's descriptors exist here; the diagnostic
// lines carry their own "TCP/IP: " prefix.
void tfPortWrite(int32_t stream, const char* text, uint32_t length) {
  (void)stream;
  if (!text) return;
  WriteCounted(text, length);
}

void tfPortHaltTask(void) {
  for (;;) HaltTask(CurrentTask());
}

int32_t tfPortSemaphoreCreate(uint32_t* semaphore) {
  Object made = 0;
  if (!semaphore || CreateCountingSemaphore(0, &made) != Success) return -1;
  *semaphore = uint32_t(made);
  return 0;
}

int32_t tfPortSemaphoreWait(uint32_t semaphore) {
  return SynchronousReceive(Object(semaphore), nullptr) == Success ? 0 : -1;
}

int32_t tfPortSemaphoreRelease(uint32_t semaphore) {
  return ReleaseSemaphore(Object(semaphore)) == Success ? 0 : -1;
}

int32_t tfPortMutexCreate(uint32_t* mutex) {
  TaskMutex* made = nullptr;
  if (!mutex || CreateTaskMutex(&made) != Success) return -1;
  *mutex = uint32_t(uintptr_t(made));
  return 0;
}

// A lock that cannot be taken leaves the stack's lists unguarded: nothing can go on safely.
void tfPortMutexLock(uint32_t mutex) {
  CheckSuccess(LockTaskMutex(reinterpret_cast<TaskMutex*>(uintptr_t(mutex))));
}

void tfPortMutexUnlock(uint32_t mutex) {
  CheckSuccess(UnlockTaskMutex(reinterpret_cast<TaskMutex*>(uintptr_t(mutex))));
}

uint32_t tfPortPageShift(void) {
  ReadGeometry();
  return PageShift;
}

uint32_t tfPortCacheLineShift(void) {
  ReadGeometry();
  return CacheLineShift;
}

uint32_t tfPortQueryMaximumTransferUnit(void) {
  if (QueryMaximumTransferUnit) return QueryMaximumTransferUnit();
  if (KernelTransferUnit == 0) {
    uint32_t mtu = 0;
    if (GetKernelMaximumTransferUnit(OwnAddressSpace(), &mtu) != Success || mtu == 0)
      mtu = kDefaultTransferUnit;
    KernelTransferUnit = mtu;
  }
  return KernelTransferUnit;
}

int32_t tfPortCompareAndSwap(volatile uint32_t* word, uint32_t expected, uint32_t desired) {
  return CompareAndSwap(word, expected, desired) == 0 ? 1 : 0;
}

uint32_t tfPortAtomicModify(volatile uint32_t* word, int32_t delta) {
  uint32_t old = 0;
  AtomicModify(word, &old, 0, uint32_t(delta));
  return old + uint32_t(delta);
}

// The library clock counts from 1970 once someone has set it; a clock still at its first
// second has never been set, and the stack then falls back to its own clock.
int32_t tfPortTimeOfDay(uint32_t* seconds, uint32_t* fraction) {
  Time now = {0, 0};
  if (GetClockTime(LibraryClock, &now) != Success || now.Seconds <= 0) return -1;
  *seconds = uint32_t(now.Seconds);
  *fraction = now.Fraction;
  return 0;
}

uint32_t tfPortMicroseconds(void) {
  Time now = {0, 0};
  GetClockTime(LibraryClock, &now);
  return uint32_t(now.Seconds) * 1000000u + uint32_t((uint64_t(now.Fraction) * 1000000u) >> 32);
}

