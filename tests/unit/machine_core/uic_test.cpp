/*
 * Drives an interrupt controller through its DCRs and input lines and watches its outputs in a
 * Recorder. Input n is bit 0x80000000 >> n in the registers. A line is compared with its polarity
 * bit to set status, the enable register masks that status, and the critical register picks which
 * output rises. The last test chains two controllers and follows one input through both to the
 * processor.
 */
#include "machine/devices/uic/uic.h"

#include <gtest/gtest.h>

namespace machine {
namespace {

// Index 0 records the critical output and index 1 the noncritical one, as connected in SetUp.
struct Recorder : IrqSink {
  bool level[2] = {};
  void set_input_level(int input, bool high) override { level[input] = high; }
};

struct UicTest : ::testing::Test {
  // A controller whose inputs 0-7 are active high (idle low), the rest active low (idle high).
  Uic uic{"UIC", 0x100, 0x00FFFFFF};
  Recorder out;
  void SetUp() override {
    uic.critical_output().connect(&out, 0);
    uic.noncritical_output().connect(&out, 1);
    // Polarity goes first, so that the idle lines count as inactive; the write of ones then clears
    // status latched under the earlier polarity. In the other order the clear could not hold for
    // inputs still seen as active.
    write(Uic::PR, 0xFF000000);
    write(Uic::SR, 0xFFFFFFFF);
  }
  void write(uint32_t reg, uint32_t v) { ASSERT_TRUE(uic.write_dcr(0x100 + reg, v)); }
  uint32_t read(uint32_t reg) {
    uint32_t v = 0;
    EXPECT_TRUE(uic.read_dcr(0x100 + reg, v));
    return v;
  }
};

TEST_F(UicTest, IdleInputsAreNotPendingOnceThePolarityMatchesTheWiring) {
  EXPECT_EQ(read(Uic::SR), 0u);
  EXPECT_FALSE(out.level[0] || out.level[1]);
}

TEST_F(UicTest, LevelInputFollowsItsLineAndCannotBeClearedWhileActive) {
  write(Uic::ER, 0x80000000);
  uic.set_input_level(0, true);
  EXPECT_EQ(read(Uic::SR), 0x80000000u);
  EXPECT_EQ(read(Uic::MSR), 0x80000000u);
  EXPECT_TRUE(out.level[1]);
  write(Uic::SR, 0x80000000);  // still asserted: stays
  EXPECT_EQ(read(Uic::SR), 0x80000000u);
  uic.set_input_level(0, false);
  EXPECT_EQ(read(Uic::SR), 0u);
  EXPECT_FALSE(out.level[1]);
}

TEST_F(UicTest, EdgeInputLatchesUntilCleared) {
  write(Uic::TR, 0x40000000);
  write(Uic::ER, 0x40000000);
  uic.set_input_level(1, true);
  uic.set_input_level(1, false);
  // The pulse is over by now, so only the latch can supply this bit.
  EXPECT_EQ(read(Uic::SR), 0x40000000u);
  EXPECT_TRUE(out.level[1]);
  write(Uic::SR, 0x40000000);
  EXPECT_EQ(read(Uic::SR), 0u);
  EXPECT_FALSE(out.level[1]);
}

TEST_F(UicTest, ActiveLowInputAssertsWhenDrivenLow) {
  write(Uic::ER, 0x00000001);
  uic.set_input_level(31, false);
  EXPECT_EQ(read(Uic::SR), 0x00000001u);
  EXPECT_TRUE(out.level[1]);
}

TEST_F(UicTest, CriticalSelectRoutesToTheCriticalOutputAndEnableMasks) {
  uic.set_input_level(2, true);
  EXPECT_FALSE(out.level[0] || out.level[1]);  // not enabled
  EXPECT_EQ(read(Uic::MSR), 0u);
  // The line is already high, so these register writes alone must raise the critical output.
  write(Uic::CR, 0x20000000);
  write(Uic::ER, 0x20000000);
  EXPECT_TRUE(out.level[0]);
  EXPECT_FALSE(out.level[1]);
}

TEST_F(UicTest, PolarityChangeThatActivatesAnEdgeInputLatchesIt) {
  write(Uic::TR, 0x10000000);
  write(Uic::PR, 0xFF000000 & ~0x10000000u);  // input 3 now active low: its idle low is active
  EXPECT_EQ(read(Uic::SR) & 0x10000000u, 0x10000000u);
}

TEST_F(UicTest, StatusSetRegisterAndUnknownRegisters) {
  write(Uic::ER, 0x00010000);
  // Input 15 (0x80000000 >> 15) keeps its idle level: the register write alone sets the status and
  // raises the output.
  write(Uic::SRS, 0x00010000);
  EXPECT_TRUE(out.level[1]);
  uint32_t v;
  EXPECT_FALSE(uic.read_dcr(0x100 + 9, v));
  EXPECT_FALSE(uic.write_dcr(0x100 + 12, 1));
}

TEST(UicSet, CascadeReachesTheProcessorThroughTheRoot) {
  UicSet set;
  Recorder cpu;
  Bus bus;
  std::string error;
  ASSERT_TRUE(set.attach(bus, &cpu, &error)) << error;
  uint32_t v = 0;
  // The board's start-up values: root inputs 0-5 active high; UIC2 input 31 active high.
  ASSERT_TRUE(bus.write_dcr(0x204, 0xFC000000));
  ASSERT_TRUE(bus.write_dcr(0x214, 0xFFFF83FF));
  ASSERT_TRUE(bus.write_dcr(0x200, 0xFFFFFFFF));
  ASSERT_TRUE(bus.write_dcr(0x210, 0xFFFFFFFF));
  // Both stages need their enable: UIC2 input 31 here, then root input 5 (0x80000000 >> 5 =
  // 0x04000000), where UIC2's noncritical output arrives.
  ASSERT_TRUE(bus.write_dcr(0x212, 0x00000001));
  ASSERT_TRUE(bus.write_dcr(0x202, 0x04000000));
  int input = -1;
  // 127 = 3 * 32 + 31, which gives input 31 of uic2.
  Uic* u = set.controller_of_vector(127, &input);
  ASSERT_EQ(u, &set.uic2);
  ASSERT_EQ(input, 31);
  u->set_input_level(31, true);
  EXPECT_TRUE(cpu.level[1]);
  ASSERT_TRUE(bus.read_dcr(0x206, v));
  EXPECT_EQ(v, 0x04000000u);
  // Dropping the source lowers the processor's line with no status write at either stage.
  u->set_input_level(31, false);
  EXPECT_FALSE(cpu.level[1]);
  EXPECT_FALSE(bus.read_dcr(0x300, v));  // no controller there
}

}  // namespace
}  // namespace machine
