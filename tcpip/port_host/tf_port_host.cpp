// Host form of the core's port: the host heap with injected failures, 16 KB pages and 32-byte
// lines as on the board, host semaphores, captured output streams, and a halt that ends the
// process (a halted task cannot be resumed, so a host program has nothing left to do).
#include "tcpip/core/tf_port.h"
#include "tcpip/port_host/tf_port_host.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace {
// A counting semaphore made from a mutex and a condition variable. The count is read and changed
// only with this mutex held, and a waiter sleeps on wake until the count is above zero.
struct HostSemaphore {
  std::mutex mutex;
  std::condition_variable wake;
  uint32_t count = 0;
};

std::mutex g_port_mutex;
// Handles are positions in these deques plus one. A deque keeps references to its elements valid
// when more are added at the end, so a task can block inside one semaphore while another is being
// created.
std::deque<HostSemaphore> g_semaphores;
std::deque<std::recursive_mutex> g_mutexes;
// Successful allocations still allowed: -1 sets no limit, 0 makes every request fail, and a
// positive value counts down in tfPortHeapAlloc.
int64_t g_heap_budget = -1;
uint64_t g_heap_in_use = 0;
uint32_t g_mtu = 2048;
std::string g_streams[2];
bool g_echo = false;
bool g_tod_fixed = false;
bool g_us_fixed = false;
uint32_t g_us_value = 0;
bool g_tod_known = true;
uint32_t g_tod_seconds = 0;

// Sits just before the caller's bytes and remembers their size, so that tfPortHeapFree can lower
// g_heap_in_use without being told the length.
struct HeapHeader {
  uint32_t size;
  uint32_t pad[3];  // keeps the caller's bytes 16-byte aligned
};
}  // namespace

void tfHostPortFailHeapAfter(int64_t count) { g_heap_budget = count; }
uint64_t tfHostPortHeapInUse() { return g_heap_in_use; }
void tfHostPortSetMtu(uint32_t mtu) { g_mtu = mtu; }
std::string tfHostPortStream(int32_t stream) {
  return stream == TF_PORT_STREAM_CONSOLE ? g_streams[1] : g_streams[0];
}
void tfHostPortClearStreams() { g_streams[0].clear(); g_streams[1].clear(); }
void tfHostPortEchoStreams(bool echo) { g_echo = echo; }
// Once called, the host clock is out of use for good, since nothing sets g_tod_fixed back to
// false.
void tfHostPortSetTimeOfDay(bool known, uint32_t seconds) {
  g_tod_fixed = true;
  g_tod_known = known;
  g_tod_seconds = seconds;
}

void* tfPortHeapAlloc(uint32_t size) {
  if (g_heap_budget == 0) return nullptr;
  auto* h = static_cast<HeapHeader*>(std::malloc(sizeof(HeapHeader) + size));
  if (!h) return nullptr;
  // Only an allocation that succeeded uses up the budget. With a budget of 2, two requests succeed
  // and the third finds 0 and returns null.
  if (g_heap_budget > 0) --g_heap_budget;
  h->size = size;
  g_heap_in_use += size;
  return h + 1;
}

void tfPortHeapFree(void* block) {
  if (!block) return;
  // Steps back over the header, so block must be a pointer that tfPortHeapAlloc returned.
  auto* h = static_cast<HeapHeader*>(block) - 1;
  g_heap_in_use -= h->size;
  std::free(h);
}

void tfPortWrite(int32_t stream, const char* text, uint32_t length) {
  g_streams[stream == TF_PORT_STREAM_CONSOLE ? 1 : 0].append(text, length);
  if (g_echo) {
    std::fwrite(text, 1, length, stderr);
    std::fflush(stderr);
  }
}

void tfPortHaltTask(void) {
  // What a halted task printed is all a host program can still show.
  std::fwrite(g_streams[1].data(), 1, g_streams[1].size(), stderr);
  // _exit does not flush the C streams, so the text has to be pushed out here.
  std::fflush(stderr);
  _exit(70);
}

