#pragma once
// A PPP interface of the stack on an in-memory serial line, read and fed with the peer's
// framing of ppp_line.h.  Time is the stack's virtual clock (FrameHarness::ticks).
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tcpip/core/link/tf_ppp.h"
#include "tests/unit/tcpip_ppp/ppp_line.h"
#include "tests/unit/tcpip/tf_harness.h"


// Control packets and options.
Bytes pppPacket(uint8_t code, uint8_t identifier, const Bytes& data);
Bytes pppOption(uint8_t type, const Bytes& data);
Bytes be16(uint16_t v);
Bytes be32(uint32_t v);
Bytes operator+(Bytes a, const Bytes& b);
Bytes textBytes(const std::string& s);

struct PppLine {
  NetInterface* ifp = nullptr;
  Bytes line;                  // what the link wrote to the line
  std::vector<uint32_t> chunks;  // the size of every driver send
  std::vector<int32_t> lastFlags;
  std::vector<int32_t> events;   // owner events, in order
  std::deque<Bytes> rx;
  int32_t refuseSends = 0;     // driver sends to refuse (255)
  PppLine* wire = nullptr;     // the other end, for two links joined by pump()
  // Called after each owner event is recorded, as the owner would act on it.
  std::function<void(PppLine& line, int32_t event)> onEvent;

  // Adds "ppp<n>" on the client or server link layer (n unique in the process).
  void add(bool server);
  // The interface outlives the test that made it (the stack runs on): from then on its line
  // goes nowhere.
  ~PppLine();
  // Configures address slot 0 as the serial glue does (/32, flags 0x0300, 5 buffers).
  int32_t configure(uint32_t address);
  int32_t option(uint32_t protocol, int32_t side, int32_t option, const Bytes& value);
  int32_t option8(uint32_t protocol, int32_t side, int32_t option, uint8_t value) {
    return this->option(protocol, side, option, Bytes{value});
  }
  // Hands the bytes to the stack as the driver's next receive.
  void feed(const Bytes& bytes);
  void send(uint16_t protocol, const Bytes& info, uint32_t accm = 0xFFFFFFFFu) {
    feed(pppTestFrame(protocol, info, accm));
  }
  // The frames written since the last call.
  std::vector<PppFrame> frames();
  PppLink* link() const { return tfPppLinkOf(ifp); }
  uint8_t lcpState() const { return link()->lcp.state; }
  bool hasEvent(int32_t e) const;
};

// Moves bytes between two joined lines until neither writes any more (at most `rounds`).
void pppPump(PppLine& a, PppLine& b, int rounds = 64);
// Runs the stack's clock for `ms` virtual milliseconds, pumping the lines after each tick.
void pppRun(uint32_t ms, PppLine* a = nullptr, PppLine* b = nullptr);

// Control packets of one protocol among frames: code, identifier, data (after the length).
struct PppControl {
  uint8_t code = 0;
  uint8_t identifier = 0;
  Bytes data;
};
std::vector<PppControl> pppControls(const std::vector<PppFrame>& frames, uint16_t protocol);
// Brings LCP to Opened: the peer asks for `peer_options`, then acknowledges the link's own
// request.  Answers the frames the link wrote meanwhile.
std::vector<PppFrame> pppOpenLcp(PppLine& l, const Bytes& peer_options = {});
