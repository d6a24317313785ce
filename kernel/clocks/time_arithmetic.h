// Time arithmetic, shared by the kernel's clocks and the OS library of every image.  A Time is
// one signed 64-bit fixed-point number (seconds above, a 2^-32 s fraction below); every
// operation works on its two's-complement bits, stores the wrapped result and reports in its
// status whether the exact result lay outside the range: TimeOperationOverflow above the
// largest Time, TimeOperationUnderflow below the smallest.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

namespace time_bits {

inline uint64_t Bits(const Time& t) { return (uint64_t(uint32_t(t.Seconds)) << 32) | t.Fraction; }
inline Time FromBits(uint64_t v) { return {int32_t(uint32_t(v >> 32)), uint32_t(v)}; }
inline bool Negative(uint64_t v) { return (v >> 63) != 0; }

}  // namespace time_bits

inline Error AddTime(Time* a, const Time* b) {
  using namespace time_bits;
  if (!a || !b) return MustNotBeNULL;
  uint64_t x = Bits(*a), y = Bits(*b), sum = x + y;
  Error status = Success;
  // Only operands of one sign can leave the range, and then the sum shows the other sign.
  if (Negative(x) == Negative(y) && Negative(sum) != Negative(x))
    status = Negative(x) ? TimeOperationUnderflow : TimeOperationOverflow;
  *a = FromBits(sum);
  return status;
}

inline Error SubtractTime(Time* a, const Time* b) {
  using namespace time_bits;
  if (!a || !b) return MustNotBeNULL;
  uint64_t x = Bits(*a), y = Bits(*b), difference = x - y;
  Error status = Success;
  if (Negative(x) != Negative(y) && Negative(difference) != Negative(x))
    status = Negative(x) ? TimeOperationUnderflow : TimeOperationOverflow;
  *a = FromBits(difference);
  return status;
}

inline Error IncrementTime(Time* a) {
  using namespace time_bits;
  if (!a) return MustNotBeNULL;
  uint64_t x = Bits(*a);
  *a = FromBits(x + 1);
  return x == 0x7fffffffffffffffull ? TimeOperationOverflow : Success;
}

// -1, 0 or 1 as a is earlier than, equal to or later than b.
inline int CompareTime(const Time* a, const Time* b) {
  if (a->Seconds != b->Seconds) return a->Seconds < b->Seconds ? -1 : 1;
  if (a->Fraction != b->Fraction) return a->Fraction < b->Fraction ? -1 : 1;
  return 0;
}