int32_t tfPortSemaphoreCreate(uint32_t* semaphore) {
  std::lock_guard<std::mutex> guard(g_port_mutex);
  // The handle is the size after the addition: the first semaphore gets 1, and 0 never names one.
  g_semaphores.emplace_back();
  *semaphore = static_cast<uint32_t>(g_semaphores.size());
  return 0;
}

static HostSemaphore* find_semaphore(uint32_t handle) {
  std::lock_guard<std::mutex> guard(g_port_mutex);
  if (handle == 0 || handle > g_semaphores.size()) return nullptr;
  return &g_semaphores[handle - 1];
}

int32_t tfPortSemaphoreWait(uint32_t semaphore) {
  HostSemaphore* s = find_semaphore(semaphore);
  if (!s) return -1;
  std::unique_lock<std::mutex> lock(s->mutex);
  // The predicate is tested again after each wake-up, so a spurious one, or a count already taken
  // by another waiter, puts the task back to sleep.
  s->wake.wait(lock, [s] { return s->count > 0; });
  --s->count;
  return 0;
}

int32_t tfPortSemaphoreRelease(uint32_t semaphore) {
  HostSemaphore* s = find_semaphore(semaphore);
  if (!s) return -1;
  std::lock_guard<std::mutex> lock(s->mutex);
  ++s->count;
  s->wake.notify_one();
  return 0;
}

int32_t tfPortMutexCreate(uint32_t* mutex) {
  std::lock_guard<std::mutex> guard(g_port_mutex);
  g_mutexes.emplace_back();
  *mutex = static_cast<uint32_t>(g_mutexes.size());
  return 0;
}

void tfPortMutexLock(uint32_t mutex) { g_mutexes.at(mutex - 1).lock(); }
void tfPortMutexUnlock(uint32_t mutex) { g_mutexes.at(mutex - 1).unlock(); }

uint32_t tfPortPageShift(void) { return 14; }
uint32_t tfPortCacheLineShift(void) { return 5; }
uint32_t tfPortQueryMaximumTransferUnit(void) { return g_mtu; }

int32_t tfPortCompareAndSwap(volatile uint32_t* word, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST) ? 1 : 0;
}

uint32_t tfPortAtomicModify(volatile uint32_t* word, int32_t delta) {
  // Gives the value after the change. A negative delta works through unsigned wrap-around: -1
  // becomes 0xFFFFFFFF, and 5 turns into 4.
  return __atomic_add_fetch(word, static_cast<uint32_t>(delta), __ATOMIC_SEQ_CST);
}

int32_t tfPortTimeOfDay(uint32_t* seconds, uint32_t* fraction) {
  if (g_tod_fixed) {
    if (!g_tod_known) return -1;
    *seconds = g_tod_seconds;
    *fraction = 0;
    return 0;
  }
  // The fraction counts units of 1/2^32 second: 500000000 ns shifted left by 32 and divided by
  // 1000000000 gives 0x80000000, one half.
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  *seconds = static_cast<uint32_t>(ts.tv_sec);
  *fraction = static_cast<uint32_t>((static_cast<uint64_t>(ts.tv_nsec) << 32) / 1000000000u);
  return 0;
}

void tfHostPortSetMicroseconds(bool fixed, uint32_t microseconds) {
  g_us_fixed = fixed;
  g_us_value = microseconds;
}

uint32_t tfPortMicroseconds(void) {
  if (g_us_fixed) return g_us_value;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The count is cut to 32 bits and wraps about every 71.6 minutes, so only unsigned differences
  // between two readings mean anything.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000u);
}

int32_t tfPortEntropy(void* buffer, uint32_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped. An
    // error ends the request with the buffer possibly part filled.
    ssize_t n = getrandom(p, length, 0);
    if (n <= 0) return -1;
    p += n;
    length -= static_cast<uint32_t>(n);
  }
  return 0;
}
