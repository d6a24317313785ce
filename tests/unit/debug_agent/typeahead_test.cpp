// Console lines typed ahead: the next line may arrive while the agent still runs the previous
// one (its output has ended on the user's screen, its reply has not yet been queued) or while
// that reply leaves.  Wherever its bytes fall, the line runs once, after the previous one, and
// its echo comes once; what cannot be kept is refused out loud, never echoed and dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_monitor.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "tests/unit/debug_agent/agent_fakes.h"

using namespace agent_fakes;

namespace {

// The moments a typed byte can reach the agent, in the order they pass.
enum Phase {
  kWhileLastLineLeaves,  // the command's last output line is on its way
  kWhileCommandRuns,     // that line is out; the command has not returned
  kWhileReplyLeaves,     // the reply to the line is on its way
  kAfterExchange,        // the exchange is over
  kPhases
};

// What the user types ahead during the first command, phase by phase.
std::string Ahead[kPhases];
AgentOperations Table;
// The first command's output.
const char kFirstLine[] = " PPP interface       (devno): <Unspecified>";
const char kLastLine[] = " Use DHCP             (dhcp): OFF";

// A listing command: it prints its lines through the agent, as the kernel shell does.
uint32_t ListingCommand() {
  uint32_t length;
  const uint8_t* line = AgentTextLine(&length);
  TextCommands.emplace_back(reinterpret_cast<const char*>(line), length);
  if (TextCommands.size() > 1) return 1;
  AgentPrintLine(kFirstLine);
  ArrivingWhileSending.assign(Ahead[kWhileLastLineLeaves].begin(),
                              Ahead[kWhileLastLineLeaves].end());
  AgentPrintLine(kLastLine);
  SendText(Ahead[kWhileCommandRuns]);
  ArrivingWhileSending.assign(Ahead[kWhileReplyLeaves].begin(), Ahead[kWhileReplyLeaves].end());
  return 1;
}

class Typeahead : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    Table = *AgentActiveOperations;
    Table.TextCommand = ListingCommand;
    AgentActiveOperations = &Table;
    for (std::string& a : Ahead) a.clear();
  }

  // The first line, then more service passes than the lines typed ahead need.
  std::string Run(const std::string& first) {
    SendText(first);
    AgentServiceLink();
    Pump();
    SendText(Ahead[kAfterExchange]);
    for (uint32_t pass = 0; pass < 8; pass++) {
      Tick();
      AgentServiceLink();
      Pump();
    }
    return TakeText();
  }
};

// What the wire holds besides the listing's lines and the line ends: the echoes, in order.
std::string Echoes(std::string wire) {
  for (const char* line : {kFirstLine, kLastLine}) {
    size_t at = wire.find(line);
    if (at != std::string::npos) wire.erase(at, std::string(line).size());
  }
  std::string echoes;
  for (char c : wire)
    if (c != '\r' && c != '\n') echoes += c;
  return echoes;
}

TEST_F(Typeahead, ALineRunsWhereverItsBytesFall) {
  // Every way of splitting "lm\r" over the phases, in order: byte i falls in phase[i].
  const std::string line = "lm\r";
  uint32_t phase[3];
  for (phase[0] = 0; phase[0] < kPhases; phase[0]++)
    for (phase[1] = phase[0]; phase[1] < kPhases; phase[1]++)
      for (phase[2] = phase[1]; phase[2] < kPhases; phase[2]++) {
        SetUp();
        for (uint32_t i = 0; i < 3; i++) Ahead[phase[i]] += line[i];
        std::string name = "lm typed in phases " + std::to_string(phase[0]) +
                           std::to_string(phase[1]) + std::to_string(phase[2]);
        std::string wire = Run("ncppp\r");
        EXPECT_EQ(TextCommands, (std::vector<std::string>{"ncppp", "lm"})) << name;
        // Each typed character is echoed once, in order; an echo may share the reply's line
        // end, but no echo falls inside the listing's own lines.
        EXPECT_EQ(Echoes(wire), "ncppplm") << name << ": " << wire;
        EXPECT_NE(wire.find(std::string(kLastLine) + "\r\n"), std::string::npos)
            << name << ": " << wire;
        EXPECT_EQ(wire.find("overrun"), std::string::npos) << name << ": " << wire;
      }
}

TEST_F(Typeahead, LinesTypedAheadRunInTheirOrder) {
  struct Case {
    const char* name;
    Phase phase;
    const char* typed;
    std::vector<std::string> run;
  } cases[] = {
      {"two lines while the command runs", kWhileCommandRuns, "lt\rlm\r", {"ncppp", "lt", "lm"}},
      {"CR LF ends each line once", kWhileCommandRuns, "lt\r\nlm\r\n", {"ncppp", "lt", "lm"}},
      {"editing is applied", kWhileCommandRuns, "lx\bm\r", {"ncppp", "lm"}},
      {"a line killed with ^U is gone", kWhileCommandRuns, "xyz\x15lm\r", {"ncppp", "lm"}},
      {"two lines while the reply leaves", kWhileReplyLeaves, "lt\rlm\r", {"ncppp", "lt", "lm"}},
  };
  for (const Case& c : cases) {
    SetUp();
    Ahead[c.phase] = c.typed;
    std::string wire = Run("ncppp\r");
    EXPECT_EQ(TextCommands, c.run) << c.name << ": " << wire;
  }
}

TEST_F(Typeahead, MoreThanCanBeKeptIsRefusedOutLoud) {
  // More than the receiver keeps, typed while the command runs: 85 whole lines, then "lm\r"
  // cut by the overflow after its "l".  Once the first line has run there is room again, and
  // "m\r" comes: it must not be joined to the cut line and run as "lm".  The whole lines run, the cut line does not
  // run in part, and the overrun is reported.
  std::string typed;
  for (int i = 0; i < 85; i++) typed += "lt\r";
  Ahead[kWhileCommandRuns] = typed + "lm\r";
  SendText("ncppp\r");
  AgentServiceLink();
  Pump();
  AgentServiceLink();
  Pump();
  ASSERT_EQ(TextCommands.size(), 2u);
  SendText("m\r");
  for (uint32_t pass = 0; pass < 200; pass++) {
    AgentServiceLink();
    Pump();
  }
  std::vector<std::string> run = {"ncppp"};
  run.insert(run.end(), 85, "lt");
  EXPECT_EQ(TextCommands, run);
  EXPECT_NE(TakeText().find("Protocol Error: Channel packet overrun!"), std::string::npos);
  // The receiver is whole again: the next line typed runs as typed.
  TextCommands.clear();
  SendText("lm\r");
  AgentServiceLink();
  Pump();
  EXPECT_EQ(TextCommands, std::vector<std::string>{"lm"});
}

}  // namespace
