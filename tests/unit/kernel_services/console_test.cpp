// The kernel console on the host: the ring's limits and line endings, the racing writers, the
// print routines, the boot lines and banner, the drain and the synchronous flush.
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kernel/processor/processor.h"
#include "kernel_services/console/console.h"
#include "tests/unit/kernel_services/console_fakes.h"

using namespace console_fakes;

// The banner's sources, as the board and the library give them.
const char* GetKernelVersionString() { return "VANTORIUS v5.0.11-devl"; }
const char* BSP_GetBoardName() { return "Test Board @ 500 Mhz"; }
uint32_t KernelRamSizeMb = 256;

namespace {

constexpr uint32_t kCapacity = kConsoleRingBytes - 1;

class Console : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
};

void Fill(uint32_t n, char c = 'a') {
  for (uint32_t i = 0; i < n; i++) ConsolePutChar(c);
}

// Takes n characters off the ring as the line would.
void Drain(uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    ConsoleBuffer.Busy = 1;
    ConsoleTransmitNext();
  }
  ConsoleBuffer.Busy = 0;
  Line().clear();
}

std::string Printf(int* conversions, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int n = ConsolePrintf(format, arguments);
  va_end(arguments);
  if (conversions) *conversions = n;
  return Queued();
}

TEST_F(Console, FullRingDropsTheNextCharacterAndALineFeedWithItsCarriageReturn) {
  Fill(kCapacity);
  EXPECT_EQ(Queued().size(), kCapacity);
  EXPECT_EQ(ConsoleFreeSpace(), 0u);
  ConsolePutChar('b');
  ConsolePutChar('\n');
  EXPECT_EQ(Queued(), std::string(kCapacity, 'a'));
  // One free slot takes a character but not a line feed that needs its carriage return.
  Drain(1);
  ConsolePutChar('\n');
  EXPECT_EQ(Queued(), std::string(kCapacity - 1, 'a'));
  Drain(1);
  ConsolePutChar('\n');
  EXPECT_EQ(Queued().substr(kCapacity - 4), "aa\r\n");
}

TEST_F(Console, LineFeedsGetTheirCarriageReturnOnce) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\nb", "a\r\nb"}, {"a\r\nb", "a\r\nb"}, {"\n", "\r\n"},
      {"\r\r\n", "\r\r\n"}, {"\n\n", "\r\n\r\n"}, {"x\r", "x\r"},
  };
  for (const Case& c : cases) {
    Reset();
    ConsolePutString(c.in);
    EXPECT_EQ(Queued(), c.out) << "input " << testing::PrintToString(std::string(c.in));
  }
}

// An interrupt-level writer that runs between the task's claim of a slot and its store must
// not let the drain see the unstored slot, and both texts arrive whole and in claim order.
TEST_F(Console, WriterInterruptedBetweenClaimAndStorePublishesNothingUnstored) {
  std::string seen_inside;
  InterruptAt(1, [&] {
    ConsolePutChar('B');
    seen_inside = Queued();
  }, /*after=*/true);
  ConsolePutChar('A');
  EXPECT_EQ(seen_inside, "");
  EXPECT_EQ(Queued(), "AB");
}

// Every interleaving of one interrupt writer into a task's text: nothing lost, each text in
// order, the interrupt's text unbroken.
TEST_F(Console, InterruptWritersRacingATaskLoseNothing) {
  uint32_t interleavings = 0;
  for (uint32_t step = 1;; step++) {
    bool fired = false;
    for (bool after : {false, true}) {
      Reset();
      bool ran = false;
      InterruptAt(step, [&] {
        ran = true;
        ConsolePutString("XY");
      }, after);
      ConsolePutString("abc");
      if (!ran) continue;
      fired = true;
      interleavings++;
      std::string q = Queued();
      SCOPED_TRACE(testing::Message() << "step " << step << (after ? " after" : " before"));
      ASSERT_EQ(q.size(), 5u) << q;
      size_t x = q.find("XY");
      ASSERT_NE(x, std::string::npos) << q;
      EXPECT_EQ(q.substr(0, x) + q.substr(x + 2), "abc");
      EXPECT_EQ(ConsoleBuffer.WriteIndex, ConsoleBuffer.ReserveIndex);
    }
    if (!fired) break;  // past the task's last atomic step: every interleaving was tried
  }
  EXPECT_GE(interleavings, 9u);
}

