// The protocol core's port in the TCP/IP server's AddressSpace, over the OS library: its heap,
// the console for both output streams, the kernel's counting Semaphores, the library's TaskMutex
// and atomic word operations, the memory region's geometry, the maximum transfer unit, the
// library clock for the time of day, and an entropy pool fed from that clock.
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

// ---- entropy ---------------------------------------------------------------------------------
//
// The board has no random-number device.  What an AddressSpace can observe that nobody can
// predict is timing: how long its own kernel calls take against the library clock, which
// depends on everything else the machine is doing.  Those readings are stirred into a key with
// the ChaCha20 block function, and the bytes handed out are that cipher's output; the key is
// replaced after every request, so earlier output cannot be rebuilt from a later state.

uint32_t Rotate(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void QuarterRound(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] = Rotate(s[d] ^ s[a], 16);
  s[c] += s[d]; s[b] = Rotate(s[b] ^ s[c], 12);
  s[a] += s[b]; s[d] = Rotate(s[d] ^ s[a], 8);
  s[c] += s[d]; s[b] = Rotate(s[b] ^ s[c], 7);
}

void ChaChaBlock(const uint32_t key[8], uint32_t counter, uint32_t nonce, uint32_t out[16]) {
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                     key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
                     counter, nonce, 0, 0};
  for (int i = 0; i < 16; i++) out[i] = in[i];
  for (int round = 0; round < 10; round++) {
    QuarterRound(out, 0, 4, 8, 12);
    QuarterRound(out, 1, 5, 9, 13);
    QuarterRound(out, 2, 6, 10, 14);
    QuarterRound(out, 3, 7, 11, 15);
    QuarterRound(out, 0, 5, 10, 15);
    QuarterRound(out, 1, 6, 11, 12);
    QuarterRound(out, 2, 7, 8, 13);
    QuarterRound(out, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; i++) out[i] += in[i];
}

struct EntropyPool {
  uint32_t Key[8];
  uint32_t Words;     // words absorbed since the key was last stirred
  uint32_t Stirs;     // the nonce of each stir, so that no two stirs are alike
  bool Seeded;
};
EntropyPool Pool;

void Stir() {
  uint32_t block[16];
  ChaChaBlock(Pool.Key, 0xFFFFFFFFu, ++Pool.Stirs, block);
  for (int i = 0; i < 8; i++) Pool.Key[i] = block[i];
  for (auto& w : block) w = 0;
  Pool.Words = 0;
}

void Absorb(uint32_t word) {
  Pool.Key[Pool.Words % 8] ^= word;
  if (++Pool.Words == 8) Stir();
}

// One reading of the library clock, both words.
void AbsorbClock() {
  Time now = {0, 0};
  Error e = GetClockTime(LibraryClock, &now);
  Absorb(uint32_t(now.Seconds));
  Absorb(now.Fraction ^ uint32_t(e));
}

// Readings of the clock, then the number of calls it takes the clock to move on, a few times
// over: a fine clock differs at every reading, a coarse one differs in how many calls fit into
// one of its ticks.  Bounded in calls, never in time.
void Gather() {
  constexpr uint32_t kReadings = 32, kEdges = 6, kMostCallsPerEdge = 4096;
  for (uint32_t i = 0; i < kReadings; i++) AbsorbClock();
  for (uint32_t edge = 0; edge < kEdges; edge++) {
    Time first = {0, 0}, now = {0, 0};
    GetClockTime(LibraryClock, &first);
    uint32_t calls = 0;
    do {
      GetClockTime(LibraryClock, &now);
      calls++;
    } while (calls < kMostCallsPerEdge && now.Seconds == first.Seconds &&
             now.Fraction == first.Fraction);
    Absorb(calls);
    Absorb(now.Fraction);
  }
  // Where this task's stack and block lie differs between images and start-ups.
  uint32_t here = 0;
  Absorb(uint32_t(uintptr_t(&here)));
  Absorb(uint32_t(CurrentTask()));
  Stir();
}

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

int32_t tfPortEntropy(void* buffer, uint32_t length) {
  if (!buffer && length) return -1;
  if (!Pool.Seeded) {
    Gather();
    Pool.Seeded = true;
  }
  // A fresh reading for every request, so that two requests never start from one state.
  AbsorbClock();
  Stir();
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t block[16];
  for (uint32_t counter = 0; length > 0; counter++) {
    ChaChaBlock(Pool.Key, counter, Pool.Stirs, block);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    uint32_t n = length < sizeof block ? length : uint32_t(sizeof block);
    for (uint32_t i = 0; i < n; i++) out[i] = bytes[i];
    out += n;
    length -= n;
  }
  for (auto& w : block) w = 0;
  // The key that made these bytes is gone once the call returns.
  Stir();
  return 0;
}
