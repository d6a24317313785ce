// The monitor on the host: rows answered through the operations table, requests whose arrays
// the payload or the storage cannot hold, the access mode and its challenge and response, and
// console lines.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_monitor.h"
#include "kernel_services/resource_manager/password_digest.h"
#include "tests/unit/debug_agent/agent_fakes.h"

using namespace agent_fakes;

namespace {

using Bytes = std::vector<uint8_t>;

// Sends request payloads and console lines to the monitor and compares the bytes that come back,
// where a leading 0 is success and a lone 8 is a refusal. The tests share the global state of the
// fakes (memory, registers, access mode, recorded commands), which is reset before each test, and
// some also check that state to show that a refused request left nothing behind. The access tests
// fetch a challenge before they compute a response; the console tests type text, service the link
// and then pump the reply out.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  uint8_t sequence_ = 1;
  // Each request takes the next sequence number, so two identical payloads in a row still go out
  // as separate requests.
  Bytes Ask(const Bytes& payload) { return Request(sequence_++, payload); }
};

Bytes Rm(uint32_t task, uint8_t size, uint32_t address) {
  return Cat({{0x02}, Id(task), {size}, Id(address)});
}

TEST_F(Monitor, RestrictedModeRefusesWritesAndKernelReads) {
  Memory[0] = 0x5A;
  // The payload is complete and names a user task, so the refusal is down to restricted mode; the
  // write counter then shows that memory was not touched.
  Bytes wm = Cat({{0x03}, Id(kUserTask), {1}, Id(kMemoryBase), Be(0x77, 4)});
  EXPECT_EQ(Ask(wm), Bytes{8});
  EXPECT_EQ(MemoryWrites, 0u);
  // A one-byte read is answered as a four-byte value, high byte first: 0x5A comes back as 0, 0, 0,
  // 0x5A after the status.
  EXPECT_EQ(Ask(Rm(kUserTask, 1, kMemoryBase)), (Bytes{0, 0, 0, 0, 0x5A}));
  struct Case {
    const char* name;
    Bytes request;
  } kernel_reads[] = {
      {"rm", Rm(kSystemTask, 1, kMemoryBase)},
      {"rb", Cat({{0x06}, Id(kSystemTask), Id(kMemoryBase), {4}})},
      {"sl", Cat({{0x1A}, Id(kSystemTask), Id(kMemoryBase)})},
      {"gr", Cat({{0x1E}, Id(kSystemTask), Id(0), {4}})},
  };
  for (const Case& c : kernel_reads) EXPECT_EQ(Ask(c.request), Bytes{8}) << c.name;
  // The same payloads succeed once the mode is cleared, which shows that they were well formed and
  // that the mode alone caused the refusals above.
  AccessMode = 0;
  for (const Case& c : kernel_reads) EXPECT_EQ(Ask(c.request)[0], 0) << c.name;
}

TEST_F(Monitor, ReadBlockGivesTheBytesInOrderAndRefusesWhatCannotFit) {
  // Seven is odd, so i * 7 cut to eight bits does not repeat within 256 steps: the 218 bytes all
  // differ, and a swapped or repeated byte shows up.
  for (uint32_t i = 0; i < 218; i++) Memory[i] = uint8_t(i * 7);
  Bytes reply = Ask(Cat({{0x06}, Id(kUserTask), Id(kMemoryBase), {218}}));
  ASSERT_EQ(reply.size(), 2u + 218);
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(reply[1], 218);
  for (uint32_t i = 0; i < 218; i++) ASSERT_EQ(reply[2 + i], uint8_t(i * 7)) << i;
  // With status and count, 218 data bytes make a 220-byte reply; 219 would make 221, and the
  // request is refused whole instead of being cut short.
  EXPECT_EQ(Ask(Cat({{0x06}, Id(kUserTask), Id(kMemoryBase), {219}})), Bytes{8});
}