// The last free slot goes to exactly one of two racing writers.
TEST_F(Console, TheLastSlotGoesToOneWriterOnly) {
  Fill(kCapacity - 1);
  InterruptAt(1, [] { ConsolePutChar('B'); });
  ConsolePutChar('A');
  std::string q = Queued();
  EXPECT_EQ(q.size(), kCapacity);
  EXPECT_EQ(q.back(), 'B');
  EXPECT_EQ(ConsoleBuffer.WriteIndex - ConsoleBuffer.ReadCount, kCapacity);
}

TEST_F(Console, PrintfConversions) {
  int n = -1;
  auto check = [&](const std::string& out, const char* want, int want_n) {
    EXPECT_EQ(out, want);
    EXPECT_EQ(n, want_n) << want;
    Reset();
  };
  check(Printf(&n, "%x", 0x1Au), "0000001a", 1);
  check(Printf(&n, "%X", 0x1Au), "0000001a", 1);
  check(Printf(&n, "%q"), "%q", 0);
  check(Printf(&n, "ab%"), "ab%", 0);
  check(Printf(&n, "%d|%d|%d", -5, 0, INT_MIN), "-5|0|-2147483648", 3);
  check(Printf(&n, "%s=%x", "pc", 0xFFFFFFFFu), "pc=ffffffff", 1);
  // Widths and the doubled percent are not conversions: they stand as they are.
  check(Printf(&n, "%5d%%"), "%5d%%", 0);
  check(Printf(&n, "a\nb"), "a\r\nb", 0);
}

TEST_F(Console, NumbersAndNamedValues) {
  struct Case {
    void (*put)();
    const char* want;
  } cases[] = {
      {[] { ConsolePutHex(0); }, "0x0"},
      {[] { ConsolePutHex(0x1F); }, "0x1f"},
      {[] { ConsolePutHex(0xFFFFFFFFu); }, "0xffffffff"},
      {[] { ConsolePutDecimal(-5); }, "-5"},
      {[] { ConsolePutDecimal(INT_MIN); }, "-2147483648"},
      {[] { ConsolePutDecimal(1000000000); }, "1000000000"},
      {[] { ConsolePutNamedHex("msr", 0x29000); }, " msr=0x29000\r\n"},
  };
  for (const Case& c : cases) {
    Reset();
    c.put();
    EXPECT_EQ(Queued(), c.want);
  }
}

TEST_F(Console, BannerLinesFillSeventyColumns) {
  struct Case {
    const char* name;
    const char* value;
    const char* suffix;
    std::string want;
  } cases[] = {
      {"Kernel", "VANTORIUS v5.0.11-devl", nullptr,
       "Kernel" + std::string(42, '.') + "VANTORIUS v5.0.11-devl\r\n"},
      {"RAM", "256", " MB", "RAM" + std::string(61, '.') + "256 MB\r\n"},
      {"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvv", nullptr,
       std::string(40, 'n') + std::string(30, 'v') + "\r\n"},
      {"Long name that is longer", "than the seventy columns of a boot line, no dots", nullptr,
       "Long name that is longerthan the seventy columns of a boot line, no dots\r\n"},
  };
  for (const Case& c : cases) {
    Reset();
    ConsolePutBannerLine(c.name, c.value, c.suffix);
    EXPECT_EQ(Queued(), c.want);
  }
}

