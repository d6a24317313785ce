// Time scaling of the OS library, on the two's-complement bits of a Time: the result wraps as
// a 64-bit number would, and the status tells whether the exact result was out of range.  The
// addition, subtraction, increment and comparison are shared with the kernel
// (kernel/clocks/time_arithmetic.h).
#include "oslib/time/time_arithmetic.h"

using namespace time_bits;

Error ScaleTime(Time* a, const Time* f) {
  if (!a || !f) return MustNotBeNULL;
  uint64_t x = Bits(*a), y = Bits(*f);
  bool negative = Negative(x) != Negative(y);
  // Magnitudes (2^63 included) and their exact 128-bit product, from 32-bit partial products.
  uint64_t mx = Negative(x) ? 0 - x : x, my = Negative(y) ? 0 - y : y;
  uint64_t x0 = uint32_t(mx), x1 = mx >> 32, y0 = uint32_t(my), y1 = my >> 32;
  uint64_t p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
  uint64_t middle = (p00 >> 32) + uint32_t(p01) + uint32_t(p10);
  uint64_t low = (middle << 32) | uint32_t(p00);
  uint64_t high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
  // The 32.32 result is the product's bits 32 to 95; bits above them are out of range.
  uint64_t magnitude = (high << 32) | (low >> 32);
  bool too_large = (high >> 32) != 0 ||
                   magnitude > (negative ? (uint64_t(1) << 63) : (uint64_t(1) << 63) - 1);
  Error status = Success;
  if (too_large) status = negative ? TimeOperationUnderflow : TimeOperationOverflow;
  *a = FromBits(negative ? 0 - magnitude : magnitude);
  return status;
}
