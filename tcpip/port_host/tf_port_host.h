#pragma once
// Controls of the host form of the core's port (unit tests, TAP node, fuzzers, benchmarks).
#include <stdint.h>
#include <string>

// Heap: after `count` more successful allocations every allocation fails (-1: never fail).
void tfHostPortFailHeapAfter(int64_t count);
// Bytes currently allocated from the heap through the port.
uint64_t tfHostPortHeapInUse();
// The maximum transfer unit the kernel reports (2048 unless set; 1520 is the kernel's own).
void tfHostPortSetMtu(uint32_t mtu);
// Captured text of stream 3 or 4 since the last clear.
std::string tfHostPortStream(int32_t stream);
void tfHostPortClearStreams();
// Also copy everything written to both streams to the process's standard error.
void tfHostPortEchoStreams(bool echo);
// Time of day: unknown (the port answers -1) or a fixed value; by default the host clock.
void tfHostPortSetTimeOfDay(bool known, uint32_t seconds);
// The microsecond count: the host's monotonic clock, or a fixed value a test moves itself.
void tfHostPortSetMicroseconds(bool fixed, uint32_t microseconds);
