// The agent's host services that are plain code, on the host: the profile records' double
// buffers and rates, the percentages and the usage table, and the text commands with the loader
// command over stand-ins for the link, the shell and the loader.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kernel_services/debug_agent/agent_profile.h"
#include "kernel_services/debug_agent/agent_text_commands.h"

// --- stand-ins ------------------------------------------------------------------------------

volatile uint32_t SystemHalted;
volatile uint8_t NoNetworkLoad;

namespace {
std::string text_line;
std::vector<std::string> printed, shell_lines, requests;
uint32_t shell_size;
uint32_t request_answer;
}  // namespace

// The line comes as a pointer and a length. The pointer is into text_line and holds until a test
// assigns a new line.
const uint8_t* AgentTextLine(uint32_t* length) {
  *length = uint32_t(text_line.size());
  return reinterpret_cast<const uint8_t*>(text_line.data());
}
void AgentPrintLine(const char* text) { printed.push_back(text); }
// Printing through the callback it is given lets a test see, in printed, that the caller passed
// the link's own print function. The answer is 1 on every call.
uint32_t DebugShellCommand(const char* line, uint32_t size, void (*print)(const char*)) {
  shell_lines.push_back(line);
  shell_size = size;
  print("shell");
  return 1;
}
// The three requests share one answer, 0 for success, and record a word of their own before the
// name, so a test sees which was made.
uint32_t RequestDebugHostLoad(const char* name) {
  requests.push_back(std::string("load ") + name);
  return request_answer;
}
uint32_t RequestAgentUnload(const char* name) {
  requests.push_back(std::string("unload ") + name);
  return request_answer;
}
uint32_t RequestPatchLoad(const char* name) {
  requests.push_back(std::string("patch ") + name);
  return request_answer;
}