TEST_F(Monitor, AnArrayLongerThanTheRequestIsRefusedWithoutCallingTheRow) {
  // Restricted mode answers writes with the same 8, so it is lifted here to leave the array length
  // as the reason for the refusal.
  AccessMode = 0;
  // "wb" announcing 200 bytes and carrying 10.
  Bytes wb = Cat({{0x07}, Id(kUserTask), Id(kMemoryBase), {200}, Bytes(10, 0xEE)});
  EXPECT_EQ(Ask(wb), Bytes{8});
  EXPECT_EQ(MemoryWrites, 0u);
  // "gm" announcing 50 task IDs and carrying two.
  Bytes gm = Cat({{0x2D}, Id(kUserTask), {0}, Be(0x20, 4), {50}, Be(kUserTask, 4),
                  Be(kUserTask, 4)});
  // Fifty IDs of four bytes need 200 bytes, but only 8 follow the count.
  EXPECT_EQ(Ask(gm), Bytes{8});
  EXPECT_TRUE(GroupCalls.empty());
  // The same rows carrying what they announce run.
  Bytes good_wb = Cat({{0x07}, Id(kUserTask), Id(kMemoryBase), {3}, {1, 2, 3}});
  EXPECT_EQ(Ask(good_wb), Bytes{0});
  // The last of the three bytes is the one checked, since a copy that stopped early would miss it.
  EXPECT_EQ(Memory[2], 3);
  Bytes good_gm = Cat({{0x2D}, Id(kUserTask), {0}, Be(0x20, 4), {1}, Be(kUserTask, 4)});
  EXPECT_EQ(Ask(good_gm), Bytes{0});
  EXPECT_EQ(GroupCalls, std::vector<uint32_t>{1});
}

TEST_F(Monitor, ReadMemoryAssemblesUnalignedWordsInTheTargetsOrder) {
  for (uint32_t i = 0; i < 8; i++) Memory[i] = uint8_t(0x10 + i);
  Bytes aligned = Ask(Rm(kUserTask, 4, kMemoryBase + 4));
  Bytes unaligned = Ask(Rm(kUserTask, 4, kMemoryBase + 2));
  // The target keeps the low byte first and the reply carries the high byte first, so offsets 4 to
  // 7, holding 0x14 to 0x17, come back reversed.
  EXPECT_EQ(aligned, (Bytes{0, 0x17, 0x16, 0x15, 0x14}));
  // Offsets 2 to 5 straddle two aligned words, yet the value must read as if it were one word:
  // 0x15141312.
  EXPECT_EQ(unaligned, (Bytes{0, 0x15, 0x14, 0x13, 0x12}));
}

TEST_F(Monitor, GetRegistersReadsAtMost32) {
  for (uint32_t i = 0; i < 40; i++) Registers[i] = 0x100 + i;
  // Asking for 40 is not an error: the count is cut to 32 and the reply's count byte says so,
  // giving 2 + 32 * 4 = 130 bytes.
  Bytes reply = Ask(Cat({{0x1E}, Id(kUserTask), Id(0), {40}}));
  ASSERT_EQ(reply.size(), 2u + 32 * 4);
  EXPECT_EQ(reply[1], 32);
  // The last four bytes must be register 31, 0x11F, so the cut drops registers from the end and
  // not from the start.
  EXPECT_EQ(Bytes(reply.begin() + 2 + 31 * 4, reply.end()), Be(0x100 + 31, 4));
}

TEST_F(Monitor, UnattachedTasksAndHelpFail) {
  // This is a well-formed read of register 5; only the task ID is one the agent is not attached
  // to.
  EXPECT_EQ(Ask(Cat({{0x00}, Id(0x1234), Id(5)})), Bytes{8});
  EXPECT_EQ(Ask(Cat({{0x15}, Id(kUserTask)})), Bytes{8});  // "he" has Flag 0
}

// --- Access ---------------------------------------------------------------------------------