// The line is cut to the room there was when it started, even when the drain frees more on
// the way, and the counts have run past the ring's size (so that the positions within the ring
// no longer tell how much is queued).
TEST_F(Console, PutLineIsCutToTheFreeSpaceAfterTheRingWrapped) {
  Fill(60000);
  Drain(60000);
  Fill(kCapacity - 5);
  InterruptAt(7, [] { Drain(10); });
  ConsolePutLine("abcdefgh");
  std::string q = Queued();
  EXPECT_EQ(q.substr(q.size() - 7), "abcde\r\n");
  EXPECT_EQ(q.size(), kCapacity - 10 + 2);
}

TEST_F(Console, BootBanner) {
  PrintBootBanner();
  std::string want = "\r\n\r\n";
  want += "Kernel" + std::string(42, '.') + "VANTORIUS v5.0.11-devl\r\n";
  want += "BSP" + std::string(47, '.') + "Test Board @ 500 Mhz\r\n";
  want += "Debug Agent" + std::string(48, '.') + "Not Present\r\n";
  want += "IP Address" + std::string(53, '.') + "unknown\r\n";
  want += "RAM" + std::string(61, '.') + "256 MB\r\n";
  EXPECT_EQ(Queued(), want);
}

// Output starts on the tick that completes a second and then runs at the line's pace.
TEST_F(Console, DrainStartsOnceASecondAndRunsUntilEmpty) {
  ConsolePutString("hello");
  for (int tick = 1; tick < 60; tick++) ConsoleDrainTick(0);
  EXPECT_EQ(Line(), "");
  ConsoleDrainTick(0);
  EXPECT_EQ(Line(), "h");
  while (InFlight()) Complete();
  EXPECT_EQ(Line(), "hello");
  EXPECT_EQ(ConsoleBuffer.Busy, 0u);
  // A character queued while a burst runs joins it; none starts twice.
  Line().clear();
  ConsolePutString("ab");
  for (int tick = 0; tick < 60; tick++) ConsoleDrainTick(0);
  ConsolePutChar('c');
  for (int tick = 0; tick < 60; tick++) ConsoleDrainTick(0);
  EXPECT_EQ(InFlight(), 1u);
  while (InFlight()) Complete();
  EXPECT_EQ(Line(), "abc");
}

// Text published just as a burst ends (between the drain's last test and its clearing of
// Busy) waits for the next second's tick like any text queued after the burst.
TEST_F(Console, TextPublishedAsABurstEndsWaitsForTheNextSecond) {
  ConsolePutChar('a');
  for (int tick = 0; tick < 60; tick++) ConsoleDrainTick(0);
  ASSERT_EQ(Line(), "a");
  // The burst's end: the next atomic step is its clearing of Busy.
  InterruptAt(1, [] { ConsolePutChar('b'); });
  Complete();
  EXPECT_EQ(Line(), "a");
  EXPECT_EQ(InFlight(), 0u);
  EXPECT_EQ(ConsoleBuffer.Busy, 0u);
  for (int tick = 1; tick < 60; tick++) ConsoleDrainTick(0);
  EXPECT_EQ(Line(), "a");
  ConsoleDrainTick(0);
  EXPECT_EQ(Line(), "ab");
  while (InFlight()) Complete();
  EXPECT_EQ(Queued(), "");
}

