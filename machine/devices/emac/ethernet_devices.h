// The board's Ethernet port as fitted: EMAC0 (whose STACR is every port's MDIO engine), EMAC2
// with TAH0 in front of it, the ZMII and RGMII bridges, the MAL, and the PHY on MDIO address
// kPhyAddress, with the frame back-end (--eth) on the wire side.  EMAC1 and EMAC3 are not
// wired out on this board; their MAL channels have no MAC.
//
// Host frames only queue (the back-end's helper thread); the processor thread hands them to the
// MAL in take_input(), as the serial lines do with their bytes.  The queue holds kQueueLimit
// frames; more are dropped and counted (a wire has no flow control).
//
// Control switches (part.switch=value, on the control socket):
//   phy.link=up|down  phy.speed=10|100|1000  phy.duplex=full|half  phy.profile=A..M|generic
//   phy.autoneg_reads=N                      the PHY's negotiation delay, in MDIO reads
//   mal.tx_fail=1  mal.rx_bad=1              the next transmitted frame fails / received is bad
//   mal.serr=between|mid                     a system error now / inside the next frame
//   mal.tx_de=1  mal.rx_de=1                 a descriptor error interrupt
//   emac.stacr=normal|silent                 MDIO completes, or never does
//   emac.soft_reset=normal|never             the MR0 (and TAH) soft reset clears, or never does
// and status items eth.* (the back-end's and the MAL's counters, the PHY's link, MR1, the
// bridges' registers, the PHY's reads of its link state since the link last changed).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/backends/frame_backend.h"
#include "machine/bus/bus.h"
#include "machine/control/control_registry.h"
#include "machine/devices/emac/emac.h"
#include "machine/devices/mal/mal.h"
#include "machine/devices/phy/ethernet_phy.h"
#include "machine/devices/uic/uic.h"
#include "machine/ram/ram.h"

namespace machine {

class EthernetDevices {
 public:
  static constexpr uint32_t kEmac0Base = 0xE0000800, kEmac2Base = 0xE0000C00,
                            kTah0Base = 0xE0000B00, kZmiiBase = 0xE0000780,
                            kRgmiiBase = 0xE0000790;
  static constexpr unsigned kPort = 2;        // EMAC2, MAL channel 2
  static constexpr unsigned kPhyAddress = 1;
  static constexpr size_t kQueueLimit = 4096;

  // The lines' vectors: MAL transmit and receive end-of-buffer (UIC0), MAL system error and
  // transmit and receive descriptor errors (UIC1), EMAC2 (UIC2).
  static constexpr int kTxEobVector = 42, kRxEobVector = 43, kSerrVector = 64,
                       kTxDeVector = 65, kRxDeVector = 66, kEmacVector = 96;

  explicit EthernetDevices(Ram& ram);
  ~EthernetDevices();

  // Maps the registers (peripherals relative to the board's peripheral window) and the MAL's
  // DCRs, wires the lines, and opens the back-end (spec empty: no wire).  False with a message.
  bool attach(Bus& bus, UicSet& uics, const std::string& backend_spec,
              std::string* error);
  void close();

  // Called (board lock held, on the back-end's thread) when frames were queued.
  std::function<void()> on_input;
  // Processor thread, board lock held: queued frames to the MAL.
  void take_input();

  void add_controls(ControlRegistry& registry);
  bool set_switch(const std::string& setting, std::string* error);
  void read_status(std::vector<std::string>* items) const;

  EthernetPhy& phy() { return *phy_; }
  Mal& mal() { return mal_; }
  Emac& emac2() { return emac2_; }

 private:
  void receive(const uint8_t* frame, size_t length);
  void set_link(bool up, unsigned speed, bool full);

  Ram& ram_;
  MdioBus mdio_;
  std::unique_ptr<EthernetPhy> phy_;
  Emac emac0_, emac2_;
  Tah tah0_;
  EthernetBridge zmii_, rgmii_;
  Mal mal_;
  std::unique_ptr<FrameBackend> backend_;
  std::mutex queue_lock_;
  std::deque<std::vector<uint8_t>> queue_;
  uint64_t queue_overflows_ = 0;
  bool silent_stacr_ = false, stuck_reset_ = false;
  std::string serr_mode_ = "off";
};

}  // namespace machine