namespace {

// --- profile records ------------------------------------------------------------------------

TEST(AgentProfile, RatesBecomeDividersOfTheTickRate) {
  struct {
    // The divider is tick / hz rounded down and the achieved rate is tick / divider: 60 / 7 gives
    // 8, and 60 / 8 gives 7. A rate of 1 stands for the full tick rate. Rates of 0 or above the
    // tick are refused, and so is 30 of 10000, which would need a divider of 333, while 40 needs
    // 250 and passes.
    uint32_t hz, tick, achieved, divider;
  } cases[] = {{1, 60, 60, 1}, {7, 60, 7, 8}, {1000, 60, 0, 0}, {0, 60, 0, 0},
               {60, 60, 60, 1}, {1, 10000, 10000, 1}, {30, 10000, 0, 0}, {40, 10000, 40, 250}};
  for (auto& c : cases) {
    ProfileRecord p = {};
    // The indexes start nonzero to show that setting a rate empties both buffers, and that a
    // refused rate does so too.
    p.IndexA = 5;
    p.IndexB = 6;
    EXPECT_EQ(ProfileSetRate(&p, c.hz, c.tick), c.achieved) << c.hz << " of " << c.tick;
    EXPECT_EQ(p.Rate, c.achieved);
    if (c.divider) {
      EXPECT_EQ(p.Divider, c.divider);
    }
    EXPECT_EQ(p.IndexA + p.IndexB, 0);
  }
}

TEST(AgentProfile, TheFortyThirdSampleFillsABufferAndSamplingGoesOnInTheOther) {
  ProfileRecord p = {};
  ProfileSetRate(&p, 1, 60);
  // The first 42 samples report nothing; the 43rd, just after the loop, returns 1 and switches
  // sampling to buffer B.
  for (uint32_t i = 0; i < 42; i++) EXPECT_EQ(ProfileTakeSample(&p, 0x1000 + i), 0u);
  EXPECT_EQ(ProfileTakeSample(&p, 0x1000 + 42), 1u);
  EXPECT_EQ(p.ActiveB, 1);
  ProfileTakeSample(&p, 0x2000);
  uint32_t pcs[kAgentProfileEntries];
  ASSERT_EQ(ProfileHandOver(&p, pcs), 43u);
  for (uint32_t i = 0; i < 43; i++) EXPECT_EQ(pcs[i], 0x1000 + i);
  // Buffer B is active and holds one sample, so there is no full buffer to hand over, and its
  // index stays at 1.
  EXPECT_EQ(ProfileHandOver(&p, pcs), 0u) << "handed over once";
  EXPECT_EQ(p.IndexB, 1);
}

TEST(AgentProfile, ADividerTakesEveryNthTick) {
  ProfileRecord p = {};
  ProfileSetRate(&p, 7, 60);
  // The divider is 60 / 7 = 8, so of the sixteen ticks the eighth and the sixteenth are kept, with
  // the values 7 and 15.
  for (uint32_t i = 0; i < 16; i++) ProfileTakeSample(&p, i);
  EXPECT_EQ(p.IndexA, 2);
  EXPECT_EQ(p.BufferA[0], 7u);
  EXPECT_EQ(p.BufferA[1], 15u);
}

TEST(AgentProfile, WithBothBuffersFullSamplesWaitForTheHost) {
  ProfileRecord p = {};
  ProfileSetRate(&p, 1, 60);
  uint32_t events = 0;
  // Samples 0 to 42 fill the first buffer and 43 to 85 the second, one event for each. Samples 86
  // to 128 find no room and are dropped without an event.
  for (uint32_t i = 0; i < 3 * 43; i++) events += ProfileTakeSample(&p, i);
  EXPECT_EQ(events, 2u);
  uint32_t pcs[kAgentProfileEntries];
  EXPECT_EQ(ProfileHandOver(&p, pcs), 43u);
  EXPECT_EQ(pcs[0], 0u) << "the first buffer, not overwritten";
  // The active buffer was full: sampling goes on in the emptied one.
  EXPECT_EQ(ProfileTakeSample(&p, 0x99), 0u);
  // The sample just taken moved sampling to the emptied buffer, so the second one can now be
  // handed over. It starts at 43, untouched by the dropped samples.
  EXPECT_EQ(ProfileHandOver(&p, pcs), 43u);
  EXPECT_EQ(pcs[0], 43u);
}

TEST(AgentProfile, PercentRoundsOrGivesDecimals) {
  struct {
    // Without a decimals pointer the result is rounded, but an exact half stays down: 1 of 8 is
    // 12.5 and gives 12, 2 of 3 gives 67. With the pointer both parts are cut: 101 of 201 is
    // 50.248 and gives 50 and 24. A total of 0, or a part above the total, gives 0.
    uint32_t total, part, rounded, whole, decimals;
  } cases[] = {
      {0, 0, 0, 0, 0},          {10, 11, 0, 0, 0},        {3, 1, 33, 33, 33},
      {3, 2, 67, 66, 66},       {8, 1, 12, 12, 50},       {200, 1, 0, 0, 50},
      {201, 101, 50, 50, 24},   {199, 100, 50, 50, 25},
      {400, 1, 0, 0, 25},       {100, 100, 100, 100, 0},
      // Tick counts whose hundredfold passes 32 bits: a 32-bit product would wrap.
      {0xF0000000u, 0x78000000u, 50, 50, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu, 100, 100, 0},
  };
  for (auto& c : cases) {
    // The 77 shows that the decimals are written in the zero cases as well.
    uint32_t decimals = 77;
    EXPECT_EQ(AgentPercent(c.total, c.part, nullptr), c.rounded) << c.part << "/" << c.total;
    EXPECT_EQ(AgentPercent(c.total, c.part, &decimals), c.whole) << c.part << "/" << c.total;
    EXPECT_EQ(decimals, c.decimals) << c.part << "/" << c.total;
  }
}

TEST(AgentProfile, AFullUsageTableKeepsTheLargerShares) {
  uint8_t table[10];
  uint32_t count = 0;
  UsageTableAdd(table, 2, &count, 0x01020304, 10);
  UsageTableAdd(table, 2, &count, 0x0A0B0C0D, 50);
  // An entry is five bytes, the number highest byte first and then its share. The table of two is
  // full here, so 30 takes the slot of the smallest share, 10. The 5 that follows is below both
  // and is dropped. Entries stay in their slots and are not sorted.
  UsageTableAdd(table, 2, &count, 0x11111111, 30);
  UsageTableAdd(table, 2, &count, 0x22222222, 5);
  ASSERT_EQ(count, 2u);
  const uint8_t expected[10] = {0x11, 0x11, 0x11, 0x11, 30, 0x0A, 0x0B, 0x0C, 0x0D, 50};
  EXPECT_EQ(memcmp(table, expected, sizeof expected), 0);
}

// --- text commands --------------------------------------------------------------------------

TEST(AgentStrings, MatchCommandWordComparesTheFirstWord) {
  struct {
    // A space ends the word on either side, so "lt 5" matches "lt" and "lt" matches "lt x", while
    // "lt2" is a longer word and does not.
    const char *text, *word;
    uint32_t ignore_case, match;
  } cases[] = {
      {"lt", "lt", 0, 1},      {"lt 5", "lt", 0, 1},  {"lt2", "lt", 0, 0},   {"l", "lt", 0, 0},
      {"LT", "lt", 0, 0},      {"LT", "lt", 1, 1},    {"lt", "lt x", 0, 1},  {"", "lt", 0, 0},
      {"", "", 0, 1},
  };
  for (auto& c : cases)
    EXPECT_EQ(MatchCommandWord(c.text, c.word, c.ignore_case), c.match)
        << "'" << c.text << "' / '" << c.word << "'";
}

TEST(AgentStrings, CopyBoundedStringAlwaysEndsTheCopy) {
  char out[4];
  // The fill leaves no NUL in the array, so the one after "abc" can come from the copy alone.
  memset(out, 'x', sizeof out);
  CopyBoundedString(out, "abcdef", sizeof out);
  EXPECT_STREQ(out, "abc");
  char wide[10];
  CopyBoundedString(wide, nullptr, sizeof wide);
  EXPECT_STREQ(wide, "(null)");
  EXPECT_EQ(CompareStrings("unload", "unload"), 0);
  // A prefix sorts first, because its NUL is compared with the 'h'. In the next check 0xFF would
  // be negative as a signed char and sort below 'a'.
  EXPECT_LT(CompareStrings("patc", "patch"), 0);
  EXPECT_GT(CompareStrings("\xff", "a"), 0) << "bytes compare unsigned";
}

class AgentTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    printed.clear();
    shell_lines.clear();
    requests.clear();
    SystemHalted = 0;
    NoNetworkLoad = 0;
    request_answer = 0;
  }
};

