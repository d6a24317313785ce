// Busy waits count time-base ticks at the port's rate, which may lie above the true rate of
// the time base (an AddressSpace knows it only through its clock's resolution): a wait is
// never shorter than the true rate needs.
#include <gtest/gtest.h>

#include "probe/lib/pb_timebase.h"
#include "tests/unit/probe_os/fake_os_port.h"

namespace {

TEST(DELAY_SUITE, WaitsAreNeverShortAtThePortsRate) {
  struct row {
    uint32_t microseconds;
  } rows[] = {{1}, {2}, {7}, {999}, {1000}, {123457}};
  for (const row& r : rows) {
    fake_os::reset();
    pb_delay_us(r.microseconds);
    // The first read is the start; the time base moves on by one at every read.
    uint64_t waited = fake_os::os.timebase - 1;
    uint64_t needed = (uint64_t(r.microseconds) * FAKE_TRUE_TIMEBASE_HZ + 999999) / 1000000;
    uint64_t counted = (uint64_t(r.microseconds) * FAKE_PORT_TIMEBASE_HZ + 999999) / 1000000;
    EXPECT_GE(waited, needed) << r.microseconds;
    EXPECT_GE(waited, 1u) << r.microseconds;
    EXPECT_LE(waited, counted + 1) << r.microseconds << ": spins past its count";
  }
}

TEST(DELAY_SUITE, ZeroReturnsAtOnce) {
  fake_os::reset();
  pb_delay_us(0);
  EXPECT_EQ(fake_os::os.timebase_reads, 0u);
}

TEST(DELAY_SUITE, TheRateIsThePortsAndIsKept) {
  EXPECT_EQ(pb_timebase_hz(), uint32_t(FAKE_PORT_TIMEBASE_HZ));
  EXPECT_EQ(pb_timebase_hz(), uint32_t(FAKE_PORT_TIMEBASE_HZ));
}

}  // namespace