// A held line goes out whole after the text other tasks queued while it was held; text that
// interrupt-level code writes while the holder is current is held with the holder's (whole, in
// its place); nested holds of the holder end with the outermost.
TEST_F(Console, HeldLinesStayWhole) {
  struct Case {
    const char* what;
    std::function<void()> body;
    std::string before, want;  // queued before the release, and after it
  } cases[] = {
      {"another task writes while the line is held",
       [] {
         ConsolePutString("    Module");
         RunAs(1, [] { ConsolePutString("other\n"); });
         ConsolePutString("...Success\n");
       },
       "other\r\n", "other\r\n    Module...Success\r\n"},
      {"an interrupt while the holder is current",
       [] {
         InterruptAt(1, [] { ConsolePutString("irq\n"); });
         ConsolePutString("    Module...Success\n");
       },
       "", "irq\r\n    Module...Success\r\n"},
      {"an interrupt while another task is current",
       [] {
         ConsolePutString("    Module");
         RunAs(1, [] {
           InterruptAt(1, [] { ConsolePutString("irq\n"); });
           ConsolePutChar('o');
         });
         ConsolePutString("...Success\n");
       },
       "irq\r\no", "irq\r\no    Module...Success\r\n"},
      {"a banner line inside the held line",
       [] {
         ConsolePutString("    Module\n");
         ConsolePutBannerLine("Inner", "x", nullptr);
         RunAs(1, [] { ConsolePutString("other\n"); });
         ConsolePutString("...Success\n");
       },
       "other\r\n",
       "other\r\n    Module\r\nInner" + std::string(64, '.') + "x\r\n...Success\r\n"},
      {"another task's hold while one is held writes as it comes",
       [] {
         ConsolePutString("    A");
         RunAs(1, [] {
           ConsoleHoldLine();
           ConsolePutString("B\n");
           ConsoleReleaseLine();
         });
         ConsolePutString("...Success\n");
       },
       "B\r\n", "B\r\n    A...Success\r\n"},
  };
  for (const Case& c : cases) {
    Reset();
    ConsoleHoldLine();
    c.body();
    EXPECT_EQ(Queued(), c.before) << c.what;
    ConsoleReleaseLine();
    EXPECT_EQ(Queued(), c.want) << c.what;
    // Released: the holder writes to the ring again.
    ConsolePutChar('z');
    EXPECT_EQ(Queued(), c.want + "z") << c.what;
  }
}

// A held line longer than the buffer goes out in order, nothing lost; and the halt path's flush
// sends what is held.
TEST_F(Console, HeldLinesBeyondTheBufferAndAtTheHalt) {
  std::string text;
  for (uint32_t i = 0; text.size() < kHeldLineBytes * 2 + 100; i++) text += char('a' + i % 26);
  ConsoleHoldLine();
  ConsolePutString(text.c_str());
  RunAs(1, [] { ConsolePutString("other"); });
  ConsoleReleaseLine();
  std::string q = Queued();
  size_t other = q.find("other");
  ASSERT_NE(other, std::string::npos);
  EXPECT_EQ(q.substr(0, other) + q.substr(other + 5), text);
  EXPECT_GE(other, kHeldLineBytes);

  Reset();
  ConsoleHoldLine();
  ConsolePutString("    Module");
  ConsolePutString("CheckSuccess failed with error 133\n");
  FlushConsoleSynchronously();
  EXPECT_EQ(Line(), "    ModuleCheckSuccess failed with error 133\r\n");
  ConsoleReleaseLine();
  ConsolePutChar('z');
  EXPECT_EQ(Queued(), "z");
}

TEST_F(Console, SynchronousFlushSendsEverythingAndRestoresTheLine) {
  ConsolePutString("CheckSuccess failed with error 133\n");
  SetInterruptState(1);
  FlushConsoleSynchronously();
  EXPECT_EQ(Line(), "CheckSuccess failed with error 133\r\n");
  EXPECT_EQ(Queued(), "");
  EXPECT_EQ(ConsoleBuffer.Busy, 0u);
  EXPECT_FALSE(Polled);
  EXPECT_EQ(GetInterruptState(), 1u);
}

TEST_F(Console, FlushEdgeCases) {
  // Empty ring, idle line: nothing is sent.
  FlushConsoleSynchronously();
  EXPECT_EQ(Line(), "");
  // A character the line refused (no completion will come) is consumed, the rest goes out.
  ConsolePutString("ab");
  ConsoleBuffer.Busy = 1;
  FlushConsoleSynchronously();
  EXPECT_EQ(Line(), "b");
  EXPECT_EQ(Queued(), "");
  // A line that never reports idle does not hold the flush for ever.
  Reset();
  ConsolePutString("x");
  LineIdle = false;
  FlushConsoleSynchronously();
  EXPECT_EQ(Line(), "");
}

}  // namespace
