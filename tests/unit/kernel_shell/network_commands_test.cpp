// "nc", "ncppp" and "bl" over the settings records: what each line shows, what it stores, and
// the values refused without a change.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kernel_services/shell/kernel_shell.h"
#include "kernel_services/shell/network_commands.h"

// The command code and the tests share these records, so a test can check what a line stored
// directly as well as through the printed display.
NetInterfaceConfig NetInterfaceConfigs[kNetInterfaceCount];

namespace {

// What the stubbed board save returns: 0 makes "nc s" report the settings as saved, 1 as not
// saved.
uint32_t SaveAnswer;
uint32_t Saves;
std::vector<std::string> Out;

// The print callback has no context argument, so lines are gathered in a global. Each is copied
// into a string, which keeps it intact if the command reuses its line buffer.
void Print(const char* text) { Out.push_back(text); }

// Each test types lines through Run and then checks three things: the returned status, the lines
// gathered in Out, and the global settings the command changed. Those globals outlive a test, so
// SetUp puts every one back.
class NetworkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(NetInterfaceConfigs, 0, sizeof NetInterfaceConfigs);
    memset(&KernelPppSettings, 0, sizeof KernelPppSettings);
    // The zero left by memset would be a usable device number. This value is none, so "ncppp"
    // options are refused until a "devno" line names a device.
    KernelPppSettings.DeviceNumber = 0xffffffffu;
    // Naming device n raises this count to n + 1 where needed, so the tests see it go from 1 to 5
    // after "d4".
    ConfiguredInterfaceCount = 1;
    BoardLocation = 0;
    SaveAnswer = 0;
    Saves = 0;
    Out.clear();
  }
  uint32_t Run(const char* text) {
    // Only the latest line's output is kept, so every expectation on Out is about the last Run.
    Out.clear();
    char line[256];
    strncpy(line, text, sizeof line - 1);
    // strncpy adds no NUL when the text fills all 255 bytes it may copy.
    line[sizeof line - 1] = 0;
    // "ncppp" must be tried before "nc", which is its prefix and would otherwise take every PPP
    // line.
    if (strncmp(line, "ncppp", 5) == 0) return NcppppCommand(line, Print);
    if (strncmp(line, "nc", 2) == 0) return NcCommand(line, Print);
    return BoardLocationCommand(line, Print);
  }
  // The whole line has to match, so column padding, leading blanks and tabs are part of what is
  // tested.
  bool Shows(const std::string& line) const {
    for (const auto& l : Out)
      if (l == line) return true;
    return false;
  }
  // Looks for the first line of the "nc" usage only; "ncppp" has a usage text of its own.
  bool ShowsUsage() const { return Shows("Usage: \tnc [d<dev>] [[e EthernetAddress] | [i IPAddress] | [g Default Gateway] |"); }
};

}  // namespace

uint32_t BSP_SaveNetworkSettings() {
  Saves++;
  return SaveAnswer;
}

// Indexes run from 0 to 4. Both 5 and 300 are refused, with different messages, and neither may
// raise the interface count.
TEST_F(NetworkCommands, DeviceNumbersBeyondTheFiveInterfacesAreRefused) {
  EXPECT_EQ(Run("nc d5"), 0u);
  EXPECT_TRUE(Shows("Devno is out of range."));
  EXPECT_TRUE(ShowsUsage());
  EXPECT_EQ(ConfiguredInterfaceCount, 1u);
  EXPECT_EQ(Run("nc d300"), 0u);
  EXPECT_TRUE(Shows("Incorrect interface number. "));
  EXPECT_EQ(ConfiguredInterfaceCount, 1u);
  EXPECT_EQ(Run("nc d4"), 1u);
  EXPECT_TRUE(Shows("Network Configuration: Device 4"));
  EXPECT_EQ(ConfiguredInterfaceCount, 5u);
  EXPECT_EQ(Out.back(), "");
}

TEST_F(NetworkCommands, AddressesAreStoredInTheirRecordAndOctetsAbove255Refused) {
  EXPECT_EQ(Run("nc d1 i 192.0.2.2"), 1u);
  EXPECT_EQ(NetInterfaceConfigs[1].IpAddress, 0xc0000202u);
  EXPECT_TRUE(Shows(" IP Address       (I): 192.0.2.2"));
  EXPECT_EQ(ConfiguredInterfaceCount, 2u);
  struct Case {
    const char* line;
    const char* message;
  } refused[] = {
      {"nc i 10.0.0.300", "Failed to parse IP address."},
      {"nc i 10.0.0", "Failed to parse IP address."},
      {"nc n 255.255.256.0", "Failed to parse netmask. "},
      {"nc g 1.2.3.1000", "Failed to parse gateway IP address."},
      {"nc m x.1.2.3", "Failed to parse name server IP address."},
      {"nc e 00:11:22:33:44", "Failed to parse Ethernet address. "},
      {"nc p maybe", "Invalid input."},
      {"nc q 1", "default...."},
  };
  // Each refusal has to return 0, name the bad field and print the usage.
  for (const Case& c : refused) {
    EXPECT_EQ(Run(c.line), 0u) << c.line;
    EXPECT_TRUE(Shows(c.message)) << c.line;
    EXPECT_TRUE(ShowsUsage()) << c.line;
  }
  // Lines without "d<dev>" work on record zero. It is still all zero from SetUp, so a partly
  // parsed address stored there would show.
  EXPECT_EQ(NetInterfaceConfigs[0].IpAddress, 0u);
  EXPECT_EQ(NetInterfaceConfigs[0].Netmask, 0u);
  EXPECT_EQ(NetInterfaceConfigs[0].DefaultGateway, 0u);
  // One-digit bytes and upper-case digits are accepted; the display pads to two digits in lower
  // case.
  EXPECT_EQ(Run("nc e 0:1a:2B:33:44:5"), 1u);
  EXPECT_TRUE(Shows(" Ethernet Address (E): 00:1a:2b:33:44:05"));
}

