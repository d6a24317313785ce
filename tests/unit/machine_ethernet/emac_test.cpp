// The EMAC model's registers as the driver uses them: the MDIO engine, the soft reset and its
// fault switch, the idle bits, the receive filter, the interrupt status and transmit padding.
#include <gtest/gtest.h>

#include <vector>

#include "machine/devices/emac/emac.h"
#include "machine/devices/phy/ethernet_phy.h"

namespace {

using machine::Emac;
using machine::EthernetPhy;
using machine::MdioBus;
using machine::PhyProfile;

// A refused access fails the test here but still returns a value, so the caller goes on.
uint32_t rd(Emac& emac, uint32_t offset) {
  uint32_t value = 0;
  EXPECT_TRUE(emac.read(offset, 4, value));
  return value;
}
void wr(Emac& emac, uint32_t offset, uint32_t value) { EXPECT_TRUE(emac.write(offset, 4, value)); }

// Polls STACR for completion as the driver does, with the driver's bound.
bool waitComplete(Emac& emac, uint32_t* stacr) {
  // The bound makes a silent engine end in false rather than an endless loop. Each poll is itself
  // a register access, and the model counts accesses, not time, towards completion.
  for (int i = 0; i < 1000000; ++i) {
    *stacr = rd(emac, Emac::STACR);
    if (*stacr & Emac::kStacrComplete) return true;
  }
  return false;
}

// A STACR command holds the register number in its low five bits, the PHY address from bit 5 up
// and the data in the upper half. The same PHY serves each row, while the Emac is new each time.
TEST(EmacMdio, CommandsReachThePhyAndCompleteAfterTheSetAccesses) {
  MdioBus bus;
  EthernetPhy phy(PhyProfile::J);
  bus.attach(1, &phy);
  struct Row {
    unsigned accesses;
  };
  for (Row row : std::vector<Row>{{0}, {1}, {5}}) {
    SCOPED_TRACE(row.accesses);
    Emac emac("emac0", &bus);
    emac.set_stacr_accesses(row.accesses);
    uint32_t stacr = 0;
    // The engine must report completion before the first command too, since a driver waits for
    // that before it issues one.
    ASSERT_TRUE(waitComplete(emac, &stacr));
    // PHY 1, register 2; the answer comes back in the upper half of STACR.
    wr(emac, Emac::STACR, (1u << 5) | 2 | Emac::kStacrRead);
    unsigned polls = 0;
    do {
      stacr = rd(emac, Emac::STACR);
      ++polls;
    } while (!(stacr & Emac::kStacrComplete) && polls < 100);
    // The read that shows completion is counted: a setting of 5 takes 5 polls. Settings 0 and 1
    // both complete on the first poll, as there is no earlier one.
    EXPECT_EQ(polls, row.accesses == 0 ? 1u : row.accesses);
    EXPECT_EQ(stacr >> 16, 0x0141u);
    EXPECT_EQ(stacr & Emac::kStacrPhyError, 0u);

    // Register 0x1F fills the whole five-bit field, so a field that is too narrow or shifted would
    // show in the logged register number.
    wr(emac, Emac::STACR, (0x2A30u << 16) | (1u << 5) | 0x1F | Emac::kStacrWrite);
    ASSERT_TRUE(waitComplete(emac, &stacr));
    // An assertion rather than an expectation, because back() on an empty log is undefined.
    ASSERT_FALSE(phy.writes().empty());
    EXPECT_EQ(phy.writes().back().reg, 0x1F);
    EXPECT_EQ(phy.writes().back().value, 0x2A30);

    // An absent PHY does not hang the engine: the command completes and the data reads as all
    // ones.
    wr(emac, Emac::STACR, (7u << 5) | 1 | Emac::kStacrRead);  // nobody at address 7
    ASSERT_TRUE(waitComplete(emac, &stacr));
    EXPECT_EQ(stacr >> 16, 0xFFFFu);
  }
}

TEST(EmacMdio, ASilentEngineNeverCompletes) {
  MdioBus bus;
  Emac emac("emac0", &bus);
  emac.set_stacr_accesses(Emac::kNever);
  wr(emac, Emac::STACR, (1u << 5) | 1 | Emac::kStacrRead);
  uint32_t stacr = 0;
  EXPECT_FALSE(waitComplete(emac, &stacr));
  // Once the engine answers again the hanging operation finishes, so that a driver that waits
  // for completion before its next command is not stuck for good.
  emac.set_stacr_accesses(Emac::kDefaultStacrAccesses);
  // No new command is written: the one left hanging above is what completes.
  EXPECT_TRUE(waitComplete(emac, &stacr));
}

TEST(EmacMode, SoftResetClearsAfterTheSetAccessesOrNever) {
  for (unsigned accesses : {1u, 3u, 10u}) {
    SCOPED_TRACE(accesses);
    Emac emac("emac2");
    emac.set_soft_reset_accesses(accesses);
    // Leaves MR1 nonzero, so that reading it as 0 after the reset shows that the reset cleared it.
    wr(emac, Emac::MR1, 0x011A00D0);
    wr(emac, Emac::MR0, Emac::kMr0TxEnable | Emac::kMr0RxEnable);
    wr(emac, Emac::MR0, Emac::kMr0SoftReset);
    unsigned reads = 0;
    while (rd(emac, Emac::MR0) & Emac::kMr0SoftReset) ++reads;
    // The read that finds the bit clear is not counted here: with a setting of 3, two reads still
    // see it set and the third does not.
    EXPECT_EQ(reads, accesses - 1);
    EXPECT_EQ(rd(emac, Emac::MR1), 0u);
    // Counts resets, not the reads spent waiting for one.
    EXPECT_EQ(emac.soft_resets(), 1u);
  }
  Emac stuck("emac2");
  stuck.set_soft_reset_accesses(Emac::kNever);
  wr(stuck, Emac::MR0, Emac::kMr0SoftReset);
  for (int i = 0; i < 10000; ++i) ASSERT_NE(rd(stuck, Emac::MR0) & Emac::kMr0SoftReset, 0u);
  EXPECT_FALSE(stuck.receive_enabled());
  // Set back to normal, the reset that hung clears after the usual accesses.
  stuck.set_soft_reset_accesses(Emac::kDefaultSoftResetAccesses);
  unsigned reads = 0;
  while ((rd(stuck, Emac::MR0) & Emac::kMr0SoftReset) && reads < 100) ++reads;
  EXPECT_LT(reads, 100u);
}

TEST(EmacMode, IdleBitsFollowTheEnables) {
  struct Row {
    uint32_t enables, idle;
  };
  // Each idle bit is the inverse of its own enable. The rows share one Emac, and a write replaces
  // the earlier enables: going from transmit only to receive only brings the transmit idle bit
  // back.
  const std::vector<Row> rows = {
      {0, Emac::kMr0RxIdle | Emac::kMr0TxIdle},
      {Emac::kMr0TxEnable, Emac::kMr0RxIdle},
      {Emac::kMr0RxEnable, Emac::kMr0TxIdle},
      {Emac::kMr0TxEnable | Emac::kMr0RxEnable, 0},
  };
  Emac emac("emac2");
  for (const Row& row : rows) {
    wr(emac, Emac::MR0, row.enables);
    EXPECT_EQ(rd(emac, Emac::MR0), row.enables | row.idle) << std::hex << row.enables;
  }
}

TEST(EmacReceive, FilterFollowsTheModeAndTheStationAddress) {
  const uint8_t own[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
  // Differs from the station address in the last byte only, so a filter that compares fewer than
  // six bytes would accept it.
  const uint8_t other[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x31};
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  struct Row {
    uint32_t rmr;
    bool own, other, broadcast, multicast;
  };
  const std::vector<Row> rows = {
      {0x40C00000, true, false, true, true},
      {0x40C00000 | Emac::kRmrPromiscuous, true, true, true, true},
      {0, false, false, false, false},
      {Emac::kRmrIndividual, true, false, false, false},
  };
  Emac emac("emac2");
  // The address is split across two registers: the first two bytes, 02 00, go in IAHR and the last
  // four, 5E 10 20 30, in IALR. It stays in force while the rows change the mode.
  wr(emac, Emac::IAHR, 0x0200);
  wr(emac, Emac::IALR, 0x5E102030);
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.rmr);
    wr(emac, Emac::RMR, row.rmr);
    EXPECT_EQ(emac.accepts(own), row.own);
    EXPECT_EQ(emac.accepts(other), row.other);
    EXPECT_EQ(emac.accepts(broadcast), row.broadcast);
    EXPECT_EQ(emac.accepts(multicast), row.multicast);
  }
}