class Access : public Monitor {
 protected:
  // Type 3 asks for a challenge; the reply is the status and four bytes, put together high byte
  // first so that Be(challenge, 4) gives the same bytes back.
  uint32_t Challenge() {
    Bytes reply = Ask(CsRequest(3, 0, {}, {}));
    EXPECT_EQ(reply.size(), 5u);
    return uint32_t(reply[1]) << 24 | uint32_t(reply[2]) << 16 | uint32_t(reply[3]) << 8 |
           reply[4];
  }
  // Both arrays go out behind a one-byte count, so neither may exceed 255 bytes; an empty one
  // still sends its zero count.
  static Bytes CsRequest(uint32_t type, uint32_t flags, const Bytes& p1, const Bytes& p2) {
    return Cat({{0x2A}, Id(kUserTask), Be(type, 4), Be(flags, 4), {uint8_t(p1.size())}, p1,
                {uint8_t(p2.size())}, p2});
  }
  // The password is the digest key and the four letters "link" are the message, so later digests
  // use this 32-byte result and not the password itself.
  static Bytes Key(const std::string& password) {
    Bytes k(32);
    KeyedDigest(reinterpret_cast<const uint8_t*>(password.data()), uint32_t(password.size()),
                "link", 4, k.data());
    return k;
  }
  static Bytes Hmac(const Bytes& key, const Bytes& message) {
    Bytes d(32);
    KeyedDigest(key.data(), uint32_t(key.size()), message.data(), uint32_t(message.size()),
                d.data());
    return d;
  }
  // The digest covers challenge, type and flags, so a response worked out for one type or set of
  // flags does not match another. Only the first 16 of its 32 bytes are sent.
  static Bytes Response(const std::string& password, uint32_t challenge, uint32_t type,
                        uint32_t flags) {
    Bytes d = Hmac(Key(password), Cat({Be(challenge, 4), Be(type, 4), Be(flags, 4)}));
    return Bytes(d.begin(), d.begin() + 16);
  }
  Bytes Unlock(const std::string& password, uint32_t flags) {
    uint32_t c = Challenge();
    return Ask(CsRequest(1, flags, Response(password, c, 1, flags), {}));
  }
};

TEST_F(Access, TheProvisionedPasswordsResponseUnlocksOnce) {
  uint32_t c = Challenge();
  Bytes response = Response(LinkPassword, c, 1, 0);
  EXPECT_EQ(Ask(CsRequest(1, 0, response, {})), (Bytes{0, 0, 0, 0, 3}));
  EXPECT_EQ(AccessMode, kAccessChecking);  // flags 0 keep checking on
  // Restricted mode is put back so that a replay that was wrongly accepted would show as a change
  // of mode.
  AccessMode = kAccessRestricted | kAccessChecking;
  // The same response again (no fresh challenge, then a new one): refused.
  EXPECT_EQ(Ask(CsRequest(1, 0, response, {})), Bytes{8});
  Challenge();
  EXPECT_EQ(Ask(CsRequest(1, 0, response, {})), Bytes{8});
  EXPECT_EQ(AccessMode, kAccessRestricted | kAccessChecking);
}

TEST_F(Access, WrongAndClearPasswordsFail) {
  EXPECT_EQ(Unlock("not the password", 0), Bytes{8});
  // A fresh challenge is outstanding, so the clear password is refused for what it is and not for
  // want of a challenge.
  Challenge();
  Bytes clear(LinkPassword.begin(), LinkPassword.end());
  EXPECT_EQ(Ask(CsRequest(1, 0, clear, {})), Bytes{8});
  EXPECT_EQ(AccessMode, kAccessRestricted | kAccessChecking);
}

TEST_F(Access, TypeTwoChangesThePassword) {
  uint32_t c = Challenge();
  std::string fresh = "a new password!!";
  // The new password travels XORed with a digest of the challenge and "new" under the old key. The
  // digest is 32 bytes long, so a password tested this way must not be longer; this one has 16.
  Bytes mask = Hmac(Key(LinkPassword), Cat({Be(c, 4), {'n', 'e', 'w'}}));
  Bytes masked(fresh.size());
  for (size_t i = 0; i < fresh.size(); i++) masked[i] = uint8_t(fresh[i]) ^ mask[i];
  // The response uses the same challenge as the mask, so no other challenge may be fetched between
  // the two.
  EXPECT_EQ(Ask(CsRequest(2, 0, Response(LinkPassword, c, 2, 0), masked))[0], 0);
  EXPECT_EQ(Unlock(LinkPassword, 0), Bytes{8});
  EXPECT_EQ(Unlock(fresh, 0)[0], 0);
  EXPECT_EQ(AccessMode, kAccessChecking);
}

