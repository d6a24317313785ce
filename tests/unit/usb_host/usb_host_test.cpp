// The host engine over a real --usb socket: the link and the chip model as the board runs them,
// and a small device side (played here on the processor thread) that answers enumeration and
// echoes bulk data, so that each engine behaviour meets the chip as firmware would leave it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <cstdio>
#include <thread>

#include "machine/devices/net2272/net2272.h"
#include "machine/devices/net2272/usb_link.h"
#include "tools/usbhost/usb_host.h"

namespace {

using machine::Net2272;
using usbhost::Result;

const uint8_t kDevice[18] = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x34, 0x12,
                             0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};

// The device side: a few register sequences on the chip, run after each request.
struct Device {
  explicit Device(Net2272& chip) : n(chip) {}
  Net2272& n;
  std::vector<uint8_t> pending_in;  // the rest of an endpoint-0 IN data stage
  bool in_stage = false;
  bool configured = false;
  unsigned bulk_size = 512;

  uint8_t rd(uint8_t r) {
    uint32_t v = 0;
    if (r >= 0x20) {
      n.write(0, 1, r);
      n.read(2, 1, v);
    } else {
      n.read(2u * r, 1, v);
    }
    return uint8_t(v);
  }
  void wr(uint8_t r, uint8_t v) {
    if (r >= 0x20) {
      n.write(0, 1, r);
      n.write(2, 1, v);
    } else {
      n.write(2u * r, 1, v);
    }
  }
  void load_packet(const std::vector<uint8_t>& p, unsigned max) {
    for (uint8_t b : p) wr(Net2272::EP_DATA, b);
    if (p.size() < max) {
      wr(Net2272::EP_TRANSFER2, 0);
      wr(Net2272::EP_TRANSFER1, 0);
      wr(Net2272::EP_TRANSFER0, 0);
    }
  }
  void feed_ep0() {
    wr(Net2272::PAGESEL, 0);
    if (!in_stage || (rd(Net2272::EP_BUFF_STATES) & 3) != 0) return;
    size_t n0 = std::min<size_t>(64, pending_in.size());
    std::vector<uint8_t> p(pending_in.begin(), pending_in.begin() + long(n0));
    pending_in.erase(pending_in.begin(), pending_in.begin() + long(n0));
    load_packet(p, 64);
    if (p.size() < 64 || pending_in.empty()) {
      in_stage = p.size() == 64;  // an exact multiple still owes its zero-length packet
      if (!in_stage) wr(Net2272::EP_RSPCLR, Net2272::kRspHold);
    }
  }
  void step() {
    if (rd(Net2272::IRQSTAT1) & Net2272::kIrq1RootReset) {
      wr(Net2272::IRQSTAT1, Net2272::kIrq1RootReset);
      in_stage = false;
    }
    if (rd(Net2272::IRQSTAT0) & Net2272::kIrq0Setup) {
      uint8_t s[8];
      for (int i = 0; i < 8; i++) s[i] = rd(uint8_t(Net2272::SETUP0 + i));
      wr(Net2272::IRQSTAT0, Net2272::kIrq0Setup);
      handle_setup(s);
    }
    feed_ep0();
    if (configured) echo();
  }
  void handle_setup(const uint8_t* s) {
    unsigned length = s[6] | s[7] << 8;
    wr(Net2272::PAGESEL, 0);
    auto reply = [&](const std::vector<uint8_t>& d) {
      pending_in.assign(d.begin(), d.begin() + long(std::min<size_t>(d.size(), length)));
      in_stage = true;
      feed_ep0();
    };
    if (s[0] == 0x80 && s[1] == 6) {
      uint8_t type = s[3], index = s[2];
      if (type == 1) return reply(std::vector<uint8_t>(kDevice, kDevice + 18));
      if (type == 2) {
        std::vector<uint8_t> c = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                                  7, 5, 0x82, 2, uint8_t(bulk_size), uint8_t(bulk_size >> 8), 0,
                                  7, 5, 0x02, 2, uint8_t(bulk_size), uint8_t(bulk_size >> 8), 0};
        return reply(c);
      }
      if (type == 3 && index == 0) return reply({4, 3, 0x09, 0x04});
      if (type == 3 && index <= 5) return reply({6, 3, 'S', 0, uint8_t('0' + index), 0});
    } else if (s[0] == 0 && s[1] == 5) {
      wr(Net2272::OURADDR, s[2]);  // effective after the status stage
      wr(Net2272::EP_RSPCLR, Net2272::kRspHold);
      return;
    } else if (s[0] == 0 && s[1] == 9) {
      configure();
      wr(Net2272::PAGESEL, 0);
      wr(Net2272::EP_RSPCLR, Net2272::kRspHold);
      return;
    }
    wr(Net2272::EP_RSPSET, Net2272::kRspHalt);  // anything else: stall
  }
  void configure() {
    const struct {
      uint8_t chip, cfg;
    } eps[] = {{1, 0x02 | 2 << 5 | 0x80}, {2, 0x02 | 0x10 | 2 << 5 | 0x80}};
    for (auto e : eps) {
      wr(Net2272::PAGESEL, e.chip);
      wr(Net2272::EP_MAXPKT0, uint8_t(bulk_size));
      wr(Net2272::EP_MAXPKT1, uint8_t(bulk_size >> 8));
      wr(Net2272::EP_RSPSET, Net2272::kRspAutoValidate);
      wr(Net2272::EP_CFG, e.cfg);
    }
    configured = true;
  }
  // Bulk OUT packets on chip endpoint 1 go back on chip endpoint 2 as they came, through a
  // queue of the device's own (a host sends a whole transfer before it reads one back).
  std::deque<std::vector<uint8_t>> echoes;
  void echo() {
    for (;;) {
      wr(Net2272::PAGESEL, 1);
      uint8_t out_states = rd(Net2272::EP_BUFF_STATES);
      if ((out_states & 3) != 2 && (out_states & 0xC) != 8) break;
      size_t left = rd(Net2272::EP_AVAIL0) | rd(Net2272::EP_AVAIL1) << 8;
      std::vector<uint8_t> p;
      if (!left) rd(Net2272::EP_DATA);
      while (left--) p.push_back(rd(Net2272::EP_DATA));
      echoes.push_back(std::move(p));
    }
    wr(Net2272::PAGESEL, 2);
    while (!echoes.empty()) {
      uint8_t in_states = rd(Net2272::EP_BUFF_STATES);
      if ((in_states & 3) != 0 && (in_states & 0xC) != 0) break;
      load_packet(echoes.front(), bulk_size);
      echoes.pop_front();
    }
  }
};

