// The board's Ethernet port: models, wiring, back-end and control switches.
#include "machine/devices/emac/ethernet_devices.h"

#include "machine/board/physical_map.h"

namespace machine {

namespace {

bool parse_profile(const std::string& value, PhyProfile* profile) {
  static const std::pair<const char*, PhyProfile> kNames[] = {
      {"A", PhyProfile::A}, {"B", PhyProfile::B}, {"C", PhyProfile::C}, {"D", PhyProfile::D},
      {"E", PhyProfile::E}, {"F", PhyProfile::F}, {"G", PhyProfile::G}, {"H", PhyProfile::H},
      {"I", PhyProfile::I}, {"J", PhyProfile::J}, {"K", PhyProfile::K}, {"L", PhyProfile::L},
      {"M", PhyProfile::M}, {"generic", PhyProfile::Generic}};
  for (const auto& [name, p] : kNames)
    if (value == name) {
      *profile = p;
      return true;
    }
  return false;
}

const char* profile_name(PhyProfile p) {
  static const char* kNames[] = {"A", "B", "C", "D", "E", "F", "G",
                                 "H", "I", "J", "K", "L", "M", "generic"};
  return kNames[int(p)];
}

}  // namespace

EthernetDevices::EthernetDevices(Ram& ram)
    : ram_(ram),
      phy_(std::make_unique<EthernetPhy>(PhyProfile::J)),
      emac0_("EMAC0", &mdio_),
      emac2_("EMAC2"),
      tah0_("TAH0"),
      zmii_("ZMII0", true),
      rgmii_("RGMII0", false),
      mal_([this](uint32_t address, uint32_t length) -> uint8_t* {
        return ram_.contains(address, length) ? ram_.host(address) : nullptr;
      }) {
  mdio_.attach(kPhyAddress, phy_.get());
  mal_.attach(kPort, &emac2_);
  mal_.on_transmit = [this](unsigned, const std::vector<uint8_t>& frame) {
    if (backend_) backend_->send(frame.data(), frame.size());
  };
}

EthernetDevices::~EthernetDevices() { close(); }

bool EthernetDevices::attach(Bus& bus, UicSet& uics, const std::string& backend_spec,
                             std::string* error) {
  struct Mapping {
    uint32_t base, size;
    BusDevice* device;
  } mappings[] = {{kEmac0Base, Emac::kRegisterBytes, &emac0_},
                  {kEmac2Base, Emac::kRegisterBytes, &emac2_},
                  {kTah0Base, Tah::kRegisterBytes, &tah0_},
                  {kZmiiBase, EthernetBridge::kRegisterBytes, &zmii_},
                  {kRgmiiBase, EthernetBridge::kRegisterBytes, &rgmii_}};
  for (const Mapping& m : mappings)
    if (!bus.map(physical_map::peripheral(m.base), m.size, m.device, error)) return false;
  if (!bus.map_dcr(Mal::kFirstDcr, Mal::kDcrCount, &mal_, error)) return false;

  struct Line {
    int vector;
    IrqLine* line;
  } lines[] = {{kTxEobVector, &mal_.tx_eob_line()}, {kRxEobVector, &mal_.rx_eob_line()},
               {kSerrVector, &mal_.serr_line()},     {kTxDeVector, &mal_.tx_de_line()},
               {kRxDeVector, &mal_.rx_de_line()},    {kEmacVector, &emac2_.irq()}};
  for (const Line& l : lines) {
    int input = 0;
    Uic* uic = uics.controller_of_vector(l.vector, &input);
    l.line->connect(uic, input, uic->input_active_high(input));
  }

  if (backend_spec.empty()) return true;
  backend_ = make_frame_backend(backend_spec, error);
  if (!backend_) return false;
  if (!backend_->open([this](const uint8_t* f, size_t n) { receive(f, n); }, error)) return false;
  backend_->set_carrier(phy_->link());
  return true;
}

void EthernetDevices::close() {
  if (backend_) backend_->close();
}

void EthernetDevices::receive(const uint8_t* frame, size_t length) {
  std::lock_guard<std::mutex> board(board_lock());
  {
    std::lock_guard<std::mutex> g(queue_lock_);
    if (queue_.size() >= kQueueLimit) {
      ++queue_overflows_;
      return;
    }
    queue_.emplace_back(frame, frame + length);
  }
  if (on_input) on_input();
}

void EthernetDevices::take_input() {
  for (;;) {
    std::vector<uint8_t> frame;
    {
      std::lock_guard<std::mutex> g(queue_lock_);
      if (queue_.empty()) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    // With the link down nothing reaches the MAC.
    if (phy_->link()) mal_.receive(kPort, frame.data(), frame.size());
  }
}

void EthernetDevices::set_link(bool up, unsigned speed, bool full) {
  phy_->set_link(up, speed, full);
  if (backend_) backend_->set_carrier(up);
}

void EthernetDevices::add_controls(ControlRegistry& registry) {
  registry.add_switches(
      {"phy", "mal", "emac"},
      [this](const std::string& setting, std::string* error) { return set_switch(setting, error); },
      [this](std::vector<std::string>* items) { read_status(items); });
}

bool EthernetDevices::set_switch(const std::string& setting, std::string* error) {
  SwitchSetting s(setting);
  const std::string &part = s.part, &name = s.name, &value = s.value;
  auto bad = [&](const char* expected) { return s.bad_value(expected, error); };
  if (part == "phy") {
    if (name == "link") {
      if (value != "up" && value != "down") return bad("up or down");
      set_link(value == "up", phy_->speed(), phy_->full_duplex());
      return true;
    }
    if (name == "speed") {
      if (value != "10" && value != "100" && value != "1000") return bad("10, 100 or 1000");
      set_link(phy_->link(), unsigned(std::stoul(value)), phy_->full_duplex());
      return true;
    }
    if (name == "duplex") {
      if (value != "full" && value != "half") return bad("full or half");
      set_link(phy_->link(), phy_->speed(), value == "full");
      return true;
    }
    if (name == "profile") {
      PhyProfile profile;
      if (!parse_profile(value, &profile)) return bad("A to M or generic");
      auto next = std::make_unique<EthernetPhy>(profile);
      next->set_link(phy_->link(), phy_->speed(), phy_->full_duplex());
      mdio_.attach(kPhyAddress, next.get());
      phy_ = std::move(next);
      return true;
    }
    if (name == "autoneg_reads") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
          value.size() > 6)
        return bad("a whole number up to 999999");
      phy_->set_autoneg_reads(unsigned(std::stoul(value)));
      return true;
    }
  } else if (part == "mal") {
    bool action = value == "1";
    if (name == "tx_fail" || name == "rx_bad" || name == "tx_de" || name == "rx_de") {
      if (!action) return bad("1");
      if (name == "tx_fail") mal_.fail_next_transmit(kPort);
      if (name == "rx_bad") mal_.bad_next_receive(kPort);
      if (name == "tx_de" || name == "rx_de") mal_.raise_descriptor_error(name == "tx_de", kPort);
      return true;
    }
    if (name == "serr") {
      if (value != "between" && value != "mid") return bad("between or mid");
      // An error kind that the driver recovers from (not a bus timeout with its fatal bits).
      mal_.raise_system_error(kPort, 0x40000000, value == "mid");
      return true;
    }
  } else if (part == "emac") {
    if (name == "stacr") {
      if (value != "normal" && value != "silent") return bad("normal or silent");
      silent_stacr_ = value == "silent";
      emac0_.set_stacr_accesses(silent_stacr_ ? Emac::kNever : Emac::kDefaultStacrAccesses);
      return true;
    }
    if (name == "soft_reset") {
      if (value != "normal" && value != "never") return bad("normal or never");
      stuck_reset_ = value == "never";
      unsigned n = stuck_reset_ ? Emac::kNever : Emac::kDefaultSoftResetAccesses;
      emac2_.set_soft_reset_accesses(n);
      tah0_.set_soft_reset_accesses(n);
      return true;
    }
  }
  return s.unknown(error);
}

