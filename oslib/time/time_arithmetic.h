// Time arithmetic of the OS library.  A Time is one signed 64-bit fixed-point number (seconds
// above, a 2^-32 s fraction below); every operation stores the wrapped result and reports in
// its status whether the exact result lay outside the range.
#pragma once

#include <stdint.h>

#include "kernel/clocks/time_arithmetic.h"
#include "kernel/objects/types.h"

// AddTime, SubtractTime, IncrementTime and CompareTime are the kernel's, shared by every image
// (kernel/clocks/time_arithmetic.h).
// a = a x f, f read as a signed 32.32 factor; the product is truncated toward zero.
Error ScaleTime(Time* a, const Time* f);

// Microseconds of a fraction of a second: always below 1,000,000, so that a clock read as
// seconds and microseconds never runs backwards within a second.
inline uint32_t FractionToMicroseconds(uint32_t fraction) {
  return uint32_t((uint64_t(fraction) * 1000000u) >> 32);
}