// The board's processor thread, cut down to the link and the device side.
class Bench : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/usbhost-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/usb";
    link_ = std::make_unique<machine::UsbLink>(chip_);
    link_->on_input = [this] {
      std::lock_guard<std::mutex> g(flag_lock_);
      work_ = true;
      flag_.notify_one();
    };
    std::string error;
    ASSERT_TRUE(link_->open("unix:" + path_, &error)) << error;
    {
      std::lock_guard<std::mutex> board(machine::board_lock());
      device_.wr(Net2272::USBCTL0, Net2272::kCtl0Connect);
    }
    processor_ = std::thread([this] {
      for (;;) {
        {
          std::unique_lock<std::mutex> g(flag_lock_);
          flag_.wait(g, [this] { return work_ || stop_; });
          if (stop_) return;
          work_ = false;
        }
        std::lock_guard<std::mutex> board(machine::board_lock());
        link_->take_input();
        device_.step();
      }
    });
    ASSERT_TRUE(host_link_.connect(path_, &error)) << error;
    // Only the test's own time-out may end a wait for the device side (a loaded host can
    // deschedule it for seconds); the NAK row sets its short time-out itself.
    host_.set_nak_timeout_ms(3600000);
  }
  void TearDown() override {
    host_link_.close();
    {
      std::lock_guard<std::mutex> g(flag_lock_);
      stop_ = true;
      flag_.notify_one();
    }
    if (processor_.joinable()) processor_.join();
    link_->close();
    rmdir(dir_.c_str());
  }
  Result enumerate(bool high, usbhost::Enumeration* e) {
    EXPECT_EQ(host_.vbus(true), Result::Ok);
    EXPECT_EQ(host_.wait_attached(3600000), Result::Ok);
    return usbhost::enumerate(host_, high, 5, true, e);
  }

  Net2272 chip_;
  Device device_{chip_};
  std::unique_ptr<machine::UsbLink> link_;
  std::mutex flag_lock_;
  std::condition_variable flag_;
  bool work_ = false, stop_ = false;
  std::thread processor_;
  std::string dir_, path_;
  usbhost::Link host_link_;
  usbhost::UsbHost host_{host_link_};
};

