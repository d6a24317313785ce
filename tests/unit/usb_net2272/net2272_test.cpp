// The Net2272 model as a driver and a host see it: registers, buffers, the control pipe, bulk
// endpoints, virtual endpoints, bus events, the interrupt line and the fault switches.
#include "machine/devices/net2272/net2272.h"

#include <gtest/gtest.h>

#include <vector>

namespace machine {
namespace {

using Answer = Net2272::Answer;

struct LevelSink : IrqSink {
  bool high = true;
  void set_input_level(int, bool h) override { high = h; }
};

// The processor's view: byte registers at base + 2r, the rest through 0x00/0x01.
struct Chip {
  Net2272 n;
  LevelSink sink;
  Chip() { n.irq().connect(&sink, Net2272::kUic0Input, false); }
  uint8_t rd(uint8_t r) {
    uint32_t v = 0;
    if (r < 0x20) {
      EXPECT_TRUE(n.read(2u * r, 1, v));
    } else {
      EXPECT_TRUE(n.write(0, 1, r));
      EXPECT_TRUE(n.read(2, 1, v));
    }
    return uint8_t(v);
  }
  void wr(uint8_t r, uint8_t v) {
    if (r < 0x20) {
      EXPECT_TRUE(n.write(2u * r, 1, v));
    } else {
      EXPECT_TRUE(n.write(0, 1, r));
      EXPECT_TRUE(n.write(2, 1, v));
    }
  }
  uint16_t rd16() {
    uint32_t v = 0;
    EXPECT_TRUE(n.read(2u * Net2272::EP_DATA, 2, v));
    return uint16_t(v);
  }
  void wr16(uint16_t v) { EXPECT_TRUE(n.write(2u * Net2272::EP_DATA, 2, v)); }
  void wide(bool on) { wr(Net2272::LOCCTL, on ? 1 : 0); }
  // Powered, attached and reset at the given speed.
  void plug(bool high = true) {
    n.set_vbus(true);
    wr(Net2272::USBCTL0, Net2272::kCtl0Connect);
    n.bus_reset(high);
    wr(Net2272::IRQSTAT1, 0xF7);
  }
  // Writes bytes into the paged endpoint: 16-bit words, an odd last byte 8 bits wide.
  void load(const std::vector<uint8_t>& bytes, bool end_short) {
    size_t i = 0;
    wide(true);
    for (; i + 1 < bytes.size(); i += 2) wr16(uint16_t(bytes[i] << 8 | bytes[i + 1]));
    wide(false);
    if (i < bytes.size()) wr(Net2272::EP_DATA, bytes[i]);
    if (end_short) {
      wr(Net2272::EP_TRANSFER2, 0);
      wr(Net2272::EP_TRANSFER1, 0);
      wr(Net2272::EP_TRANSFER0, 0);
    }
  }
  std::vector<uint8_t> unload() {
    size_t left = rd(Net2272::EP_AVAIL0) | rd(Net2272::EP_AVAIL1) << 8;
    std::vector<uint8_t> out;
    wide(true);
    while (left >= 2) {
      uint16_t v = rd16();
      out.push_back(uint8_t(v >> 8));
      out.push_back(uint8_t(v));
      left -= 2;
    }
    wide(false);
    if (left) out.push_back(rd(Net2272::EP_DATA));
    return out;
  }
  // Chip endpoint `chip` serving logical endpoint `ep`, bulk, with the given packet size.
  void configure(uint8_t chip, uint8_t ep, bool in, unsigned size) {
    wr(Net2272::PAGESEL, chip);
    wr(Net2272::EP_MAXPKT0, uint8_t(size));
    wr(Net2272::EP_MAXPKT1, uint8_t(size >> 8));
    wr(Net2272::EP_RSPSET, Net2272::kRspAutoValidate);
    wr(Net2272::EP_CFG, uint8_t(ep | (in ? Net2272::kCfgIn : 0) | 2 << 5 | Net2272::kCfgEnable));
  }
};

std::vector<uint8_t> bytes(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(first + i);
  return v;
}

const uint8_t kGetDevice[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
const uint8_t kSetAddress5[8] = {0x00, 5, 5, 0, 0, 0, 0, 0};

TEST(Net2272Model, RegistersSitTwoBytesApartAndTheRestGoThroughTheAddressPair) {
  Chip c;
  c.wr(Net2272::PAGESEL, 2);
  uint32_t v = 0;
  ASSERT_TRUE(c.n.read(2 * Net2272::PAGESEL, 1, v));
  EXPECT_EQ(v, 2u);
  EXPECT_FALSE(c.n.read(2 * Net2272::PAGESEL + 1, 1, v)) << "odd addresses are not decoded";
  EXPECT_FALSE(c.n.read(Net2272::kSize, 1, v));
  c.wr(Net2272::EP_MAXPKT0, 0x34);  // paged: chip endpoint 2
  c.wr(Net2272::PAGESEL, 1);
  EXPECT_EQ(c.rd(Net2272::EP_MAXPKT0), 0);
  c.wr(Net2272::PAGESEL, 2);
  EXPECT_EQ(c.rd(Net2272::EP_MAXPKT0), 0x34);
  c.wr(Net2272::PAGESEL, 0);
  EXPECT_EQ(c.rd(Net2272::EP_MAXPKT0), 64) << "endpoint 0 starts at 64";
}

TEST(Net2272Model, NothingAnswersWithoutPowerPullUpOrAtAnotherAddress) {
  Chip c;
  std::vector<uint8_t> packet;
  EXPECT_EQ(c.n.setup(0, 0, kGetDevice), Answer::None);  // no VBUS
  c.n.set_vbus(true);
  c.n.bus_reset(true);
  EXPECT_EQ(c.n.setup(0, 0, kGetDevice), Answer::None);  // not connected
  c.wr(Net2272::USBCTL0, Net2272::kCtl0Connect);
  EXPECT_EQ(c.n.setup(3, 0, kGetDevice), Answer::None);
  EXPECT_EQ(c.n.in(3, 0, &packet), Answer::None);
  EXPECT_EQ(c.n.setup(0, 0, kGetDevice), Answer::Ack);
}

TEST(Net2272Model, ControlReadDeliversTheSetupBytesAndHoldsTheStatusStage) {
  Chip c;
  c.plug();
  c.wr(Net2272::IRQENB0, Net2272::kIrq0Setup | 1);
  EXPECT_TRUE(c.sink.high) << "the line is active low and idle";
  ASSERT_EQ(c.n.setup(0, 0, kGetDevice), Answer::Ack);
  EXPECT_FALSE(c.sink.high);
  EXPECT_EQ(c.rd(Net2272::IRQSTAT0) & Net2272::kIrq0Setup, Net2272::kIrq0Setup);
  for (int i = 0; i < 8; i++) EXPECT_EQ(c.rd(uint8_t(Net2272::SETUP0 + i)), kGetDevice[i]);
  c.wr(Net2272::IRQSTAT0, Net2272::kIrq0Setup);
  EXPECT_TRUE(c.sink.high);

  std::vector<uint8_t> packet;
  EXPECT_EQ(c.n.in(0, 0, &packet), Answer::Nak) << "nothing loaded yet";
  c.wr(Net2272::PAGESEL, 0);
  c.wr(Net2272::EP_IRQENB, Net2272::kStat0Transmitted);
  c.load(bytes(18), true);
  ASSERT_EQ(c.n.in(0, 0, &packet), Answer::Data);
  EXPECT_EQ(packet, bytes(18)) << "the high byte of a 16-bit write goes first";
  EXPECT_EQ(c.rd(Net2272::EP_STAT0) & Net2272::kStat0Transmitted, Net2272::kStat0Transmitted);
  EXPECT_FALSE(c.sink.high) << "chip endpoint 0 is summarised in status 0 bit 0";
  c.wr(Net2272::EP_STAT0, Net2272::kStat0Transmitted);

  EXPECT_EQ(c.n.out(0, 0, nullptr, 0), Answer::Nak) << "status stage held after SETUP";
  c.wr(Net2272::EP_RSPCLR, Net2272::kRspHold);
  EXPECT_EQ(c.n.out(0, 0, nullptr, 0), Answer::Ack);
  EXPECT_EQ(c.rd(Net2272::EP_BUFF_STATES) & 3, 2) << "the zero-length status packet is local";
  EXPECT_EQ(c.rd(Net2272::EP_AVAIL0), 0);
  c.rd(Net2272::EP_DATA);
  EXPECT_EQ(c.rd(Net2272::EP_BUFF_STATES) & 3, 0) << "one read consumes it";
  EXPECT_EQ(c.n.in(0, 0, &packet), Answer::Nak) << "the transfer is over";
}

TEST(Net2272Model, FullPacketsValidateThemselvesOnEndpointZero) {
  Chip c;
  c.plug();
  uint8_t get64[8] = {0x80, 6, 0, 2, 0, 0, 64, 0};
  ASSERT_EQ(c.n.setup(0, 0, get64), Answer::Ack);
  c.wr(Net2272::PAGESEL, 0);
  c.load(bytes(64), false);
  std::vector<uint8_t> packet;
  ASSERT_EQ(c.n.in(0, 0, &packet), Answer::Data);
  EXPECT_EQ(packet.size(), 64u);
}

// The address written with bit 7 counts at once; without it, after the status stage.
TEST(Net2272Model, SetAddressTakesEffectWhenTheDriverSays) {
  struct Row {
    uint8_t value;
    bool at_once;
  } rows[] = {{5 | 0x80, true}, {5, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.value));
    Chip c;
    c.plug();
    std::vector<uint8_t> packet;
    ASSERT_EQ(c.n.setup(0, 0, kSetAddress5), Answer::Ack);
    if (!row.at_once) c.wr(Net2272::OURADDR, row.value);
    c.wr(Net2272::PAGESEL, 0);
    EXPECT_EQ(c.n.in(0, 0, &packet), Answer::Nak) << "held";
    EXPECT_EQ(c.n.in(5, 0, &packet), Answer::None);
    c.wr(Net2272::EP_RSPCLR, Net2272::kRspHold);
    ASSERT_EQ(c.n.in(0, 0, &packet), Answer::Data) << "the status ZLP comes from address 0";
    EXPECT_TRUE(packet.empty());
    if (row.at_once) {
      EXPECT_EQ(c.n.address(), 0);
      c.wr(Net2272::OURADDR, row.value);
    }
    EXPECT_EQ(c.n.address(), 5);
    EXPECT_EQ(c.n.setup(0, 0, kGetDevice), Answer::None);
    EXPECT_EQ(c.n.setup(5, 0, kGetDevice), Answer::Ack);
    EXPECT_EQ(c.rd(Net2272::OURADDR) & 0x7F, 5);
  }
}

TEST(Net2272Model, BulkOutFillsBothBuffersThenNaks) {
  Chip c;
  c.plug();
  c.configure(1, 2, false, 64);
  c.wr(Net2272::EP_IRQENB, Net2272::kStat0Received);
  c.wr(Net2272::IRQENB0, 0x02);
  std::vector<uint8_t> a = bytes(64, 1), b = bytes(7, 100), d = bytes(3, 200);
  EXPECT_EQ(c.n.out(0, 2, a.data(), a.size()), Answer::Ack);
  EXPECT_FALSE(c.sink.high);
  EXPECT_EQ(c.n.out(0, 2, b.data(), b.size()), Answer::Ack);
  EXPECT_EQ(c.n.out(0, 2, d.data(), d.size()), Answer::Nak) << "both buffers full";
  std::vector<uint8_t> big = bytes(65);
  c.wr(Net2272::PAGESEL, 1);
  EXPECT_EQ(c.rd(Net2272::EP_BUFF_STATES), 2 | 2 << 2);
  EXPECT_EQ(c.unload(), a) << "oldest first";
  EXPECT_EQ(c.rd(Net2272::EP_BUFF_STATES) & 3, 0);
  EXPECT_EQ(c.n.out(0, 2, big.data(), big.size()), Answer::None) << "babble";
  EXPECT_EQ(c.unload(), b);
  EXPECT_EQ(c.rd(Net2272::EP_AVAIL0), 0);
  EXPECT_EQ(c.n.out(0, 2, d.data(), d.size()), Answer::Ack);
  c.wr(Net2272::EP_STAT1, 0x80);
  EXPECT_EQ(c.rd(Net2272::EP_BUFF_STATES), 0) << "flushed";
}

TEST(Net2272Model, InPacketsGoOutInOrderAndComeBackWhenTheEndpointTurns) {
  Chip c;
  c.plug();
  c.configure(3, 2, true, 64);
  c.load(bytes(64, 1), false);   // auto-validated
  c.load(bytes(5, 80), true);    // short
  EXPECT_EQ(c.rd(Net2272::EP_BUFF_STATES), 1 | 1 << 2);
  std::vector<uint8_t> packet;
  ASSERT_EQ(c.n.in(0, 2, &packet), Answer::Data);
  EXPECT_EQ(packet, bytes(64, 1));
  c.load(bytes(3, 40), true);
  // Clearing the IN bit makes the packets the host has not taken local data again.
  c.wr(Net2272::EP_CFG, c.rd(Net2272::EP_CFG) & ~Net2272::kCfgIn);
  EXPECT_EQ(c.unload(), bytes(5, 80));
  EXPECT_EQ(c.unload(), bytes(3, 40));
  EXPECT_EQ(c.rd(Net2272::EP_BUFF_STATES), 0);
}

TEST(Net2272Model, UnmappedEndpointsNakAndRaiseTheVirtualInterruptOnlyWhenEnabled) {
  Chip c;
  c.plug();
  c.wr(Net2272::IRQENB0, Net2272::kIrq0Virtual);
  std::vector<uint8_t> packet;
  EXPECT_EQ(c.n.in(0, 9, &packet), Answer::Nak);
  EXPECT_EQ(c.n.out(0, 2, nullptr, 0), Answer::Nak);
  EXPECT_EQ(c.rd(Net2272::VIRTIN1), 0x02);
  EXPECT_EQ(c.rd(Net2272::VIRTOUT0), 0x04);
  EXPECT_EQ(c.rd(Net2272::IRQSTAT0) & Net2272::kIrq0Virtual, 0);
  EXPECT_TRUE(c.sink.high);
  c.wr(Net2272::USBCTL1, Net2272::kCtl1VirtualEnable);
  EXPECT_EQ(c.rd(Net2272::IRQSTAT0) & Net2272::kIrq0Virtual, Net2272::kIrq0Virtual);
  EXPECT_FALSE(c.sink.high);
  c.wr(Net2272::VIRTIN1, 0x02);
  c.wr(Net2272::VIRTOUT0, 0x04);
  EXPECT_EQ(c.rd(Net2272::IRQSTAT0) & Net2272::kIrq0Virtual, 0);
  EXPECT_TRUE(c.sink.high);
}

TEST(Net2272Model, HaltStallsAndTheNextSetupClearsEndpointZero) {
  Chip c;
  c.plug();
  c.configure(2, 1, true, 512);
  c.wr(Net2272::EP_RSPSET, Net2272::kRspHalt);
  std::vector<uint8_t> packet;
  EXPECT_EQ(c.n.in(0, 1, &packet), Answer::Stall);
  c.wr(Net2272::EP_RSPCLR, Net2272::kRspHalt);
  EXPECT_EQ(c.n.in(0, 1, &packet), Answer::Nak);
  ASSERT_EQ(c.n.setup(0, 0, kGetDevice), Answer::Ack);
  c.wr(Net2272::PAGESEL, 0);
  c.wr(Net2272::EP_RSPSET, Net2272::kRspHalt);
  c.wr(Net2272::EP_RSPCLR, Net2272::kRspHold);
  EXPECT_EQ(c.n.in(0, 0, &packet), Answer::Stall);
  EXPECT_EQ(c.n.out(0, 0, nullptr, 0), Answer::Stall);
  EXPECT_EQ(c.n.setup(0, 0, kGetDevice), Answer::Ack);
  EXPECT_EQ(c.n.in(0, 0, &packet), Answer::Nak);
}

TEST(Net2272Model, BusEventsShowInStatusOneAndUsbControlOne) {
  Chip c;
  c.n.set_vbus(true);
  c.wr(Net2272::USBCTL0, Net2272::kCtl0Connect);
  c.wr(Net2272::IRQENB1, 0x70);
  struct Row {
    bool high;
    uint8_t speed_bits;
  } rows[] = {{true, Net2272::kCtl1HighSpeed}, {false, Net2272::kCtl1FullSpeed}};
  for (const Row& row : rows) {
    c.n.bus_reset(row.high);
    EXPECT_EQ(c.rd(Net2272::IRQSTAT1) & Net2272::kIrq1RootReset, Net2272::kIrq1RootReset);
    EXPECT_FALSE(c.sink.high);
    c.wr(Net2272::IRQSTAT1, Net2272::kIrq1RootReset);
    EXPECT_TRUE(c.sink.high);
    EXPECT_EQ(c.rd(Net2272::USBCTL1) & 7, Net2272::kCtl1BusPower | row.speed_bits);
  }
  ASSERT_EQ(c.n.setup(0, 0, kGetDevice), Answer::Ack);
  c.n.bus_reset(true);
  EXPECT_EQ(c.rd(Net2272::IRQSTAT0) & Net2272::kIrq0Setup, 0) << "a setup from before is void";
  c.wr(Net2272::IRQSTAT1, Net2272::kIrq1RootReset);
  c.n.suspend();
  EXPECT_EQ(c.rd(Net2272::IRQSTAT1) & 0x18, 0x18);
  std::vector<uint8_t> packet;
  EXPECT_EQ(c.n.setup(0, 0, kGetDevice), Answer::None) << "suspended";
  c.wr(Net2272::IRQSTAT1, Net2272::kIrq1SuspendChange);
  c.n.resume();
  EXPECT_EQ(c.rd(Net2272::IRQSTAT1) & 0x38, Net2272::kIrq1Resume);
  c.n.start_of_frame(0x7FE);
  EXPECT_EQ(c.rd(Net2272::FRAME0) | (c.rd(Net2272::FRAME1) & 7) << 8, 0x7FE);
  c.n.set_vbus(false);
  EXPECT_EQ(c.rd(Net2272::USBCTL1) & 7, 0);
}

TEST(Net2272Model, DataPortWidthFollowsLocalControl) {
  Chip c;
  c.plug();
  c.configure(1, 2, false, 64);
  std::vector<uint8_t> p = {0xA1, 0xB2, 0xC3};
  ASSERT_EQ(c.n.out(0, 2, p.data(), p.size()), Answer::Ack);
  c.wr(Net2272::PAGESEL, 1);
  c.wide(false);
  uint32_t v = 0;
  ASSERT_TRUE(c.n.read(2 * Net2272::EP_DATA, 2, v));
  EXPECT_EQ(v, 0xA1u) << "8 bits wide: one byte whatever the access";
  c.wide(true);
  ASSERT_TRUE(c.n.read(2 * Net2272::EP_DATA, 1, v));
  EXPECT_EQ(v, 0xB2C3u) << "16 bits wide: two bytes, the first high";
  EXPECT_EQ(c.rd(Net2272::EP_BUFF_STATES) & 3, 0);
}

TEST(Net2272Model, FaultSwitches) {
  Chip c;
  c.plug();
  c.configure(1, 1, true, 64);
  c.load(bytes(4), true);
  std::string error;
  ASSERT_TRUE(c.n.set_switch("nak_storm", "2", &error)) << error;
  std::vector<uint8_t> packet;
  EXPECT_EQ(c.n.in(0, 1, &packet), Answer::Nak);
  EXPECT_EQ(c.n.in(0, 1, &packet), Answer::Nak);
  EXPECT_EQ(c.n.in(0, 1, &packet), Answer::Data) << "the storm is over";

  ASSERT_TRUE(c.n.set_switch("enable_stuck", "1", &error));
  c.wr(Net2272::PAGESEL, 1);
  c.wr(Net2272::EP_CFG, c.rd(Net2272::EP_CFG) & ~Net2272::kCfgEnable);
  EXPECT_EQ(c.rd(Net2272::EP_CFG) & Net2272::kCfgEnable, Net2272::kCfgEnable);
  ASSERT_TRUE(c.n.set_switch("enable_stuck", "0", &error));
  c.wr(Net2272::EP_CFG, c.rd(Net2272::EP_CFG) & ~Net2272::kCfgEnable);
  EXPECT_EQ(c.rd(Net2272::EP_CFG) & Net2272::kCfgEnable, 0);

  EXPECT_FALSE(c.n.set_switch("nak_storm", "many", &error));
  EXPECT_FALSE(c.n.set_switch("enable_stuck", "2", &error));
  EXPECT_FALSE(c.n.set_switch("melt", "1", &error));
  std::vector<std::string> items;
  c.n.read_status(&items);
  EXPECT_NE(std::find(items.begin(), items.end(), "usb.nak_storm=0"), items.end());
}

TEST(Net2272Model, TestModeFourRecordsThePacketWritten) {
  Chip c;
  c.plug();
  c.wr(Net2272::USBTEST, 4);
  c.wr(Net2272::PAGESEL, 0);
  c.wr(Net2272::EP_STAT1, 0x80);
  std::vector<uint8_t> packet = bytes(53, 0x10);
  c.wide(false);
  for (uint8_t b : packet) c.wr(Net2272::EP_DATA, b);
  c.wr(Net2272::EP_TRANSFER2, 0);
  c.wr(Net2272::EP_TRANSFER1, 0);
  c.wr(Net2272::EP_TRANSFER0, 0);
  EXPECT_EQ(c.n.test_mode(), 4);
  EXPECT_EQ(c.n.test_packet(), packet);
}

}  // namespace
}  // namespace machine
