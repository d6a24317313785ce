// Where the scenario's stack program and the kernel side meet: the program's private pages in
// its space and the record of its checks.
#pragma once

#include <stdint.h>

constexpr uint32_t kProgramVa = 0x10000;
constexpr uint32_t kStackVa = 0x01000000, kStackPages = 4;
constexpr uint32_t kHeapVa = 0x01100000, kHeapPages = 24;
constexpr uint32_t kResultsVa = 0x01200000;
// The maximum transfer unit the port must answer: the kernel's figure, or the OS library's
// cached one where the image links it.
#ifndef TCPIP_PORT_TRANSFER_UNIT
#define TCPIP_PORT_TRANSFER_UNIT 1520
#endif
constexpr uint32_t kTransferUnit = TCPIP_PORT_TRANSFER_UNIT;

// The time the kernel sets the library clock to before the program starts.
constexpr int32_t kClockSeconds = 1798329600;

enum ProgramCheck : uint32_t {
  kPageGeometry,
  kTransferUnitAnswered,
  kSemaphoreCounts,
  kSemaphoreBadHandle,
  kSemaphoreWakesWaiter,
  kMutexNests,
  kMutexHandedOver,
  kAtomicWords,
  kTimeOfDay,
  kEntropyDiffers,
  kStackStarts,
  kStackStartsOnce,
  kStaticClasses,
  kLoopbackUp,
  kUdpSocketsBound,
  kUdpSent,
  kUdpReceived,
  kUdpReplyReceived,
  kUdpNothingMore,
  kIcmpSent,
  kIcmpReply,
  kCheckCount
};

// Texts the program writes through the port, for the kernel side to find on the console.
constexpr char kConsoleLine[] = "port: console stream line\n";
constexpr char kDiagnosticLine[] = "TCP/IP: port diagnostic stream line\n";
constexpr char kLastWords[] = "the program is done";

struct ProgramResults {
  uint32_t Done;
  uint32_t AfterFatal;           // set only if the fatal report returned
  uint32_t Checks[kCheckCount];  // 1 passed, 2 failed, 0 not reached
  uint32_t Values[kCheckCount];  // a value shown with a failure
};
