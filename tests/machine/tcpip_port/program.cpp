// The stack program of the scenario: the protocol core, linked with its firmware port and the
// OS library, in an AddressSpace of its own.  It checks the port's calls against the kernel,
// starts the stack, finds its loopback interface, sends a UDP datagram to itself and back, and
// has the stack answer its own ICMP echo.  Its checks go to the results page for the kernel
// side to read; the stack's own reports reach the console.
#include <stdint.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/memory/heap.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/tasks/tasks.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/core/tf_port.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tests/machine/tcpip_port/program_layout.h"

namespace {

ProgramResults& R = *reinterpret_cast<ProgramResults*>(uintptr_t(kResultsVa));

void Report(ProgramCheck check, bool ok, uint32_t value = 0) {
  R.Checks[check] = ok ? 1 : 2;
  R.Values[check] = value;
}

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int32_t kInet = 2, kDatagram = 2, kRaw = 3, kIcmp = 1;
constexpr int32_t kNonBlocking = 1;  // the stack's FIONBIO request
constexpr int32_t kWouldBlock = 235;

// A second task of the space, more urgent than the first: it waits on a semaphore that only
// the first task releases, then on the mutex that the first task holds.
struct Waiter {
  uint32_t semaphore, mutex;
  volatile uint32_t released, unlocked;  // set by the first task just before it lets go
  volatile int32_t wait_result;
  volatile uint32_t woke_after_release, locked_after_unlock, finished;
};
Waiter waiter;

void WaiterEntry() {
  waiter.wait_result = tfPortSemaphoreWait(waiter.semaphore);
  waiter.woke_after_release = waiter.released;
  tfPortMutexLock(waiter.mutex);
  waiter.locked_after_unlock = waiter.unlocked;
  tfPortMutexUnlock(waiter.mutex);
  waiter.finished = 1;
  tfPortHaltTask();
}

void TwoTasks() {
  bool made = tfPortSemaphoreCreate(&waiter.semaphore) == 0 && tfPortMutexCreate(&waiter.mutex) == 0;
  Object task = 0;
  if (!made || CreateTaskWithHeapStack(150, uint32_t(uintptr_t(&WaiterEntry)), 8192, "Waiter",
                                       &task) != Success) {
    Report(kSemaphoreWakesWaiter, false, 1);
    return;
  }
  waiter.wait_result = -2;
  tfPortMutexLock(waiter.mutex);
  RunTask(task);  // runs at once, up to its wait
  bool waiting = waiter.wait_result == -2;
  waiter.released = 1;
  tfPortSemaphoreRelease(waiter.semaphore);  // it runs again, up to the mutex
  Report(kSemaphoreWakesWaiter, waiting && waiter.wait_result == 0 && waiter.woke_after_release,
         uint32_t(waiter.wait_result));
  bool blocked = waiter.finished == 0;
  waiter.unlocked = 1;
  tfPortMutexUnlock(waiter.mutex);  // handed to it in the kernel
  Report(kMutexHandedOver, blocked && waiter.locked_after_unlock && waiter.finished,
         waiter.finished);
}

void PortCalls() {
  Report(kPageGeometry, tfPortPageShift() == 14 && tfPortCacheLineShift() == 5,
         tfPortPageShift() << 8 | tfPortCacheLineShift());
  // Nothing in this image raised the kernel's figure (1520); the library's cached form, where
  // it is linked, answers in its place.
  Report(kTransferUnitAnswered, tfPortQueryMaximumTransferUnit() == kTransferUnit,
         tfPortQueryMaximumTransferUnit());

  uint32_t s = 0;
  bool counts = tfPortSemaphoreCreate(&s) == 0 && s != 0 && tfPortSemaphoreRelease(s) == 0 &&
                tfPortSemaphoreRelease(s) == 0 && tfPortSemaphoreWait(s) == 0 &&
                tfPortSemaphoreWait(s) == 0;
  Report(kSemaphoreCounts, counts, s);
  Report(kSemaphoreBadHandle, tfPortSemaphoreRelease(0x3F) == -1 && tfPortSemaphoreWait(0x3F) == -1);

  uint32_t m = 0;
  bool made = tfPortMutexCreate(&m) == 0 && m != 0;
  if (made) {
    tfPortMutexLock(m);
    tfPortMutexLock(m);
    tfPortMutexUnlock(m);
    tfPortMutexUnlock(m);
  }
  Report(kMutexNests, made, m);
  TwoTasks();

  volatile uint32_t word = 7;
  bool atomics = tfPortCompareAndSwap(&word, 7, 9) == 1 && word == 9 &&
                 tfPortCompareAndSwap(&word, 7, 11) == 0 && word == 9 &&
                 tfPortAtomicModify(&word, 1) == 10 && tfPortAtomicModify(&word, -3) == 7 &&
                 word == 7;
  Report(kAtomicWords, atomics, word);

  tfPortWrite(TF_PORT_STREAM_CONSOLE, kConsoleLine, sizeof kConsoleLine - 1);
  tfPortWrite(TF_PORT_STREAM_DIAGNOSTIC, kDiagnosticLine, sizeof kDiagnosticLine - 1);

  uint32_t seconds = 0, fraction = 0;
  int32_t tod = tfPortTimeOfDay(&seconds, &fraction);
  Report(kTimeOfDay, tod == 0 && seconds >= uint32_t(kClockSeconds) &&
                         seconds < uint32_t(kClockSeconds) + 600,
         seconds);

  uint8_t a[32] = {}, b[32] = {};
  bool drawn = tfPortEntropy(a, sizeof a) == 0 && tfPortEntropy(b, sizeof b) == 0;
  uint32_t zero = 0;
  for (uint8_t x : a) zero += x == 0;
  Report(kEntropyDiffers, drawn && memcmp(a, b, sizeof a) != 0 && zero < 8, zero);
}

int32_t BoundSocket(int32_t type, int32_t protocol, uint16_t port) {
  int32_t d = tfSocket(kInet, type, protocol);
  if (d < 0) return d;
  uint32_t on = 1;
  tfIoctl(d, kNonBlocking, &on);
  if (type == kDatagram) {
    uint8_t address[16];
    tfSocketAddressPut(address, port, kLoopback);
    if (tfBind(d, address, 16) != 0) return -1;
  }
  return d;
}

void Udp() {
  int32_t server = BoundSocket(kDatagram, 0, 5000), client = BoundSocket(kDatagram, 0, 5001);
  Report(kUdpSocketsBound, server >= 0 && client >= 0, uint32_t(server) << 16 | uint16_t(client));
  if (server < 0 || client < 0) return;

  static const char kRequest[] = "a datagram through lo0";
  uint8_t to[16];
  tfSocketAddressPut(to, 5000, kLoopback);
  int32_t sent = tfSendTo(client, kRequest, sizeof kRequest, 0, to, 16);
  Report(kUdpSent, sent == int32_t(sizeof kRequest), uint32_t(sent));

  char got[64] = {};
  uint8_t from[16] = {};
  int32_t from_length = 16;
  int32_t n = tfRecvFrom(server, got, sizeof got, 0, from, &from_length);
  uint8_t expected_from[16];
  tfSocketAddressPut(expected_from, 5001, kLoopback);
  Report(kUdpReceived, n == int32_t(sizeof kRequest) && memcmp(got, kRequest, sizeof kRequest) == 0 &&
                           memcmp(from, expected_from, 16) == 0,
         uint32_t(n));

  static const char kReply[] = "and back";
  tfSendTo(server, kReply, sizeof kReply, 0, from, 16);
  memset(got, 0, sizeof got);
  n = tfRecvFrom(client, got, sizeof got, 0, nullptr, nullptr);
  Report(kUdpReplyReceived, n == int32_t(sizeof kReply) && memcmp(got, kReply, sizeof kReply) == 0,
         uint32_t(n));

  n = tfRecvFrom(server, got, sizeof got, 0, nullptr, nullptr);
  Report(kUdpNothingMore, n == -1 && tfGetSocketError(server) == kWouldBlock, uint32_t(n));
  tfClose(server);
  tfClose(client);
}

uint16_t Sum(const uint8_t* p, uint32_t n) {
  uint32_t s = 0;
  for (uint32_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(~s);
}

void Echo() {
  int32_t raw = BoundSocket(kRaw, kIcmp, 0);
  if (raw < 0) {
    Report(kIcmpSent, false, uint32_t(raw));
    return;
  }
  uint8_t echo[24] = {8, 0, 0, 0, 0x51, 0x7E, 0, 1};
  for (uint32_t i = 8; i < sizeof echo; i++) echo[i] = uint8_t(i);
  uint16_t sum = Sum(echo, sizeof echo);
  echo[2] = uint8_t(sum >> 8);
  echo[3] = uint8_t(sum);
  uint8_t to[16];
  tfSocketAddressPut(to, 0, kLoopback);
  int32_t sent = tfSendTo(raw, echo, sizeof echo, 0, to, 16);
  Report(kIcmpSent, sent == int32_t(sizeof echo), uint32_t(sent));

  // The raw socket sees every ICMP message that arrives, the request as well as the reply; each
  // comes with its IP header.
  bool answered = false;
  uint32_t seen = 0;
  for (int i = 0; i < 4 && !answered; i++) {
    uint8_t got[128];
    int32_t n = tfRecvFrom(raw, got, sizeof got, 0, nullptr, nullptr);
    if (n < 0) break;
    seen++;
    uint32_t header = uint32_t(got[0] & 0x0F) * 4;
    if (uint32_t(n) != header + sizeof echo) continue;
    const uint8_t* icmp = got + header;
    answered = icmp[0] == 0 && icmp[4] == 0x51 && icmp[5] == 0x7E &&
               memcmp(icmp + 8, echo + 8, sizeof echo - 8) == 0 && Sum(icmp, sizeof echo) == 0;
  }
  Report(kIcmpReply, answered, seen);
  tfClose(raw);
}

void Stack() {
  int32_t first = tfStackStart();
  Report(kStackStarts, first == 0, uint32_t(first));
  int32_t second = tfStackStart();
  Report(kStackStartsOnce, second == 0, uint32_t(second));
  if (first != 0) return;
  // The allocator was carved with the port's page, line and transfer unit: the frame class is
  // the unit + 108 rounded to the line, with its 80 blocks.
  uint32_t frame = (kTransferUnit + 108 + 31) & ~31u, carved = 0;
  for (const StaticBufferClass& c : tfStaticState.classes)
    if (c.blockSize == frame) carved = c.carvedCount;
  Report(kStaticClasses, tfStaticState.pageSize == 0x4000 && tfStaticState.lineSize == 32 && carved >= 80,
         carved);

  NetInterface* lo = tfNetIfFindByName("lo0");
  uint32_t address = 0;
  Report(kLoopbackUp, lo && tfNetIfFindByIndex(1) == lo && tfNetIfGetAddress(lo, &address, 0) == 0 &&
                          address == kLoopback,
         address);
  if (!lo) return;
  Udp();
  Echo();
}

}  // namespace

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  SetHeapRange(kHeapVa, kHeapVa + kHeapPages * 0x4000);
  PortCalls();
  Stack();
  tfOsWarning("ProgramMain", "a warning reaches the console");
  R.Done = 1;
  // The fatal report halts the calling task: nothing after it runs.
  tfOsFatal("ProgramMain", kLastWords);
  R.AfterFatal = 1;
}

// The program's first instruction: the initial task enters here on its stack.  The word after
// the jump tells the loader where the image's pages end (its bss included).
asm(".section .text.entry, \"ax\"\n"
    ".globl ResetEntry\n"
    "ResetEntry:\n"
    "  jmp 1f\n"
    "  .p2align 2\n"
    "  .long __image_end\n"
    "1: andl $-16, %esp\n"
    "  call ProgramMain\n"
    "2: jmp 2b\n"
    ".previous\n");
