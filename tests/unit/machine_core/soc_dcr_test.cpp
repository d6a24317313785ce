#include "machine/devices/soc_dcr/soc_dcr.h"

#include <gtest/gtest.h>

namespace machine {
namespace {

uint32_t indirect(Bus& bus, uint32_t address_dcr, uint32_t reg) {
  uint32_t v = 0;
  EXPECT_TRUE(bus.write_dcr(address_dcr, reg));
  EXPECT_TRUE(bus.read_dcr(address_dcr + 1, v));
  return v;
}

// Board start-up derives its clocks from the PLL registers; they must give the 500 MHz core and a
// PLB clock the serial ports' divisor rule recognises.
TEST(SocDcrs, ClockRegistersDescribeA500MHzCore) {
  Bus bus;
  SocDcrs dcrs;
  std::string error;
  ASSERT_TRUE(dcrs.attach(bus, &error)) << error;
  uint32_t v = indirect(bus, 0x0C, 0x60);
  uint32_t fbdv = (v >> 24) & 0x1F, fwdva = (v >> 16) & 0xF, fwdvb = (v >> 8) & 7, lfbdv = v & 0x3F;
  uint32_t pradv = (indirect(bus, 0x0C, 0x80) >> 24) & 7;
  uint32_t prbdv = (indirect(bus, 0x0C, 0xA0) >> 24) & 7;
  ASSERT_EQ(indirect(bus, 0x0C, 0x40) & 0x27000000u, 0u);
  uint32_t vco = 33333333u * (fbdv * lfbdv * fwdva);
  EXPECT_EQ(vco / fwdva / pradv, 499999995u);
  uint32_t plb = vco / fwdvb / prbdv;
  EXPECT_LE(plb > 166666666 ? plb - 166666666 : 166666666 - plb, 100u);
  EXPECT_EQ(indirect(bus, 0x0E, 0x120), 0x20000008u);
}

TEST(SocDcrs, L2CommandsCompleteAndBusErrorStatusIsWriteOneToClear) {
  Bus bus;
  SocDcrs dcrs;
  std::string error;
  ASSERT_TRUE(dcrs.attach(bus, &error));
  uint32_t v = 0;
  ASSERT_TRUE(bus.write_dcr(0x31, 0x00800000));
  ASSERT_TRUE(bus.read_dcr(0x34, v));
  EXPECT_TRUE(v & 0x80000000u);
  dcrs.set_bus_error_status(0x84, 0x3);
  ASSERT_TRUE(bus.write_dcr(0x84, 0x1));
  ASSERT_TRUE(bus.read_dcr(0x84, v));
  EXPECT_EQ(v, 0x2u);
  ASSERT_TRUE(bus.write_dcr(0x13, 0xC011A000));  // EBC data at index 0
  EXPECT_EQ(indirect(bus, 0x12, 0), 0xC011A000u);
  EXPECT_FALSE(bus.read_dcr(0x50, v));  // nothing there
}

}  // namespace
}  // namespace machine
