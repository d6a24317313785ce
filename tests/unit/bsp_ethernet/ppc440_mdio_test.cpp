// The driver's MDIO over the board's EMAC0 model and its PHY, and the link-mode values: the
// board's PHY found and read through STACR, a silent engine timing out, and MR1 and the
// bridges' speed values for each report.
#include <gtest/gtest.h>

#include <vector>

#include "bsp/ethernet/phy_library.h"
#include "bsp/ethernet/ppc440_mdio.h"
#include "machine/devices/emac/emac.h"
#include "machine/devices/phy/ethernet_phy.h"

namespace {
machine::Emac* g_emac0 = nullptr;
}


// The board operations the driver reaches EMAC0 through.
uint32_t BSP_ReadWord(uint32_t address) {
  uint32_t value = 0;
  EXPECT_TRUE(g_emac0->read(address - 0xE0000800, 4, value));
  return value;
}
void BSP_WriteWord(uint32_t address, uint32_t value) {
  EXPECT_TRUE(g_emac0->write(address - 0xE0000800, 4, value));
}

namespace {

class Mdio : public ::testing::Test {
 protected:
  Mdio() : phy_(machine::PhyProfile::J), emac0_("emac0", &bus_) {
    bus_.attach(1, &phy_);
    g_emac0 = &emac0_;
  }
  ~Mdio() override { g_emac0 = nullptr; }
  machine::MdioBus bus_;
  machine::EthernetPhy phy_;
  machine::Emac emac0_;
};

TEST_F(Mdio, TheBoardsPhyIsFoundAndReportsItsLink) {
  phy_.set_autoneg_reads(0);
  phy_.set_link(true, 1000, true);
  PhyHandle h = {0, ppc440MdioRead, ppc440MdioWrite, -1, nullptr};
  ASSERT_EQ(phySearch(&h), Success);
  EXPECT_EQ(h.address, 1);
  EXPECT_EQ(h.status, phyStatusJ);
  uint32_t speed = 0, link = 0, duplex = 0;
  EXPECT_EQ(h.status(&h, &speed, &link, &duplex), Success);
  EXPECT_EQ(speed, 1000u);
  EXPECT_EQ(link, 1u);
  EXPECT_EQ(duplex, 1u);
  EXPECT_EQ(ppc440MdioWrite(0, 1, 0x16, 0x2000), Success);
  ASSERT_FALSE(phy_.writes().empty());
  EXPECT_EQ(phy_.writes().back().reg, 0x16);
  EXPECT_EQ(phy_.writes().back().value, 0x2000);
}

TEST_F(Mdio, ASilentEngineTimesOut) {
  emac0_.set_stacr_accesses(machine::Emac::kNever);
  uint16_t value = 0xABCD;
  EXPECT_EQ(ppc440MdioRead(0, 1, 2, &value), OperationTimedOut);
  EXPECT_EQ(value, 0xABCD);
  // The engine never became free again: the next operation gives up before it starts.
  EXPECT_EQ(ppc440MdioWrite(0, 1, 0, 0x8000), OperationTimedOut);
  EXPECT_EQ(emac0_.mdio_operations(), 1u);
  EXPECT_TRUE(phy_.writes().empty());
}

TEST(LinkMode, ModeRegisterAndBridgeSpeedForEachReport) {
  struct Row {
    uint32_t speed, duplex, mr1, rgmii;
  };
  const std::vector<Row> rows = {{1000, 1, 0x919A00D0, 4}, {1000, 0, 0x119A00D0, 4},
                                 {100, 1, 0x815A00D0, 2},  {100, 0, 0x015A00D0, 2},
                                 {10, 1, 0x811A00D0, 0},   {10, 0, 0x011A00D0, 0},
                                 {1, 2, 0x011A00D0, 7},    {0, 2, 0x011A00D0, 7}};
  for (const Row& row : rows) {
    EXPECT_EQ(ppc440ModeRegister1(row.speed, row.duplex), row.mr1) << row.speed << " " << row.duplex;
    EXPECT_EQ(ppc440RgmiiSpeedField(row.speed), row.rgmii) << row.speed;
  }
  EXPECT_EQ(ppc440ZmiiSpeedBit(2), 0x00100000u);
  EXPECT_EQ(ppc440ZmiiSmiiBit(2), 0x00400000u);
}

}  // namespace