TEST_F(Bench, EnumerationReadsTheDescriptorsAtTheNewAddress) {
  usbhost::Enumeration e;
  ASSERT_EQ(enumerate(true, &e), Result::Ok) << host_.last_error();
  EXPECT_EQ(e.device, std::vector<uint8_t>(kDevice, kDevice + 18));
  EXPECT_EQ(e.configuration.size(), 32u);
  EXPECT_EQ(usbhost::endpoint_packet_size(e.configuration, 0x82), 512u);
  EXPECT_EQ(e.strings.size(), 5u);
  EXPECT_EQ(e.strings[3], "S3");
  EXPECT_EQ(chip_.address(), 5);
  std::string text = usbhost::describe(e);
  EXPECT_NE(text.find("bMaxPacketSize0 64"), std::string::npos) << text;
  EXPECT_NE(text.find("bEndpointAddress 0x82 bmAttributes 0x02 wMaxPacketSize 512"),
            std::string::npos);
}

TEST_F(Bench, ControlTransfersStallAndAnswerAsTheDeviceSays) {
  usbhost::Enumeration e;
  ASSERT_EQ(enumerate(false, &e), Result::Ok) << host_.last_error();
  std::vector<uint8_t> in;
  std::vector<uint8_t> s = usbhost::standard::setup(0xC0, 0x42, 0, 0, 4);
  EXPECT_EQ(host_.control(5, s.data(), {}, &in), Result::Stall);
  // The pipe serves on after a stall: the next SETUP clears it.
  s = usbhost::standard::setup(0x80, 6, 0x0100, 0, 64);
  EXPECT_EQ(host_.control(5, s.data(), {}, &in), Result::Ok);
  EXPECT_EQ(in.size(), 18u);
  // A 9-byte read of the 32-byte tree gets 9.
  s = usbhost::standard::setup(0x80, 6, 0x0200, 0, 9);
  EXPECT_EQ(host_.control(5, s.data(), {}, &in), Result::Ok);
  EXPECT_EQ(in.size(), 9u);
  // Tokens to another address get no answer.
  EXPECT_EQ(host_.control(6, s.data(), {}, &in), Result::NoAnswer);
}

TEST_F(Bench, BulkRoundTripsEverySizeWithItsZeroLengthPackets) {
  for (bool high : {true, false}) {
    SCOPED_TRACE(high ? "high speed" : "full speed");
    device_.configured = false;
    {
      std::lock_guard<std::mutex> board(machine::board_lock());
      device_.bulk_size = high ? 512 : 64;
    }
    usbhost::Enumeration e;
    ASSERT_EQ(enumerate(high, &e), Result::Ok) << host_.last_error();
    unsigned size = usbhost::endpoint_packet_size(e.configuration, 0x02);
    for (size_t n : {0, 1, 63, 64, 65, 511, 512, 513, 4096, 40000}) {
      SCOPED_TRACE(n);
      std::vector<uint8_t> data(n), back;
      for (size_t i = 0; i < n; i++) data[i] = uint8_t(i * 13 + 7);
      ASSERT_EQ(host_.bulk_out(5, 0x02, data, size, true), Result::Ok) << host_.last_error();
      ASSERT_EQ(host_.bulk_in(5, 0x82, size, n, &back), Result::Ok) << host_.last_error();
      EXPECT_EQ(back, data);
      if (n && n % size == 0) {
        std::vector<uint8_t> zlp;
        ASSERT_EQ(host_.bulk_in(5, 0x82, size, size, &zlp), Result::Ok);
        EXPECT_TRUE(zlp.empty()) << "the echoed zero-length packet ends the transfer";
      }
    }
  }
}

