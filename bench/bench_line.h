// The line every board benchmark prints for one figure: "<name> <ns>.<ps> ns", the time per
// operation from a count of 2 ns time-base ticks.
#pragma once

#include <stdint.h>
#include <stdio.h>

inline void FormatBenchLine(char* line, size_t size, const char* name, uint64_t ticks,
                            uint32_t count) {
  uint64_t ps = ticks * 2000 / count;  // picoseconds per operation
  snprintf(line, size, "%s %u.%03u ns\n", name, unsigned(ps / 1000), unsigned(ps % 1000));
}