TEST_F(NetworkCommands, TimezoneOffsetsStayWithinTwelveHours) {
  EXPECT_EQ(Run("nc z -12"), 1u);
  EXPECT_EQ(NetInterfaceConfigs[0].SntpTimezoneMinutes, -720);
  EXPECT_TRUE(Shows(" SNTP Timezone    (Z): UTC-12:00"));
  // 12:30 would be 750 minutes, past the limit of 720. The others have 60 minutes, an hour of 13,
  // no hour, and no value. The stored -720 must survive them all.
  for (const char* line : {"nc z 12:30", "nc z 5:60", "nc z -13", "nc z :30", "nc z"}) {
    EXPECT_EQ(Run(line), 0u) << line;
    EXPECT_TRUE(ShowsUsage()) << line;
    EXPECT_EQ(NetInterfaceConfigs[0].SntpTimezoneMinutes, -720) << line;
  }
  // The sign covers the minutes too: -3:05 is -(180 + 5) = -185. In -0:30 the hour alone cannot
  // carry the sign, yet the result must be -30.
  struct Case {
    const char* line;
    int32_t minutes;
    const char* shown;
  } accepted[] = {{"nc z 5:30", 330, " SNTP Timezone    (Z): UTC+5:30"},
                  {"nc z -3:05", -185, " SNTP Timezone    (Z): UTC-3:05"},
                  {"nc z -0:30", -30, " SNTP Timezone    (Z): UTC-0:30"},
                  {"nc z 0", 0, " SNTP Timezone    (Z): UTC+0:00"}};
  for (const Case& c : accepted) {
    EXPECT_EQ(Run(c.line), 1u) << c.line;
    EXPECT_EQ(NetInterfaceConfigs[0].SntpTimezoneMinutes, c.minutes) << c.line;
    EXPECT_TRUE(Shows(c.shown)) << c.line;
  }
}

TEST_F(NetworkCommands, RecordZeroOptionsAndTheirDisplay) {
  EXPECT_EQ(Run("nc h probe one"), 1u);
  EXPECT_STREQ(NetInterfaceConfigs[0].HostName, "probe one");
  EXPECT_EQ(Run("nc f boot/image.elf"), 1u);
  // The value may follow its option letter without a blank.
  EXPECT_EQ(Run("nc b1"), 1u);
  EXPECT_EQ(Run("nc l 30"), 1u);
  EXPECT_EQ(Run("nc o 0x40"), 1u);
  EXPECT_EQ(Run("nc P on"), 1u);
  // These lines all come from the last command, "nc P on", which displays the whole configuration,
  // so they also show that the earlier settings were kept.
  EXPECT_TRUE(Shows(" Hostname         (H): probe one"));
  EXPECT_TRUE(Shows(" Boot Filename    (F): boot/image.elf"));
  EXPECT_TRUE(Shows(" TFTP Boot        (B): ON"));
  EXPECT_TRUE(Shows(" TFTP Boot Delay  (L): 30"));
  EXPECT_TRUE(Shows(" SNTP Poll Intv   (O): 64"));
  EXPECT_TRUE(Shows(" DHCP             (P): ON"));
  EXPECT_TRUE(Shows(" Default Gateway  (G): <Unspecified>"));
  for (const char* line : {"nc b 2", "nc o -1", "nc l 256"}) EXPECT_EQ(Run(line), 0u) << line;
  EXPECT_EQ(NetInterfaceConfigs[0].BootDelay, 30);
  EXPECT_EQ(NetInterfaceConfigs[0].SntpPollInterval, 64);
  // The gateway shown is the first interface's that has one.
  EXPECT_EQ(Run("nc d3 g 192.0.2.1"), 1u);
  EXPECT_EQ(Run("nc"), 1u);
  EXPECT_TRUE(Shows(" Default Gateway  (G): 192.0.2.1"));
}

TEST_F(NetworkCommands, SaveReportsTheBoardsAnswerAndKeepsTheSettings) {
  Run("nc i 192.0.2.2");
  EXPECT_EQ(Run("nc s"), 1u);
  EXPECT_EQ(Saves, 1u);
  // The full output is compared: a save prints its result without the settings display.
  EXPECT_EQ(Out, (std::vector<std::string>{"", "", "", "Network config saved to non-volatile memory"}));
  SaveAnswer = 1;
  // A failed save still returns 1, so only the text tells it from a good one.
  EXPECT_EQ(Run("nc s"), 1u);
  EXPECT_EQ(Out.back(), "Network config not saved to non-volatile memory");
  EXPECT_EQ(NetInterfaceConfigs[0].IpAddress, 0xc0000202u);
}

