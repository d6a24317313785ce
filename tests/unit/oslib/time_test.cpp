#include <gtest/gtest.h>

#include "oslib/time/time_arithmetic.h"

namespace {

struct TimeCase {
  const char* what;
  Error (*op)(Time*, const Time*);
  Time a, b, result;
  Error status;
};

constexpr int32_t kMin = -0x7fffffff - 1;

const TimeCase kCases[] = {
    {"carry into the seconds", AddTime, {5, 0xffffffffu}, {0, 1}, {6, 0}, Success},
    {"past the largest time", AddTime, {0x7fffffff, 0xffffffffu}, {0, 1}, {kMin, 0},
     TimeOperationOverflow},
    {"an exact sum near the top is no underflow", AddTime, {0x7fffffff, 0xffffffffu}, {-1, 1},
     {0x7fffffff, 0}, Success},
    {"below the smallest time", AddTime, {kMin, 0}, {-1, 0}, {0x7fffffff, 0},
     TimeOperationUnderflow},
    {"mixed signs never leave the range", AddTime, {kMin, 0}, {0x7fffffff, 0xffffffffu},
     {-1, 0xffffffffu}, Success},
    {"borrow below the smallest time", SubtractTime, {kMin, 0}, {0, 1}, {0x7fffffff, 0xffffffffu},
     TimeOperationUnderflow},
    {"positive minus negative past the top", SubtractTime, {1, 0}, {-0x7fffffff, 0},
     {kMin, 0}, TimeOperationOverflow},
    {"an exact difference with a borrow at the bottom", SubtractTime, {kMin, 0}, {-1, 1},
     {kMin, 0xffffffffu}, Success},
    {"borrow across zero", SubtractTime, {0, 0}, {0, 1}, {-1, 0xffffffffu}, Success},
    {"scale by one half", ScaleTime, {3, 0}, {0, 0x80000000u}, {1, 0x80000000u}, Success},
    {"scale by minus one", ScaleTime, {2, 0}, {-1, 0}, {-2, 0}, Success},
    {"the smallest time times one is exact", ScaleTime, {kMin, 0}, {1, 0}, {kMin, 0}, Success},
    {"the smallest time times minus one overflows", ScaleTime, {kMin, 0}, {-1, 0}, {kMin, 0},
     TimeOperationOverflow},
    {"a large product overflows", ScaleTime, {0x40000000, 0}, {2, 0}, {kMin, 0},
     TimeOperationOverflow},
    {"a large negative product underflows", ScaleTime, {-0x40000001, 0}, {2, 0},
     {0x7ffffffe, 0}, TimeOperationUnderflow},
    {"fractions truncate toward zero", ScaleTime, {0, 3}, {0, 0x80000000u}, {0, 1}, Success},
    {"negative fractions truncate toward zero", ScaleTime, {-1, 0xfffffffdu}, {0, 0x80000000u},
     {-1, 0xffffffffu}, Success},
};

TEST(TimeArithmetic, TableOfResultsAndStatuses) {
  for (const TimeCase& c : kCases) {
    Time a = c.a;
    Error status = c.op(&a, &c.b);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(a.Seconds, c.result.Seconds) << c.what;
    EXPECT_EQ(a.Fraction, c.result.Fraction) << c.what;
  }
}

TEST(TimeArithmetic, NullOperandsChangeNothing) {
  Time a = {1, 2};
  EXPECT_EQ(AddTime(&a, nullptr), MustNotBeNULL);
  EXPECT_EQ(SubtractTime(nullptr, &a), MustNotBeNULL);
  EXPECT_EQ(ScaleTime(&a, nullptr), MustNotBeNULL);
  EXPECT_EQ(IncrementTime(nullptr), MustNotBeNULL);
  EXPECT_EQ(a.Seconds, 1);
  EXPECT_EQ(a.Fraction, 2u);
}

TEST(TimeArithmetic, IncrementAndCompare) {
  Time a = {0x7fffffff, 0xffffffffu};
  EXPECT_EQ(IncrementTime(&a), TimeOperationOverflow);
  EXPECT_EQ(a.Seconds, kMin);
  Time b = {4, 0xffffffffu};
  EXPECT_EQ(IncrementTime(&b), Success);
  EXPECT_EQ(b.Seconds, 5);
  EXPECT_EQ(b.Fraction, 0u);

  const struct { Time a, b; int expected; } compares[] = {
      {{1, 5}, {1, 7}, -1}, {{-1, 0}, {0, 0}, -1}, {{0, 0xffffffffu}, {1, 0}, -1},
      {{2, 3}, {2, 3}, 0}, {{0, 0}, {-1, 0xffffffffu}, 1}};
  for (const auto& c : compares) EXPECT_EQ(CompareTime(&c.a, &c.b), c.expected);
}

TEST(TimeArithmetic, MicrosecondsStayBelowOneSecondAndNeverRunBackwards) {
  const struct { uint32_t fraction, microseconds; } cases[] = {
      {0, 0}, {0x80000000u, 500000}, {0xffffffffu, 999999}, {0xfffff000u, 999999},
      {4295, 1}, {4294, 0}};
  for (const auto& c : cases) EXPECT_EQ(FractionToMicroseconds(c.fraction), c.microseconds) << c.fraction;
  // Over the last millisecond of a second the count only rises, and stays below a second.
  uint32_t before = 0;
  for (uint64_t f = 0xffbe76c9u; f <= 0xffffffffu; f += 997) {
    uint32_t us = FractionToMicroseconds(uint32_t(f));
    EXPECT_GE(us, before);
    EXPECT_LT(us, 1000000u);
    before = us;
  }
}

}  // namespace
