// The port's report of how often the firmware has looked at the PHY's link since it last
// changed (eth.phy_link_reads): what a test waits on after it drops the link, in place of a
// sleep on the host's clock.  Driven through the control switches and the status items, as a
// test on the control socket sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/devices/emac/ethernet_devices.h"
#include "machine/ram/ram.h"

namespace {

using machine::EthernetDevices;

std::string item(const EthernetDevices& eth, const std::string& name) {
  std::vector<std::string> items;
  eth.read_status(&items);
  for (const std::string& i : items)
    if (i.compare(0, name.size() + 1, name + "=") == 0) return i.substr(name.size() + 1);
  return "(missing)";
}

// One step: a control switch (set), or so many reads of a PHY register (reads of reg).
struct Step {
  const char* set;
  unsigned reg, reads;
  const char* count;  // eth.phy_link_reads after the step
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(EthernetLinkReads, CountTheLinkRegistersReadSinceTheLinkLastChanged) {
  const std::vector<Case> cases = {
      {"the board's part J reports its link in registers 1 and 17",
       {{nullptr, 17, 3, "3"}, {nullptr, 1, 2, "5"}}},
      {"the identifier, control and plain registers are not link reads",
       {{nullptr, 2, 1, "0"}, {nullptr, 3, 1, "0"}, {nullptr, 0, 1, "0"}, {nullptr, 9, 1, "0"}}},
      {"a drop starts the count again",
       {{nullptr, 17, 4, "4"}, {"phy.link=down", 0, 0, "0"}, {nullptr, 17, 2, "2"}}},
      {"a drop that is already there changes nothing",
       {{"phy.link=down", 0, 0, "0"}, {nullptr, 17, 2, "2"}, {"phy.link=down", 0, 0, "2"}}},
      {"so do the link's return and a new mode",
       {{"phy.link=down", 0, 0, "0"}, {nullptr, 17, 2, "2"}, {"phy.link=up", 0, 0, "0"},
        {nullptr, 17, 1, "1"}, {"phy.speed=100", 0, 0, "0"}, {nullptr, 1, 1, "1"},
        {"phy.duplex=half", 0, 0, "0"}}},
      {"another part counts its own vendor register",
       {{"phy.profile=C", 0, 0, "0"}, {nullptr, 20, 2, "2"}, {nullptr, 17, 1, "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine::Ram ram;
    EthernetDevices eth(ram);
    EXPECT_EQ(item(eth, "eth.phy_link_reads"), "0");
    for (size_t step = 0; step < c.steps.size(); ++step) {
      const Step& s = c.steps[step];
      if (s.set) {
        std::string error;
        ASSERT_TRUE(eth.set_switch(s.set, &error)) << error;
      }
      for (unsigned n = 0; n < s.reads; ++n) eth.phy().read(s.reg);
      EXPECT_EQ(item(eth, "eth.phy_link_reads"), s.count) << "after step " << step;
    }
  }
}

}  // namespace