// Most refused "ncppp" lines return 1 just as accepted ones do, so the message and the stored
// value have to be checked.
TEST_F(NetworkCommands, PppNeedsItsDeviceFirstAndHidesItsSecrets) {
  EXPECT_EQ(Run("ncppp chap on"), 1u);
  EXPECT_TRUE(Shows("Invalid PPP interface.  Please configure PPP device first."));
  EXPECT_EQ(KernelPppSettings.UseChap, 0);
  EXPECT_EQ(Run("ncppp devno 2"), 1u);
  EXPECT_EQ(KernelPppSettings.DeviceNumber, 2u);
  EXPECT_EQ(ConfiguredInterfaceCount, 3u);
  EXPECT_EQ(NetPppDeviceNumber(), 2u);
  EXPECT_EQ(Run("ncppp chap on"), 1u);
  EXPECT_EQ(KernelPppSettings.UseChap, 1);
  EXPECT_TRUE(Shows(" Use CHAP             (chap): ON"));
  EXPECT_EQ(Run("ncppp passwd hunter2"), 1u);
  EXPECT_EQ(Run("ncppp secret s3cret"), 1u);
  EXPECT_TRUE(Shows(" Password           (passwd): ********"));
  EXPECT_TRUE(Shows(" CHAP/PAP Secret    (secret): ********"));
  // Out holds the display after "secret", when both texts are set, so neither may appear there in
  // clear, not even as an echo.
  for (const auto& l : Out) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos);
    EXPECT_EQ(l.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(Run("ncppp dhcp sometimes"), 1u);
  EXPECT_TRUE(Shows("Invalid dhcp setting"));
  EXPECT_TRUE(Shows("\tncppp devno <n>         Define PPP interface"));
  EXPECT_EQ(Run("ncppp ip 198.51.100.7"), 1u);
  EXPECT_TRUE(Shows(" Default IP             (ip): 198.51.100.7"));
  EXPECT_EQ(Run("ncppp bogus"), 1u);
  EXPECT_TRUE(Shows("Invalid command"));
}

TEST_F(NetworkCommands, PppTextsHoldThirtyOneCharacters) {
  // Without a device the "user" lines would be refused before their length mattered.
  Run("ncppp devno 0");
  std::string ok(31, 'u'), too_long(32, 'v');
  EXPECT_EQ(Run(("ncppp user " + ok).c_str()), 1u);
  EXPECT_EQ(std::string(KernelPppSettings.User), ok);
  // Unlike the other PPP refusals tested here, an overlong text returns 0. It is not cut to fit:
  // the earlier name stays whole.
  EXPECT_EQ(Run(("ncppp user " + too_long).c_str()), 0u);
  EXPECT_EQ(Out, (std::vector<std::string>{"", "Input String too long. Limited to 31 characters"}));
  EXPECT_EQ(std::string(KernelPppSettings.User), ok);
}

// Five is one past the last index and is stored as "no device", leaving the interface count at 1.
// Six is refused and leaves the stored 5.
TEST_F(NetworkCommands, PppDeviceFiveMeansNoneAndConfiguresNothing) {
  EXPECT_EQ(Run("ncppp devno 5"), 1u);
  EXPECT_EQ(KernelPppSettings.DeviceNumber, 5u);
  EXPECT_EQ(ConfiguredInterfaceCount, 1u);
  EXPECT_TRUE(Shows(" PPP interface       (devno): <Unspecified>"));
  EXPECT_EQ(Run("ncppp devno 6"), 1u);
  EXPECT_TRUE(Shows("Invalid devno"));
  EXPECT_EQ(KernelPppSettings.DeviceNumber, 5u);
  EXPECT_EQ(Run("ncppp devno 4"), 1u);
  EXPECT_EQ(ConfiguredInterfaceCount, 5u);
}

TEST_F(NetworkCommands, BoardLocationIsStoredQuietlyOrShown) {
  EXPECT_EQ(Run("bl 44"), 1u);
  EXPECT_EQ(BoardLocation, 44u);
  // Storing a location prints just an empty line; the value is shown when none was stored.
  EXPECT_EQ(Out, (std::vector<std::string>{""}));
  EXPECT_EQ(Run("bl"), 1u);
  EXPECT_EQ(Out, (std::vector<std::string>{"", "board location: 44"}));
  // 300 is no location: it changes nothing and the line shows what is stored.
  EXPECT_EQ(Run("bl 300"), 1u);
  EXPECT_EQ(BoardLocation, 44u);
  EXPECT_EQ(Out, (std::vector<std::string>{"", "board location: 44"}));
  // The number may follow the command word directly and may start with x.
  EXPECT_EQ(Run("blx7"), 1u);
  EXPECT_EQ(BoardLocation, 7u);
}