TEST_F(AgentTextTest, ALineOfSeventyNineCharactersReachesTheShellEightyDoNot) {
  text_line = std::string(79, 'a');
  EXPECT_EQ(AgentTextCommand(), 1u);
  ASSERT_EQ(shell_lines.size(), 1u);
  EXPECT_EQ(shell_lines[0], text_line);
  // The shell is told the size of the command buffer, not the length of the line.
  EXPECT_EQ(shell_size, kTextCommandBytes);
  EXPECT_EQ(printed, std::vector<std::string>{"shell"}) << "the shell prints through the link";

  printed.clear();
  text_line = std::string(80, 'a');
  EXPECT_EQ(AgentTextCommand(), 0u);
  // shell_lines was not cleared, so the count still at 1 shows that the long line never reached
  // the shell.
  EXPECT_EQ(shell_lines.size(), 1u);
  EXPECT_EQ(printed, std::vector<std::string>{"\r\nCommand too long"});
}

TEST_F(AgentTextTest, HelpIsTheShellsListing) {
  EXPECT_EQ(AgentTextHelp(), 0u);
  EXPECT_EQ(shell_lines, std::vector<std::string>{"dbghelp"});
}

TEST_F(AgentTextTest, LoaderCommandsAndTheirNoNetworkLetter) {
  struct {
    const char* command;
    uint32_t result;
    const char* request;  // 0: none made
    uint8_t no_network;
  } cases[] = {
      {"kernelspace", 1, "load mod.elf", 0}, {"nkernelspace", 1, "load mod.elf", 1},
      {"unload", 1, "unload mod.elf", 0},     {"nunload", 1, "unload mod.elf", 1},
      {"patch", 1, "patch mod.elf", 0},       {"kernelspacex", 0, nullptr, 0},
      {"n", 0, nullptr, 0},                   {"Unload", 0, nullptr, 0},
  };
  for (auto& c : cases) {
    requests.clear();
    // Neither 0 nor 1, so the plain commands are seen to clear the flag just as the ones with a
    // leading n set it.
    NoNetworkLoad = 7;
    EXPECT_EQ(AgentLoaderCommand(0, "mod.elf", c.command), c.result) << c.command;
    if (c.request) {
      EXPECT_EQ(requests, std::vector<std::string>{c.request}) << c.command;
      EXPECT_EQ(NoNetworkLoad, c.no_network) << c.command;
    } else {
      EXPECT_TRUE(requests.empty()) << c.command;
    }
  }
  // Any nonzero answer of the loader becomes a result of 0. The answer goes back to 0 before the
  // halt is set, so the second refusal comes from the halt alone.
  request_answer = 3;
  EXPECT_EQ(AgentLoaderCommand(0, "mod.elf", "unload"), 0u) << "the loader's failure fails";
  request_answer = 0;
  SystemHalted = 1;
  EXPECT_EQ(AgentLoaderCommand(0, "mod.elf", "unload"), 0u) << "refused while halted";
}

}  // namespace
