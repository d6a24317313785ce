// The boot ROM's TLB against the board's bus: every device window firmware uses translates to
// the real address its model answers at, and what lies outside every window does not translate.
#include "machine/board/physical_map.h"

#include <gtest/gtest.h>

#include "machine/bus/bus.h"
#include "machine/devices/soc_dcr/soc_dcr.h"

namespace machine {
namespace {

TEST(BootTlb, DeviceWindowsTranslateToTheirRealAddresses) {
  Tlb tlb;
  physical_map::load_boot_tlb(tlb);
  struct Case {
    uint32_t effective;
    uint64_t real;  // 0: no translation
  } cases[] = {
      {0x00003000, 0x000003000ull},  // boot-info page
      {0x07FFFFFC, 0x007FFFFFCull},  // last word of the first 128 MB
      {0xE0000200, 0x140000200ull},  // UART0
      {0xE0000305, 0x140000305ull},  // UART1's LSR
      {0xE0000FFF, 0x140000FFFull},  // last byte of the 4 KB peripheral page
      {0xFE000000, 0x1FE000000ull},  // boot flash
      {0xFFFFF010, 0x1FFFFF010ull},  // OTP page
      {0xB0000040, 0x1B0000040ull},  // FPGA window
      {0xD0000004, 0x1D0000004ull},  // test device EXIT
      {0xD0001000, 0x1D0001000ull},  // DMA test device
      {0xE0001000, 0},               // past the peripheral page
      {0x08000000, 0},               // RAM above 128 MB is not in the table
      {0xD8000000, 0},
      {0xDEAD0000, 0},
  };
  for (const Case& c : cases) {
    int slot = tlb.find_data(c.effective, 0, 0);
    if (!c.real) {
      EXPECT_LT(slot, 0) << std::hex << c.effective;
      continue;
    }
    ASSERT_GE(slot, 0) << std::hex << c.effective;
    EXPECT_EQ(tlb.entry(unsigned(slot)).translate(c.effective), c.real) << std::hex << c.effective;
    EXPECT_FALSE(tlb.entry(unsigned(slot)).space());
  }
  // The static windows are the kernel's: not in translation space 1.
  EXPECT_LT(tlb.find_data(0xE0000200, 1, 0), 0);
}

// A device that answers every access with its offset.
struct Echo : BusDevice {
  const char* name() const override { return "echo"; }
  bool read(uint32_t offset, unsigned, uint32_t& value) override {
    value = offset;
    return true;
  }
  bool write(uint32_t, unsigned, uint32_t) override { return true; }
};

TEST(Bus, RealAddressesAbove4GBAndTheirBusErrorAddress) {
  Bus bus;
  Echo echo;
  SocDcrs dcrs;
  std::string error;
  ASSERT_TRUE(bus.map(0x140000200ull, 8, &echo, &error)) << error;
  EXPECT_FALSE(bus.map(0x140000204ull, 8, &echo, &error));  // overlaps
  EXPECT_FALSE(bus.map(Bus::kPhysicalEnd - 4, 8, &echo, &error));
  bus.on_bus_error = [&](uint64_t address, bool write) { dcrs.record_plb_error(address, write); };
  uint32_t v = 0;
  ASSERT_TRUE(bus.read(0x140000205ull, 1, v));
  EXPECT_EQ(v, 5u);
  // The same low word below 4 GB is another address: nothing answers it.
  EXPECT_FALSE(bus.read(0x040000205ull, 1, v));
  EXPECT_EQ(v, 0xFFu);
  EXPECT_FALSE(bus.write(0x1B0000010ull, 4, 1));  // not latched: the read's error holds
  uint32_t besr, bearl, bearh;
  dcrs.read_dcr(SocDcrs::kPlbBesr, besr);
  dcrs.read_dcr(SocDcrs::kPlbBearl, bearl);
  dcrs.read_dcr(SocDcrs::kPlbBearh, bearh);
  EXPECT_EQ(besr, SocDcrs::kPlbReadError | SocDcrs::kPlbWriteError);
  EXPECT_EQ(bearl, 0x40000205u);
  EXPECT_EQ(bearh, 0u);
  dcrs.write_dcr(SocDcrs::kPlbBesr, besr);
  EXPECT_FALSE(bus.write(0x1B0000010ull, 4, 1));
  dcrs.read_dcr(SocDcrs::kPlbBearl, bearl);
  dcrs.read_dcr(SocDcrs::kPlbBearh, bearh);
  EXPECT_EQ(bearl, 0xB0000010u);
  EXPECT_EQ(bearh, 1u);
}

}  // namespace
}  // namespace machine