void EthernetDevices::read_status(std::vector<std::string>* items) const {
  auto item = [items](const std::string& name, const std::string& value) {
    add_status_item(items, name, value);
  };
  auto hex = [](uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", v);
    return std::string(text);
  };
  item("phy.link", phy_->link() ? "up" : "down");
  item("phy.speed", std::to_string(phy_->speed()));
  item("phy.duplex", phy_->full_duplex() ? "full" : "half");
  item("phy.profile", profile_name(phy_->profile()));
  item("emac.stacr", silent_stacr_ ? "silent" : "normal");
  item("emac.soft_reset", stuck_reset_ ? "never" : "normal");
  const Mal::Counters& c = mal_.counters(kPort);
  item("eth.tx_frames", std::to_string(c.tx_frames));
  item("eth.tx_bytes", std::to_string(c.tx_bytes));
  item("eth.rx_frames", std::to_string(c.rx_frames));
  item("eth.rx_bytes", std::to_string(c.rx_bytes));
  item("eth.rx_dropped", std::to_string(c.rx_dropped));
  item("eth.rx_filtered", std::to_string(c.rx_filtered));
  item("eth.tx_failed", std::to_string(c.tx_failed));
  item("eth.rx_bad", std::to_string(c.rx_bad));
  item("eth.system_errors", std::to_string(c.system_errors));
  item("eth.queue_overflows", std::to_string(queue_overflows_));
  if (backend_) {
    FrameBackend::Counters b = backend_->counters();
    item("eth.wire_sent", std::to_string(b.sent));
    item("eth.wire_received", std::to_string(b.received));
    item("eth.wire_runts", std::to_string(b.runts));
    item("eth.wire_giants", std::to_string(b.giants));
    item("eth.wire_send_errors", std::to_string(b.send_errors));
  }
  item("eth.mr0", hex(emac2_.mr0()));
  item("eth.mr1", hex(emac2_.mr1()));
  item("eth.rmr", hex(emac2_.rmr()));
  item("eth.zmii_fer", hex(zmii_.fer()));
  item("eth.zmii_ssr", hex(zmii_.ssr()));
  item("eth.rgmii_fer", hex(rgmii_.fer()));
  item("eth.rgmii_ssr", hex(rgmii_.ssr()));
  item("eth.phy_writes", std::to_string(phy_->writes().size()));
  item("eth.phy_link_reads", std::to_string(phy_->link_reads()));
  item("eth.mdio_operations", std::to_string(emac0_.mdio_operations()));
  item("eth.soft_resets", std::to_string(emac2_.soft_resets()));
}

}  // namespace machine