TEST_F(Access, WithoutAProvisionedPasswordNothingUnlocks) {
  LinkPassword = "";
  InitializeMonitor(nullptr);
  EXPECT_EQ(Unlock("", 0), Bytes{8});
  EXPECT_EQ(AccessMode, kAccessRestricted | kAccessChecking);
}

// --- Console lines --------------------------------------------------------------------------

class Console : public Monitor {
 protected:
  // The wire is cleared first so that the returned text belongs to this line alone; the reply is
  // queued by the service call and leaves only in the pump.
  std::string Line(const std::string& typed) {
    Wire.clear();
    SendText(typed);
    AgentServiceLink();
    Pump();
    return TakeText();
  }
};

TEST_F(Console, AnEmptyLineGivesTheFourIdentificationLines) {
  EXPECT_EQ(Line("\r"),
            "ZELVA RERU2 v10a\r\nVANTORIUS v5.0.11-devl\r\nTest Board @ 500 Mhz\r\n"
            "Notice line one\r\nbuilt today\r\n\r\n");
  EXPECT_EQ(AgentTransport, kAgentTransportUdp);  // the line went back to the console
}

TEST_F(Console, TypedLinesAreEditedAndEchoed) {
  // The backspace removes the x, so the line that runs is "he", which fails as a monitor row and
  // never reaches the text commands. The echo keeps the keys as typed.
  EXPECT_EQ(Line("hx\be\r"), "hx\be Failed\r\n");
  EXPECT_TRUE(TextCommands.empty());
  Line("abc\x15");  // ^U abandons the line
  // Had "abc" survived, the command would be "abclt". The line feed after the carriage return must
  // not count as a second, empty line, or the identification text would follow.
  EXPECT_EQ(Line("lt\r\n"), "lt Unrecognized Command\r\n");
  EXPECT_EQ(TextCommands, std::vector<std::string>{"lt"});
  EXPECT_EQ(Line("\n"), "ZELVA RERU2 v10a\r\nVANTORIUS v5.0.11-devl\r\nTest Board @ 500 Mhz\r\n"
                        "Notice line one\r\nbuilt today\r\n\r\n");
}

TEST_F(Console, RestrictedLinesReachOnlyTheListings) {
  TextCommandResult = 1;
  struct Case {
    const char* line;
    bool reaches;
  } cases[] = {{"lt", true},         {"lt2", true},     {"lA", true},  {"map", true},
               {"nc", true},         {"nc   ", true},   {"is", true},  {"mw 1 2 3", false},
               {"nc i 10.0.0.1", false}, {"is off", false}, {"ltx", false}, {"rset", false}};
  // Names match whole and without arguments: "ltx" is refused although it starts with "lt",
  // trailing blanks after "nc" are allowed, and "is off" is refused where "is" passes.
  for (const Case& c : cases) {
    TextCommands.clear();
    std::string echo = Line(std::string(c.line) + "\r");
    EXPECT_EQ(!TextCommands.empty(), c.reaches) << c.line;
    if (!c.reaches) {
      EXPECT_EQ(echo, std::string(c.line) + " Failed\r\n") << c.line;
    }
  }
  AccessMode = 0;
  TextCommands.clear();
  Line("mw 1 2 3\r");
  EXPECT_EQ(TextCommands, std::vector<std::string>{"mw 1 2 3"});
}

TEST_F(Console, AnOverlongLineIsRefused) {
  TextCommandResult = 1;
  std::string longest(219, 'l');
  Line(longest + "\r");
  ASSERT_EQ(TextCommands.size(), 0u);  // restricted: not a listing
  // The restricted mode would hide the length check, so it is lifted before the limit is tried:
  // 219 characters arrive whole, and 220 are refused, not shortened.
  AccessMode = 0;
  Line(longest + "\r");
  EXPECT_EQ(TextCommands, std::vector<std::string>{longest});
  TextCommands.clear();
  Line(std::string(220, 'l') + "\r");
  EXPECT_TRUE(TextCommands.empty());
  // The line after it is served.
  Line("lt\r");
  EXPECT_EQ(TextCommands, std::vector<std::string>{"lt"});
}

}  // namespace
