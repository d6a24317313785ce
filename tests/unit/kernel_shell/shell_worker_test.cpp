// The worker's output path: where a queued command's and a listing's text goes, and that the
// agent's transport word is left as the agent last set it.  The worker's neighbours (the
// callbacks, the task operations, the listing, the agent's and the console's prints) are stood
// in for here; a command's run gives the line to the agent halfway, as the next console line
// does when it arrives while the command runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/hooks/agent_hooks.h"
#include "kernel/memory/address_space.h"
#include "kernel/scheduling/callback.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel_services/shell/shell_worker.h"

uint32_t AgentTransport;
TaskRecord* CurrentTaskRecord;
AddressSpaceRecord* AllAddressSpaces;

namespace {

std::vector<std::string> agent_lines, console_lines, collected_lines;

void Collect(const char* text) { collected_lines.push_back(text); }

// What the agent's transport word becomes while the command or the listing runs.
uint32_t transport_meanwhile;

void RunMeanwhile(ShellPrint print, const char* text) {
  print(text);
  AgentTransport = transport_meanwhile;
}

}  // namespace

void AgentPrintLine(const char* text) { agent_lines.push_back(text); }
void ConsolePutLine(const char* text) { console_lines.push_back(text); }
void InitializeKernelCallback(KernelCallback*, void (*)(uint32_t), const char*) {}
int PostKernelCallbackQuietly(KernelCallback*, uint32_t) { return 0; }
void CopyBoundedString(char* destination, const char* source, uint32_t size) {
  snprintf(destination, size, "%s", source);
}
AddressSpaceRecord* FindAddressSpaceByName(const char*) { return nullptr; }
const char* RunTaskOperation(uint32_t, const char*, ShellPrint print) {
  RunMeanwhile(print, "running");
  return "done";
}
void PrintObjectListing(AddressSpaceRecord*, bool, ShellPrint print) {
  RunMeanwhile(print, "listing");
}

namespace {

enum Kind { kCommand, kListing };

struct Case {
  const char* name;
  Kind kind;
  ShellPrint print;
  uint32_t transport_at_line, transport_at_run, transport_meanwhile;
  std::vector<std::string> agent, console, collected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WorkerOutput : public testing::TestWithParam<Case> {};

TEST_P(WorkerOutput, GoesWhereTheLineCameFromAndLeavesTheAgentsWord) {
  const Case& c = GetParam();
  agent_lines.clear();
  console_lines.clear();
  collected_lines.clear();
  AgentTransport = c.transport_at_line;
  if (c.kind == kCommand) ASSERT_TRUE(ShellQueueCommand("crt x", 1, c.print));
  else ShellPostObjectListing("", c.print);
  AgentTransport = c.transport_at_run;
  transport_meanwhile = c.transport_meanwhile;
  if (c.kind == kCommand) RunWorkerCallback(1);
  else RunListingCallback(uint32_t(uintptr_t(c.print)));
  EXPECT_EQ(AgentTransport, c.transport_meanwhile);
  EXPECT_EQ(agent_lines, c.agent);
  EXPECT_EQ(console_lines, c.console);
  EXPECT_EQ(collected_lines, c.collected);
  EXPECT_FALSE(ShellCommandPending());
}

constexpr uint32_t kUdp = kAgentTransportUdp, kSerial = kAgentTransportSerial,
                   kHandBack = kAgentTransportHandBack;

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerOutput,
    testing::Values(
        // The agent handed the line back after the reply; the next console line takes it again
        // while the command runs.  Put back to UDP, the word would drop the agent's reply.
        Case{"console_command_line_retaken", kCommand, AgentPrintLine, kSerial, kUdp, kSerial,
             {}, {"running", "done"}, {}},
        Case{"console_command_hand_back_pending", kCommand, AgentPrintLine, kSerial, kHandBack,
             kSerial, {}, {"running", "done"}, {}},
        Case{"console_listing_line_retaken", kListing, AgentPrintLine, kSerial, kUdp, kSerial,
             {}, {"listing"}, {}},
        Case{"udp_command", kCommand, AgentPrintLine, kUdp, kUdp, kUdp, {"running", "done"}, {}, {}},
        Case{"udp_listing_console_line_meanwhile", kListing, AgentPrintLine, kUdp, kUdp, kSerial,
             {"listing"}, {}, {}},
        // A print of the caller's own (a collector) gets the text whatever the line.
        Case{"collector_command", kCommand, Collect, kSerial, kUdp, kSerial, {}, {},
             {"running", "done"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