TEST(EmacInterrupts, StatusIsWriteOneToClearAndDrivesTheLineWithTheEnables) {
  Emac emac("emac2");
  // Two status bits are raised with none enabled, so the status is readable while the line stays
  // low.
  emac.raise_status(0x0300);
  EXPECT_EQ(rd(emac, Emac::ISR), 0x0300u);
  EXPECT_FALSE(emac.irq().asserted());
  // Enabling a bit that is already pending raises the line at once, with no new event.
  wr(emac, Emac::ISER, 0x0100);
  EXPECT_TRUE(emac.irq().asserted());
  // Clears only the bit written as one. 0x0200 stays pending but is not enabled, so the line
  // drops.
  wr(emac, Emac::ISR, 0x0100);
  EXPECT_EQ(rd(emac, Emac::ISR), 0x0200u);
  EXPECT_FALSE(emac.irq().asserted());
}

TEST(EmacTransmit, FetchRequestAndPadding) {
  Emac emac("emac2");
  int fetches = 0;
  emac.on_transmit_fetch = [&] { ++fetches; };
  wr(emac, Emac::TMR0, Emac::kTmr0Fetch);
  // Writing 0 must not call the fetch callback again, hence the count of 1.
  wr(emac, Emac::TMR0, 0);
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(rd(emac, Emac::TMR0), 0u);

  std::vector<uint8_t> frame(14, 0xAB);
  struct Row {
    size_t length;
    uint16_t control;
    size_t wire;
  };
  // Bit 0x0100 of the control word asks for padding: 14 bytes grow to 60 with 0x0300 and stay 14
  // with 0x0200. 60 is the shortest Ethernet frame without its checksum, so 59 gains one byte
  // while 60 and 1514 pass unchanged.
  for (Row row : std::vector<Row>{{14, 0x0300, 60}, {14, 0x0200, 14}, {59, 0x0100, 60},
                                  {60, 0x0300, 60}, {1514, 0x0300, 1514}}) {
    frame.assign(row.length, 0xAB);
    auto wire = Emac::transmit_image(frame.data(), frame.size(), row.control);
    EXPECT_EQ(wire.size(), row.wire);
    // The 0xAB fill tells the frame's own bytes from the padding, which must be zeros placed after
    // them.
    for (size_t i = 0; i < row.length; ++i) ASSERT_EQ(wire[i], 0xAB);
    for (size_t i = row.length; i < wire.size(); ++i) ASSERT_EQ(wire[i], 0);
  }
}

}  // namespace