TEST_F(Bench, NaksRunOutAndStormsAreRiddenOut) {
  usbhost::Enumeration e;
  ASSERT_EQ(enumerate(true, &e), Result::Ok) << host_.last_error();
  host_.set_nak_timeout_ms(20);
  std::vector<uint8_t> back;
  EXPECT_EQ(host_.bulk_in(5, 0x82, 512, 512, &back), Result::NakTimeout)
      << "nothing to send: NAKed until the engine gives up";
  host_.set_nak_timeout_ms(600000);
  std::string error;
  {
    std::lock_guard<std::mutex> board(machine::board_lock());
    ASSERT_TRUE(chip_.set_switch("nak_storm", "500", &error));
  }
  std::vector<uint8_t> data(700, 0x5A);
  uint64_t before = host_.naks();
  ASSERT_EQ(host_.bulk_out(5, 0x02, data, 512, true), Result::Ok);
  ASSERT_EQ(host_.bulk_in(5, 0x82, 512, 700, &back), Result::Ok);
  EXPECT_EQ(back, data);
  EXPECT_GE(host_.naks() - before, 500u);
}

TEST_F(Bench, CapturesAreUsbmonRecords) {
  std::string pcap_path = dir_ + "/c.pcap";
  usbhost::UsbmonPcap pcap;
  std::string error;
  ASSERT_TRUE(pcap.open(pcap_path, &error)) << error;
  host_.set_capture(&pcap);
  usbhost::Enumeration e;
  ASSERT_EQ(enumerate(true, &e), Result::Ok);
  pcap.close();
  FILE* f = fopen(pcap_path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> bytes(1 << 20);
  bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
  fclose(f);
  unlink(pcap_path.c_str());
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_EQ(bytes[20], 220) << "link type 220";
  // Walk the records: a submission then a completion for each control transfer, the first
  // the 64-byte device descriptor read at address 0.
  size_t at = 24, records = 0;
  while (at + 16 <= bytes.size()) {
    uint32_t len = bytes[at + 8] | bytes[at + 9] << 8 | bytes[at + 10] << 16 | bytes[at + 11] << 24;
    const uint8_t* r = &bytes[at + 16];
    if (records == 0) {
      EXPECT_EQ(r[8], 'S');
      EXPECT_EQ(r[9], 2) << "control";
      EXPECT_EQ(r[10], 0x80);
      EXPECT_EQ(r[11], 0) << "address 0";
      EXPECT_EQ(r[40 + 1], 6) << "GET_DESCRIPTOR in the setup bytes";
    }
    if (records == 1) {
      EXPECT_EQ(r[8], 'C');
      EXPECT_EQ(len, 64u + 18u) << "the completion carries the 18 bytes read";
    }
    at += 16 + len;
    records++;
  }
  EXPECT_EQ(at, bytes.size());
  EXPECT_GE(records, 2u * 10);
}

// The link frames what a host sends: bad requests are refused one by one.
TEST_F(Bench, MalformedRequestsGetAnErrorAndTheLinkServesOn) {
  usbwire::Header reply;
  std::vector<uint8_t> payload;
  std::string error;
  EXPECT_FALSE(host_link_.exchange({0x42, 0, 0, 0, 0}, {}, &reply, &payload, &error));
  EXPECT_EQ(reply.kind, usbwire::kError);
  EXPECT_NE(error.find("unknown request kind 66"), std::string::npos) << error;
  EXPECT_FALSE(host_link_.exchange({usbwire::kSetup, 0, 0, 0, 0}, {1, 2, 3}, &reply, &payload,
                                   &error));
  EXPECT_EQ(reply.kind, usbwire::kError);
  usbhost::BusState s;
  EXPECT_EQ(host_.state(&s), Result::Ok);
  EXPECT_TRUE(!s.vbus);
}

}  // namespace
