// The DebugSnoop device on the host: the ring's status, fetch and limits, the incoming
// datagrams for the agent and the TFTP client with their checks, and shell requests with their
// output lines and truncation.  The kernel, the agent, the shell and the TFTP client are fakes
// that record what the device asked of them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_services/debug_snoop/debug_snoop.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Address stays 0 for entries in ToTftp, because TftpReceiveData is given no sender address.
struct Relayed {
  uint32_t Address, Port;
  Bytes Data;
};

uint32_t Signals;
std::string Console;
std::vector<Relayed> ToAgent, ToTftp;
uint32_t TftpServer;
std::vector<std::string> ShellLines;  // what the fake shell prints
std::string ShellSaw;
uint32_t ShellSize;
uint32_t ShellAnswer;
void (*ShellPrintRoutine)(const char*);  // kept as a queued command's worker keeps it

uint32_t Addr(const void* p) { return uint32_t(uintptr_t(p)); }

// Builds a record as the device takes it: four big-endian words for address, port, local port and
// length, 16 bytes in all, then the data. length_delta makes the length field disagree with the
// data that follows.
Bytes Record(uint32_t address, uint32_t port, uint32_t local, const Bytes& data,
             int length_delta = 0) {
  Bytes r(16, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) r[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put(0, address);
  put(4, port);
  put(8, local);
  // The sum is formed in 64 bits and then cut to 32, so 8 bytes with a delta of -9 give -1, stored
  // as 0xFFFFFFFF.
  put(12, uint32_t(int64_t(data.size()) + length_delta));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

uint32_t Status() {
  uint32_t v = 0;
  EXPECT_EQ(DebugSnoopStatus(&DebugSnoopRecord, 7, &v), Success);
  return v;
}

// The datagram is filled with the low byte of its own length, so its contents tell which one it
// is.
void Queue(uint32_t n, uint32_t local = 2220) {
  Bytes data(n, uint8_t(n));
  DebugSnoopQueueDatagram(data.data(), n, local, 40000, 0xC0000201);
}

Error Write(const Bytes& record) {
  return DebugSnoopWrite(&DebugSnoopRecord, 0, 0, Addr(record.data()), uint32_t(record.size()));
}

class Snoop : public ::testing::Test {
 protected:
  // The recorders are globals that outlive a test, and so does the device's ring. DebugSnoopStart
  // must leave the ring empty with slot 0 next, as the tests count slots from there.
  void SetUp() override {
    Signals = 0;
    Console.clear();
    ToAgent.clear();
    ToTftp.clear();
    TftpServer = 0xC0000201;
    ShellLines.clear();
    ShellSaw.clear();
    ShellAnswer = 1;
    DebugSnoopStart();
  }
};

TEST_F(Snoop, TheDeviceHasItsFiveSlotsAndTakesKernelAddresses) {
  const IODeviceRecord& r = DebugSnoopRecord;
  EXPECT_TRUE(r.Open && r.ReadMemoryRegion && r.WriteMemoryRegion && r.ReadRegister && r.Reset);
  EXPECT_FALSE(r.Read || r.Write || r.WriteRegister || r.ReadStatus || r.WriteStatus);
  EXPECT_EQ(r.IOCoherentNotRequired, 1u);
  EXPECT_STREQ(r.Name, "DebugSnoopDev");
}

TEST_F(Snoop, StatusNamesTheSlotToFetchAndMinusOneWhenEmpty) {
  EXPECT_EQ(Status(), 0xFFFFFFFFu);
  Queue(5);
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(Signals, 1u);
  uint8_t buffer[64];
  ASSERT_EQ(DebugSnoopRead(&DebugSnoopRecord, 1, 0, Addr(buffer), sizeof buffer), Success);
  EXPECT_EQ(Be32(buffer), 0xC0000201u);
  EXPECT_EQ(Be32(buffer + 4), 40000u);
  EXPECT_EQ(Be32(buffer + 8), 2220u);
  EXPECT_EQ(Be32(buffer + 12), 5u);
  EXPECT_EQ(buffer[16], 5);
  EXPECT_EQ(Status(), 0xFFFFFFFFu);
  Queue(7);
  // The fetch freed slot 0, yet the next datagram goes into slot 1: the ring moves on instead of
  // reusing the first free slot.
  EXPECT_EQ(Status(), 1u);
}

TEST_F(Snoop, FetchNeedsABufferLongerThanTheDatagramAndAnOccupiedSlot) {
  Queue(10);
  // The 0xEE fill makes a byte written past the copied record visible in the check at the end.
  std::vector<uint8_t> buffer(64, 0xEE);
  struct Case {
    uint32_t type, block, length;
    Error result;
  } cases[] = {
      {1, 0, 26, ReadFailed},  // exactly 16 + Length
      {1, 1, 64, ReadFailed},  // a free slot
      {1, 16, 64, ReadFailed},
      {2, 0, 64, Failure},
      {1, 0, 27, Success},
  };
  // The order of the cases matters: the successful fetch frees slot 0, so it has to come last,
  // after the failing ones have shown that they leave the slot occupied.
  for (const Case& c : cases) {
    EXPECT_EQ(DebugSnoopRead(&DebugSnoopRecord, c.type, c.block, Addr(buffer.data()), c.length),
              c.result)
        << c.type << " " << c.block << " " << c.length;
    if (c.result != Success) {
      EXPECT_EQ(Status(), 0u) << "a failed fetch changes nothing";
    }
  }
  EXPECT_EQ(buffer[26], 0xEE) << "no byte past 16 + Length";
}

TEST_F(Snoop, SixteenDatagramsFillTheRingAndTheSeventeenthIsDropped) {
  for (uint32_t i = 1; i <= 17; i++) Queue(i);
  EXPECT_EQ(Signals, 16u);
  uint8_t buffer[64];
  for (uint32_t i = 0; i < 16; i++) {
    ASSERT_EQ(Status(), i);
    ASSERT_EQ(DebugSnoopRead(&DebugSnoopRecord, 1, i, Addr(buffer), sizeof buffer), Success);
    EXPECT_EQ(Be32(buffer + 12), i + 1);
  }
  EXPECT_EQ(Status(), 0xFFFFFFFFu) << "the seventeenth never entered";
}

TEST_F(Snoop, DatagramsOutsideASlotAreNotQueued) {
  Queue(0);
  Queue(1001);
  EXPECT_EQ(Status(), 0xFFFFFFFFu);
  Queue(1000);
  // Still slot 0, so the two refused datagrams used up no slot. The largest one needs a buffer of
  // 16 + 1000 + 1 = 1017 bytes.
  EXPECT_EQ(Status(), 0u);
  std::vector<uint8_t> buffer(1017);
  EXPECT_EQ(DebugSnoopRead(&DebugSnoopRecord, 1, 0, Addr(buffer.data()), 1017), Success);
}

TEST_F(Snoop, WrittenDatagramsGoToTheAgentOrTheTftpClientByLocalPort) {
  Bytes data = {1, 2, 3, 4, 5};
  EXPECT_EQ(Write(Record(0xC0000209, 0x1234ABCD, 2220, data)), Success);
  ASSERT_EQ(ToAgent.size(), 1u);
  EXPECT_EQ(ToAgent[0].Address, 0xC0000209u);
  EXPECT_EQ(ToAgent[0].Port, 0xABCDu) << "the port's low 16 bits";
  EXPECT_EQ(ToAgent[0].Data, data);
  EXPECT_EQ(Write(Record(0xC0000201, 50000, 2221, data)), Success);
  ASSERT_EQ(ToTftp.size(), 1u);
  EXPECT_EQ(ToTftp[0].Port, 50000u);
  EXPECT_EQ(ToTftp[0].Data, data);
  EXPECT_EQ(Write(Record(0xC0000201, 40000, 2224, data)), Success);
  EXPECT_EQ(ToAgent.size() + ToTftp.size(), 2u) << "2224 is ignored";
}

// In the last case sender and server are both 0 and so compare equal. Equality alone is not
// enough; a server of 0 must refuse everything.
TEST_F(Snoop, TftpDataFromAnyAddressButTheRequestsServerIsIgnored) {
  Bytes data = {0, 3, 0, 1, 9};
  struct Case {
    uint32_t server, from;
    bool taken;
  } cases[] = {
      {0xC0000201, 0xC0000201, true},
      {0xC0000201, 0xC0000207, false},
      {0, 0, false},  // no read under way
  };
  for (const Case& c : cases) {
    ToTftp.clear();
    TftpServer = c.server;
    EXPECT_EQ(Write(Record(c.from, 50000, 2221, data)), Success);
    EXPECT_EQ(ToTftp.size(), c.taken ? 1u : 0u) << std::hex << c.from;
    EXPECT_EQ(TftpServer, c.server) << "the record never sets the server";
  }
}

// The write still answers Success for a bad record, so only the empty recorders show that it was
// dropped. A length of 0xFFFFFFFF plus the 16-byte header wraps to 15 in 32 bits, which would pass
// a check on the sum. The 15-byte write is one byte short of a header.
TEST_F(Snoop, RecordsWhoseLengthRunsPastTheWriteAreTakenByNobody) {
  Bytes data(8, 7);
  for (uint32_t local : {2220u, 2221u}) {
    Bytes r = Record(0xC0000201, 50000, local, data, 1);
    EXPECT_EQ(Write(r), Success);
    r = Record(0xC0000201, 50000, local, data, -9);  // a Length of 2^32 - 1
    EXPECT_EQ(Write(r), Success);
    EXPECT_EQ(DebugSnoopWrite(&DebugSnoopRecord, 0, 0, Addr(r.data()), 15), Success);
  }
  EXPECT_TRUE(ToAgent.empty());
  EXPECT_TRUE(ToTftp.empty());
}

// --- shell requests ------------------------------------------------------------------------

Error Shell(std::vector<char>& buffer, const std::string& request) {
  // The buffer carries the request in and the output back. Filling it with 0x55 first means the
  // string checks pass only if the device ends its output with a NUL itself.
  std::memset(buffer.data(), 0x55, buffer.size());
  std::memcpy(buffer.data(), request.c_str(), std::min(buffer.size(), request.size() + 1));
  return DebugSnoopRead(&DebugSnoopRecord, 0, 0, Addr(buffer.data()), uint32_t(buffer.size()));
}

TEST_F(Snoop, AShellRequestsOutputReplacesItLineByLine) {
  std::vector<char> buffer(64);
  ShellLines = {"first", "", "third"};
  EXPECT_EQ(Shell(buffer, "lt"), Success);
  EXPECT_EQ(ShellSaw, "lt");
  EXPECT_EQ(ShellSize, 256u);
  EXPECT_STREQ(buffer.data(), "first\n\nthird\n");
  EXPECT_TRUE(Console.empty());
  ShellLines = {};
  ShellAnswer = 0;
  EXPECT_EQ(Shell(buffer, "nonsense"), Failure);
  EXPECT_STREQ(buffer.data(), "") << "no output: an empty string";
}

// Each line takes five bytes with its newline, plus one NUL at the end. Three lines need 16 and
// fit exactly, 15 keeps two, and in 5 bytes not even the first fits, leaving an empty string.
TEST_F(Snoop, OutputPastTheBufferIsCutAtALineWithTheConsoleNotice) {
  struct Case {
    uint32_t size;
    const char* kept;
    bool cut;
  } cases[] = {
      {13, "aaaa\nbbbb\n", true},   // the third line needs 5 + NUL: 16 > 13
      {16, "aaaa\nbbbb\ncccc\n", false},
      {15, "aaaa\nbbbb\n", true},
      {5, "", true},
  };
  for (const Case& c : cases) {
    Console.clear();
    ShellLines = {"aaaa", "bbbb", "cccc"};
    std::vector<char> buffer(c.size);
    Shell(buffer, "x");
    EXPECT_STREQ(buffer.data(), c.kept) << c.size;
    EXPECT_EQ(Console.find("DebugSnoop request too large, truncating... ") != std::string::npos,
              c.cut)
        << c.size;
  }
}

TEST_F(Snoop, ALineAfterItsRequestReturnedGoesToTheConsoleNotIntoTheCallersBuffer) {
  // A queued command's message comes from the worker after the request has returned, when the
  // caller may already use its buffer for something else.
  std::vector<char> buffer(64);
  ShellLines = {};
  Shell(buffer, "kt kernel NoSuchTask");
  std::strcpy(buffer.data(), "the caller's own data");
  Console.clear();
  // Calls the routine the fake shell kept from the request above, as a worker would once
  // DebugSnoopRead has returned.
  ShellPrintRoutine("Failure: unable to find this task.");
  EXPECT_STREQ(buffer.data(), "the caller's own data");
  EXPECT_FALSE(Console.empty()) << "the late line is shown on the kernel console";
}

TEST_F(Snoop, TheRequestTextIsAtMost255CharactersAndEndsWithinTheBuffer) {
  std::vector<char> big(400);
  Shell(big, std::string(300, 'm'));
  EXPECT_EQ(ShellSaw, std::string(255, 'm'));
  // A buffer without a NUL: the request ends at the buffer's end.
  std::vector<char> small(4, 'z');
  DebugSnoopRead(&DebugSnoopRecord, 0, 0, Addr(small.data()), 4);
  // The four bytes fill the buffer without a terminator, so the shell must be given a terminated
  // copy; reading on would take in whatever follows the buffer.
  EXPECT_EQ(ShellSaw, "zzzz");
}

}  // namespace

// --- the kernel and the neighbours ---------------------------------------------------------

Error RegisterIODevice(IODeviceRecord* record, const char* name) {
  record->Name = name;
  return Success;
}
void SignalIODeviceInterrupt(IODeviceRecord*) { Signals++; }
// Only the format string is recorded and the arguments are not expanded, so tests can search for
// fixed text but not for printed values.
void KernelPrintf(const char* format, ...) { Console += format; }
uint32_t AgentUdpDatagramInput(uint32_t address, uint32_t port, const uint8_t* payload,
                               uint32_t length) {
  // The payload is copied because the tests pass temporary records, which are gone by the time the
  // recorded data is checked.
  ToAgent.push_back({address, port, Bytes(payload, payload + length)});
  return 1;
}
uint32_t NetTftpServer() { return TftpServer; }
void TftpReceiveData(uint32_t port, const uint8_t* payload, uint32_t length) {
  ToTftp.push_back({0, port, Bytes(payload, payload + length)});
}
uint32_t DebugShellCommand(const char* line, uint32_t size, void (*print)(const char*)) {
  ShellSaw = line;
  ShellSize = size;
  ShellPrintRoutine = print;
  // The lines are printed before the command returns, while the request is still open. Keeping
  // print lets a test call it again afterwards as a late line.
  for (const std::string& l : ShellLines) print(l.c_str());
  return ShellAnswer;
}
