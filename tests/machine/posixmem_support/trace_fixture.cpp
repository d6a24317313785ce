// A trace library as an image would link it: its own trace section, two register values and a
// start routine that notes the buffer it was given.
#include <stdint.h>

#include "oslib/trace/in_memory_trace.h"

namespace {
uint8_t TraceSection[1024] __attribute__((section(".inmemcv"), used));
}

uint32_t TraceStarts, TraceStartedAt, TraceEndedAt;

void StartFixtureTrace(uint32_t start, uint32_t end) {
  TraceStarts++;
  TraceStartedAt = start;
  TraceEndedAt = end;
}

// The program switches the section off and on to see both outcomes.
InMemoryTraceLibrary InMemoryTraceLibraryRecord = {
    StartFixtureTrace, 0x1111, 0x2222, 0,
    uint32_t(uintptr_t(TraceSection)), uint32_t(uintptr_t(TraceSection + sizeof TraceSection))};
