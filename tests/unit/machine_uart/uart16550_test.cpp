// The 16550 model as the firmware's serial driver sees it: registers, interrupts, the receive
// FIFO and the line's flow control.
#include "machine/devices/uart16550/uart16550.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace machine {
namespace {

using U = Uart16550;
using namespace std::chrono_literals;

// Output is only appended to sent, so a test can compare everything transmitted at the end. The
// receiver passed to open is ignored, because the tests hand input to the port directly through
// feed.
class RecordingLine : public CharBackend {
 public:
  bool open(const Receiver&, std::string*) override { return true; }
  void write(const uint8_t* data, size_t length) override { sent.append(data, data + length); }
  void close() override {}
  std::string describe() const override { return "recording"; }
  std::string sent;
};

// Only the latest level is kept, so a line that rose and fell within one access looks as if it
// never moved. last_input starts at -1, which no connected input uses, so a test can tell that the
// sink was reached at all.
class LevelSink : public IrqSink {
 public:
  void set_input_level(int input, bool high) override {
    last_input = input;
    level = high;
  }
  int last_input = -1;
  bool level = false;
};

// One register access of a script, with what a read must answer and the interrupt level after.
struct Step {
  enum Kind { Read, Write } kind;
  uint32_t offset;
  uint8_t value;  // written, or expected from a read
  bool irq_after;
  const char* why;
};

// rd, wr, pending and take_input each take the board lock for one operation and drop it again, so
// a test must not call them while it holds the lock itself: std::mutex is not recursive. Tests
// that need the lock across several accesses call the port directly.
class MachineUart : public ::testing::Test {
 protected:
  void SetUp() override { uart.irq().connect(&sink, 7); }

  uint8_t rd(uint32_t offset) {
    std::lock_guard<std::mutex> lock(board_lock());
    // The preset lies above 0xff, so a read that reports success without storing a value fails the
    // range check below instead of passing as a stale zero.
    uint32_t value = 0xdead;
    EXPECT_TRUE(uart.read(offset, 1, value)) << "offset " << offset;
    EXPECT_LE(value, 0xffu);
    return uint8_t(value);
  }
  void wr(uint32_t offset, uint8_t value) {
    std::lock_guard<std::mutex> lock(board_lock());
    EXPECT_TRUE(uart.write(offset, 1, value)) << "offset " << offset;
  }
  // Runs without the board lock, as input from a helper thread would. It does not return while the
  // port's queue is full, so a test that feeds more than the queue holds must do it from another
  // thread or it would wait for itself.
  void feed(const std::string& bytes) {
    uart.receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(board_lock());
    return uart.pending_input();
  }
  // What the board's processor thread does at an operation's return or in its idle wait.
  void take_input() {
    std::lock_guard<std::mutex> lock(board_lock());
    uart.take_input();
  }
  // The interrupt level is compared after the access has finished, so a read that clears its own
  // source must already show the lowered line in the same step.
  void run(const std::vector<Step>& script) {
    for (const Step& s : script) {
      SCOPED_TRACE(s.why);
      if (s.kind == Step::Write) {
        wr(s.offset, s.value);
      } else {
        EXPECT_EQ(rd(s.offset), s.value);
      }
      EXPECT_EQ(sink.level, s.irq_after);
    }
  }

  // The port holds pointers to both objects. Members are destroyed in reverse order, so declaring
  // sink and line first keeps them alive until the port is gone.
  LevelSink sink;
  RecordingLine line;
  U uart{"uart0", &line};
};

struct RegisterValue {
  uint32_t offset;
  uint8_t value;
  const char* name;
};

// What the part shows after a master reset, with no input on the line.
const std::vector<RegisterValue> kPowerOn = {
    {U::IER, 0x00, "IER"}, {U::IIR, 0x01, "IIR"}, {U::LCR, 0x00, "LCR"}, {U::MCR, 0x00, "MCR"},
    {U::LSR, 0x60, "LSR"}, {U::MSR, 0xB0, "MSR"}, {U::SCR, 0x00, "SCR"},
};

TEST_F(MachineUart, ResetRestoresPowerOnValuesAfterEveryRegisterWasChanged) {
  auto check = [&](const char* when) {
    for (const RegisterValue& r : kPowerOn) EXPECT_EQ(rd(r.offset), r.value) << when << " " << r.name;
    // Offsets 0 and 1 reach the divisor only while DLAB is set. It is cleared again below so that
    // later accesses to these offsets meet the data and interrupt enable registers.
    wr(U::LCR, U::LCR_DLAB);
    EXPECT_EQ(rd(U::DLL), 0) << when;
    EXPECT_EQ(rd(U::DLM), 0) << when;
    wr(U::LCR, 0);
    EXPECT_FALSE(sink.level) << when;
  };
  check("power-on");
  EXPECT_EQ(sink.last_input, 7);

  wr(U::LCR, U::LCR_DLAB);
  wr(U::DLL, 0x34);
  wr(U::DLM, 0x12);
  // 0x1B has bit 7 clear, which closes the divisor latch. With DLAB still set, the IER and THR
  // writes below would land in DLM and DLL, and no interrupt would be pending before the reset.
  wr(U::LCR, 0x1B);
  wr(U::FCR, 0xC7);
  wr(U::IER, 0x0F);
  wr(U::MCR, 0x1F);  // loopback, with modem deltas pending
  wr(U::THR, 'z');   // looped into the receiver
  wr(U::SCR, 0x5A);
  // Without a raised line here, the low level that check expects after the reset would prove
  // nothing.
  ASSERT_TRUE(sink.level);
  {
    std::lock_guard<std::mutex> lock(board_lock());
    uart.reset();
  }
  check("after reset");
}

TEST_F(MachineUart, ResetDiscardsTheReceiverButNotBytesStillOnTheLine) {
  feed("xy");  // without FIFOs, 'x' goes into the receiver and 'y' waits on the line
  take_input();
  ASSERT_EQ(pending(), 1u);
  {
    std::lock_guard<std::mutex> lock(board_lock());
    uart.reset();
  }
  // 0x61 is the idle 0x60 plus data ready: 'x' went with the reset, and 'y' has moved from the
  // line into the emptied receiver by the time this read answers.
  EXPECT_EQ(rd(U::LSR), 0x61);
  EXPECT_EQ(rd(U::RBR), 'y');
  EXPECT_EQ(pending(), 0u);
}

TEST_F(MachineUart, DivisorLatchSharesOffsetsZeroAndOneUnderDlab) {
  wr(U::LCR, U::LCR_DLAB | 0x03);
  wr(U::DLL, 0x0C);
  wr(U::DLM, 0x01);
  EXPECT_EQ(line.sent, "") << "a divisor write is not a transmission";
  EXPECT_EQ(rd(U::IIR), 0x01) << "IER was not written either";

  wr(U::LCR, 0x03);
  wr(U::THR, 'A');
  wr(U::IER, 0xF5);  // upper bits do not exist
  EXPECT_EQ(line.sent, "A");
  EXPECT_EQ(rd(U::IER), 0x05);

  wr(U::LCR, U::LCR_DLAB | 0x03);
  EXPECT_EQ(rd(U::DLL), 0x0C);
  EXPECT_EQ(rd(U::DLM), 0x01);
  EXPECT_EQ(rd(U::LCR), U::LCR_DLAB | 0x03);
  // Clearing DLAB brings IER back into view at offset 1. It still holds 0x05, not the 0x01 written
  // to DLM at the same offset.
  wr(U::LCR, 0x03);
  EXPECT_EQ(rd(U::IER), 0x05);
}

TEST_F(MachineUart, TransmittedBytesReachTheLineInOrderAndThrIsEmptyAtOnce) {
  // The explicit length is needed because the text contains a NUL, at which the constructor
  // without a length would stop: four letters, CR, LF, 0x00 and 0xff make 8.
  const std::string text("boot\r\n\x00\xff", 8);
  for (char c : text) {
    wr(U::THR, uint8_t(c));
    EXPECT_EQ(rd(U::LSR), U::LSR_THRE | U::LSR_TEMT);
  }
  EXPECT_EQ(line.sent, text);

  // A port without a back end still accepts a transmitted byte and reports itself empty, so
  // firmware polling LSR does not hang on it. The lock is held to the end of the test, which is
  // why rd and wr are not used here.
  U unwired("uart1", nullptr);
  std::lock_guard<std::mutex> lock(board_lock());
  EXPECT_TRUE(unwired.write(U::THR, 1, 'q'));
  uint32_t lsr = 0;
  EXPECT_TRUE(unwired.read(U::LSR, 1, lsr));
  EXPECT_EQ(lsr, 0x60u);
}

// An IIR read clears THR-empty only when it reports that source: the reads answering 0x06 and 0x04
// leave it pending, and it still shows up as 0x02 afterwards. LSR 0x63 is 0x60 plus data ready and
// overrun. MSR 0x0B holds the CTS, DSR and DCD deltas but no ring delta, since RI was low before
// loopback as well.
TEST_F(MachineUart, IirReportsSourcesByPriorityAndEachReadClearsItsOwn) {
  // All four sources at once: entering loopback drops CTS/DSR/DCD (modem deltas), THR-empty is
  // enabled, and two looped bytes without FIFOs overrun the receiver.
  run({
      {Step::Write, U::IER, 0x0F, true, "enable all"},
      {Step::Write, U::MCR, U::MCR_LOOP, true, "loopback"},
      {Step::Write, U::THR, 'a', true, "first byte"},
      {Step::Write, U::THR, 'b', true, "second byte overruns"},
      {Step::Read, U::IIR, 0x06, true, "line status first"},
      {Step::Read, U::LSR, 0x63, true, "LSR read clears the overrun"},
      {Step::Read, U::IIR, 0x04, true, "then received data"},
      {Step::Read, U::RBR, 'b', true, "without FIFOs the newer byte replaced the older"},
      {Step::Read, U::IIR, 0x02, true, "then THR empty; this read clears it"},
      {Step::Read, U::IIR, 0x00, true, "then modem status"},
      {Step::Read, U::MSR, 0x0B, false, "MSR read clears the deltas"},
      {Step::Read, U::IIR, 0x01, false, "nothing left"},
  });
}

// THR-empty behaves as a latched event rather than a level: the transmitter stays empty
// throughout, yet once IIR has reported it, only a THR write or a fresh 0->1 change of the enable
// bit brings it back.
TEST_F(MachineUart, ThrEmptyRisesOnEnableAndOnEachWriteAndIsClearedByIirOrDisable) {
  run({
      {Step::Read, U::IIR, 0x01, false, "disabled"},
      {Step::Write, U::IER, 0x02, true, "enabling while THR is empty raises it"},
      {Step::Read, U::IIR, 0x02, false, "the IIR read that reports it clears it"},
      {Step::Read, U::IIR, 0x01, false, "gone"},
      {Step::Write, U::IER, 0x02, false, "no 0->1 change, no new interrupt"},
      {Step::Write, U::THR, 'x', true, "the byte left at once: empty again"},
      {Step::Write, U::IER, 0x00, false, "disabling drops it"},
      {Step::Read, U::IIR, 0x01, false, "not reported while disabled"},
      {Step::Write, U::IER, 0x02, true, "enabling again raises it again"},
      {Step::Write, U::THR, 'y', true, "writing THR clears it, the instant send raises it"},
  });
  EXPECT_EQ(line.sent, "xy");
}

TEST_F(MachineUart, Out2DoesNotGateTheInterruptOutput) {
  for (uint8_t mcr : {uint8_t(0x00), U::MCR_OUT2}) {
    wr(U::MCR, mcr);
    // Dropping the enable first gives each pass its own 0->1 change. Otherwise the second pass
    // would see the level left over from the first.
    wr(U::IER, 0);
    wr(U::IER, U::IER_THRE);
    EXPECT_TRUE(sink.level) << "MCR " << int(mcr);
  }
}

struct TriggerCase {
  uint8_t fcr;
  size_t trigger;
};

// Traced for FCR 0xC1, trigger 14: 13 bytes give a timeout (0xCC), the 14th gives received data
// (0xC4), one read brings it back to 13 and 0xCC, and 13 more reads empty the FIFO (0xC1). The top
// two bits of IIR are set throughout because the FIFOs are on.
TEST(MachineUartFifo, ReceivedDataAtTheTriggerLevelAndTimeoutBelowIt) {
  const TriggerCase cases[] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}};
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE("FCR " + std::to_string(c.fcr));
    // Each case gets a new port and sink, so neither FIFO contents nor a raised line carry over
    // from the previous trigger level.
    LevelSink sink;
    U uart("uart0", nullptr);
    uart.irq().connect(&sink, 0);
    auto rd = [&](uint32_t offset) {
      std::lock_guard<std::mutex> lock(board_lock());
      uint32_t v = 0;
      EXPECT_TRUE(uart.read(offset, 1, v));
      return v;
    };
    {
      std::lock_guard<std::mutex> lock(board_lock());
      uart.write(U::FCR, 1, c.fcr);
      uart.write(U::IER, 1, U::IER_RDA);
    }
    EXPECT_EQ(rd(U::IIR), 0xC1u);
    // For trigger 1 this string is empty, so the receive below delivers zero bytes and must leave
    // IIR at "nothing pending".
    std::string below(c.trigger - 1, 'b');
    uart.receive(reinterpret_cast<const uint8_t*>(below.data()), below.size());
    // The test lets no character times pass: the model reports the timeout as soon as bytes lie
    // below the trigger level.
    EXPECT_EQ(rd(U::IIR), c.trigger > 1 ? 0xCCu : 0xC1u);
    EXPECT_EQ(sink.level, c.trigger > 1);
    uint8_t one = 't';
    uart.receive(&one, 1);
    EXPECT_EQ(rd(U::IIR), 0xC4u);
    EXPECT_TRUE(sink.level);
    EXPECT_EQ(rd(U::RBR), c.trigger > 1 ? uint32_t('b') : uint32_t('t'));
    EXPECT_EQ(rd(U::IIR), c.trigger > 1 ? 0xCCu : 0xC1u) << "one byte below the level";
    // Starts at 1 because one byte has been read already; the remaining trigger - 1 reads empty
    // the FIFO.
    for (size_t i = 1; i < c.trigger; ++i) rd(U::RBR);
    EXPECT_EQ(rd(U::IIR), 0xC1u);
    EXPECT_EQ(rd(U::LSR), 0x60u);
    EXPECT_FALSE(sink.level);
  }
}

TEST_F(MachineUart, WithoutFifosOneByteIsHeldAndReportedAsReceivedDataNotTimeout) {
  wr(U::IER, U::IER_RDA);
  feed("abc");
  EXPECT_EQ(rd(U::IIR), 0x04);
  // The IIR read above was itself a take-in point: it moved 'a' into the holding register, and 'b'
  // and 'c' stay queued until RBR is read.
  EXPECT_EQ(pending(), 2u);
  std::string got;
  while (rd(U::LSR) & U::LSR_DR) got += char(rd(U::RBR));
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(rd(U::IIR), 0x01);
  EXPECT_EQ(rd(U::RBR), 'c') << "RBR keeps showing the last byte";
}

TEST_F(MachineUart, FifoHoldsSixteenAndRefillsFromTheLineAsItIsRead) {
  wr(U::FCR, U::FCR_ENABLE);
  std::string text;
  for (int i = 0; i < 40; ++i) text += char('A' + i % 26);
  feed(text);
  take_input();
  // Of the 40 bytes 16 fit into the FIFO and 24 wait on the line. The loop below still gets all 40
  // without another take_input, because the register accesses themselves refill the receiver.
  EXPECT_EQ(pending(), 40u - U::kFifoDepth);
  std::string got;
  while (rd(U::LSR) & U::LSR_DR) got += char(rd(U::RBR));
  EXPECT_EQ(got, text);
  EXPECT_EQ(pending(), 0u);
}

TEST_F(MachineUart, FifoClearAndModeChangeDiscardOnlyWhatTheReceiverHolds) {
  wr(U::FCR, U::FCR_ENABLE);
  std::string text;
  // Each byte's value is its index, so the values read back below show directly how many bytes
  // were dropped.
  for (int i = 0; i < 40; ++i) text += char(i);
  feed(text);  // 0..15 in the FIFO, 16..39 on the line
  wr(U::FCR, U::FCR_ENABLE | U::FCR_CLEAR_RX);  // drops 0..15; 16..31 come in
  EXPECT_EQ(pending(), 8u);
  EXPECT_EQ(rd(U::RBR), 16);  // and 32 moves up from the line into the room it left
  wr(U::FCR, 0);  // leaving FIFO mode drops 17..32 too; 33 comes into the holding register
  EXPECT_EQ(rd(U::IIR), 0x01) << "no FIFO bits";
  std::string got;
  while (rd(U::LSR) & U::LSR_DR) got += char(rd(U::RBR));
  // Seven bytes remain, 33 to 39. The 33 dropped ones are 0 to 15, the 16 that was read, and 17 to
  // 32, where 32 had moved up only because that read made room.
  EXPECT_EQ(got, text.substr(33));
  wr(U::FCR, U::FCR_CLEAR_RX | 0xC0);  // without the enable bit the others do not program
  EXPECT_EQ(rd(U::IIR), 0x01);
}

struct LoopCase {
  uint8_t mcr;
  uint8_t inputs;  // MSR bits 4-7
};

// The outputs arrive crossed over: RTS at CTS, DTR at DSR, OUT1 at RI and OUT2 at DCD. The last
// case leaves loopback, and the line's own fixed inputs must return. Masking with 0xF0 hides the
// deltas that each change of MCR leaves in the low bits.
TEST_F(MachineUart, LoopbackRoutesModemOutputsToInputs) {
  const LoopCase cases[] = {
      {U::MCR_LOOP, 0x00},
      {U::MCR_LOOP | U::MCR_RTS, U::MSR_CTS},
      {U::MCR_LOOP | U::MCR_DTR, U::MSR_DSR},
      {U::MCR_LOOP | U::MCR_OUT1, U::MSR_RI},
      {U::MCR_LOOP | U::MCR_OUT2, U::MSR_DCD},
      {U::MCR_WRITABLE, 0xF0},
      {0x00, U::kLineModemInputs},
  };
  for (const LoopCase& c : cases) {
    wr(U::MCR, c.mcr);
    EXPECT_EQ(rd(U::MSR) & 0xF0, c.inputs) << "MCR " << int(c.mcr);
  }
}

TEST_F(MachineUart, ModemDeltasFollowTheInputsAndRingReportsOnlyItsTrailingEdge) {
  wr(U::MCR, U::MCR_WRITABLE);
  // Raising all outputs in loopback changed RI, so this read discards any deltas from the setup
  // and the checks below see only their own edges.
  rd(U::MSR);
  wr(U::MCR, U::MCR_LOOP | U::MCR_OUT1);  // CTS, DSR, DCD fall; RI stays
  EXPECT_EQ(rd(U::MSR), U::MSR_RI | U::MSR_DCTS | U::MSR_DDSR | U::MSR_DDCD);
  wr(U::MCR, U::MCR_LOOP);  // RI falls
  EXPECT_EQ(rd(U::MSR), U::MSR_TERI);
  wr(U::MCR, U::MCR_LOOP | U::MCR_OUT1);  // RI rises: no delta
  EXPECT_EQ(rd(U::MSR), U::MSR_RI);
  EXPECT_EQ(rd(U::MSR), U::MSR_RI) << "deltas are cleared by the read";
}

TEST_F(MachineUart, LoopbackKeepsTheLineOutAndHoldsItsInputUntilLoopbackEnds) {
  wr(U::FCR, U::FCR_ENABLE);
  wr(U::MCR, U::MCR_LOOP);
  feed("line");
  for (char c : std::string("self")) wr(U::THR, uint8_t(c));
  EXPECT_EQ(line.sent, "") << "the transmitter is cut off from the line";
  // The THR writes above are register accesses, which normally take input in. In loopback they
  // must leave the four line bytes queued, or "line" would mix with "self" in the FIFO.
  EXPECT_EQ(pending(), 4u);
  std::string got;
  while (rd(U::LSR) & U::LSR_DR) got += char(rd(U::RBR));
  EXPECT_EQ(got, "self");
  wr(U::MCR, 0);
  got.clear();
  while (rd(U::LSR) & U::LSR_DR) got += char(rd(U::RBR));
  EXPECT_EQ(got, "line");
}

TEST_F(MachineUart, LoopbackOverrunInFifoModeLosesTheNewByteOnly) {
  wr(U::FCR, U::FCR_ENABLE);
  wr(U::MCR, U::MCR_LOOP);
  // Only line status is enabled. With received data enabled too, the 16 bytes in the FIFO would
  // keep the interrupt high after the overrun has been cleared.
  wr(U::IER, U::IER_RLS);
  std::string sent;
  // The bound is inclusive, giving 17 bytes, 'a' to 'q', for 16 places. The last one, 'q', is lost
  // and the FIFO keeps the older bytes, whereas without FIFOs the newer byte replaces the held
  // one.
  for (size_t i = 0; i <= U::kFifoDepth; ++i) sent += char('a' + i);
  for (char c : sent) wr(U::THR, uint8_t(c));
  EXPECT_EQ(rd(U::IIR), 0xC6);
  EXPECT_TRUE(sink.level);
  EXPECT_EQ(rd(U::LSR), 0x63);
  EXPECT_EQ(rd(U::LSR), 0x61) << "the overrun bit is cleared by the read";
  EXPECT_FALSE(sink.level);
  std::string got;
  while (rd(U::LSR) & U::LSR_DR) got += char(rd(U::RBR));
  EXPECT_EQ(got, sent.substr(0, U::kFifoDepth));
}

// The helper thread only queues: the receiver, LSR and the interrupt line stay as they were
// until the processor thread takes the bytes in (its next access to the port, or the board's
// take-in at an operation's return or idle point), and the board is told once per batch.
TEST_F(MachineUart, HostInputChangesNothingUntilTheProcessorTakesItIn) {
  // A plain int is enough because feed runs on the test's own thread here, and so does the
  // callback it triggers.
  int told = 0;
  uart.on_input = [&] { told++; };
  wr(U::FCR, U::FCR_ENABLE);
  wr(U::IER, U::IER_RDA);
  ASSERT_FALSE(sink.level);
  feed("hello");
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(sink.level) << "the line rose on the helper thread";
  EXPECT_EQ(pending(), 5u);
  take_input();
  EXPECT_TRUE(sink.level);
  EXPECT_EQ(pending(), 0u);
  feed("!");
  EXPECT_EQ(told, 2);
  EXPECT_EQ(pending(), 1u);
  // A register access is a take-in point of its own.
  EXPECT_EQ(rd(U::LSR) & U::LSR_DR, U::LSR_DR);
  EXPECT_EQ(pending(), 0u);
  std::string got;
  while (rd(U::LSR) & U::LSR_DR) got += char(rd(U::RBR));
  EXPECT_EQ(got, "hello!");
  EXPECT_FALSE(sink.level);
}

TEST_F(MachineUart, HostInputNeverOverrunsTheReceiver) {
  wr(U::IER, U::IER_RLS);
  feed(std::string(1000, 'h'));
  // Without FIFOs one byte is held and the other 999 wait on the line. 0x61 is data ready without
  // the overrun bit, so the enabled line-status interrupt stays low.
  EXPECT_EQ(rd(U::LSR), 0x61);
  EXPECT_FALSE(sink.level);
}

TEST_F(MachineUart, ReceiveWaitsWhileTheQueueIsFullAndResumesAsTheFirmwareReads) {
  const size_t total = U::kInputQueueLimit + 3000;
  std::string text(total, 0);
  // The pattern repeats only every 251 bytes, which does not line up with power-of-two block
  // sizes, so a lost or repeated block of 256 or 4096 bytes would show in the comparison.
  for (size_t i = 0; i < total; ++i) text[i] = char(i * 7 % 251);
  auto sender = std::async(std::launch::async, [&] { feed(text); });

  // The line stops once the queue is full, holding the lock for nobody.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pending() < U::kInputQueueLimit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pending(), U::kInputQueueLimit);
  // A sender still waiting after a further 100 ms, with an unchanged queue, shows that receive is
  // blocked rather than slow or dropping bytes.
  EXPECT_EQ(sender.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(pending(), U::kInputQueueLimit);

  std::string got;
  while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
    // The LSR read also takes bytes in from the queue, and the room this makes lets the sender go
    // on. Yielding when nothing is ready gives it a chance to run.
    if (rd(U::LSR) & U::LSR_DR)
      got += char(rd(U::RBR));
    else
      std::this_thread::yield();
  }
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.size(), total);
  // Compared as a plain bool so that a mismatch does not print both strings, each thousands of
  // bytes long.
  EXPECT_TRUE(got == text) << "bytes lost or reordered";
}

TEST_F(MachineUart, DetachReleasesAWaitingSenderAndRefusesFurtherInput) {
  auto sender = std::async(std::launch::async,
                           [&] { feed(std::string(U::kInputQueueLimit * 2, 'w')); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pending() < U::kInputQueueLimit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(sender.wait_for(50ms), std::future_status::timeout);
  uart.detach();
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  // Twice the queue limit, so a receive that still waited for room would hang the test here. The
  // count below shows that the bytes queued before the detach stay and that neither the rest of
  // the 'w' bytes nor any 'x' is added.
  feed(std::string(U::kInputQueueLimit * 2, 'x'));  // returns at once
  EXPECT_EQ(pending(), U::kInputQueueLimit);
}

TEST_F(MachineUart, AttachOpensTheBackEndWithThisPortAsReceiver) {
  // Unlike RecordingLine it keeps the receiver that attach hands over, so the test can deliver a
  // byte the way a real back end does.
  class LoopLine : public RecordingLine {
   public:
    bool open(const Receiver& r, std::string*) override {
      receiver = r;
      return true;
    }
    void close() override { closed = true; }
    Receiver receiver;
    bool closed = false;
  } wire;
  {
    U port("uart1", &wire);
    std::string error;
    ASSERT_TRUE(port.attach(&error)) << error;
    ASSERT_TRUE(wire.receiver);
    wire.receiver(reinterpret_cast<const uint8_t*>("k"), 1);
    // Taken only after the receiver call, which runs without the lock like feed. Being declared
    // after port, the guard is released before the port's destructor runs at the end of this
    // block.
    std::lock_guard<std::mutex> lock(board_lock());
    uint32_t v = 0;
    EXPECT_TRUE(port.read(U::RBR, 1, v));
    EXPECT_EQ(v, uint32_t('k'));
  }
  EXPECT_TRUE(wire.closed) << "destroying the port closes what it attached";
}

struct BadAccess {
  uint32_t offset;
  unsigned size;
};

TEST_F(MachineUart, WideOrOutOfRangeAccessesAreBusErrorsAndChangeNothing) {
  wr(U::SCR, 0x11);
  // The cases include a two-byte access inside the register block (6), one across its end (7) and
  // the first offset past it (8). At 0xFFFFFFFF offset plus size wraps to 0, so a check on the
  // 32-bit sum alone would let it through. Size 0 is refused as well.
  const BadAccess cases[] = {{0, 2}, {0, 4}, {4, 4}, {6, 2}, {7, 2}, {8, 1}, {0x100, 1},
                             {0xFFFFFFFFu, 1}, {3, 3}, {5, 0}};
  std::lock_guard<std::mutex> lock(board_lock());
  for (const BadAccess& c : cases) {
    uint32_t v = 0;
    EXPECT_FALSE(uart.read(c.offset, c.size, v)) << c.offset << "/" << c.size;
    EXPECT_FALSE(uart.write(c.offset, c.size, 0xFFFFFFFFu)) << c.offset << "/" << c.size;
  }
  EXPECT_EQ(line.sent, "");
  uint32_t v = 0;
  EXPECT_TRUE(uart.read(U::SCR, 1, v));
  EXPECT_EQ(v, 0x11u);
  EXPECT_TRUE(uart.read(U::LCR, 1, v));
  EXPECT_EQ(v, 0u);
  for (uint32_t offset = 0; offset < U::kRegisterBytes; ++offset)
    EXPECT_TRUE(uart.read(offset, 1, v)) << offset;
}

// --- the clock hold ----------------------------------------------------------------------------

// The port's control lines as a control client sends them (the handlers run on the processor
// thread with the board lock held).
class MachineUartHold : public MachineUart {
 protected:
  void SetUp() override {
    MachineUart::SetUp();
    uart.add_controls(registry);
  }
  std::string control(const std::string& line) {
    std::lock_guard<std::mutex> lock(board_lock());
    return registry.run(line, ControlContext{}).line;
  }
  bool holds() {
    std::lock_guard<std::mutex> lock(board_lock());
    return uart.holds_time();
  }
  void send(const std::string& bytes) {
    for (char c : bytes) wr(U::THR, uint8_t(c));
  }
  ControlRegistry registry;
};

// One exchange with the peer, step by step: what happens on the line or the control socket,
// and whether the board's idle clock must then stand still.
struct HoldStep {
  enum Kind { Send, Receive, Control } kind;
  const char* text;  // the bytes, or the control line
  bool held;
  const char* why;
};

// With the hold on, the clock stands still while the peer has read less than the port sent, or the
// port has received less than the peer says it sent. Sent bytes count even before the hold: 3 from
// "$1\n" plus 5 from "<VUR\n" make 8. peer=8,15 then announces 12 more answer bytes after the
// first 3; ".VUR=12.00" brings the total to 13 and "0\n" to 15, which releases the clock.
TEST_F(MachineUartHold, TheClockStandsStillExactlyWhileThePeerOwesAnAnswer) {
  const HoldStep steps[] = {
      {HoldStep::Send, "$1\n", false, "without the hold the line never holds the clock"},
      {HoldStep::Control, "uart0.hold=on", true, "on: the peer has not read the sync"},
      {HoldStep::Receive, "$1\n", true, "bytes alone answer nothing: the peer has not reported"},
      {HoldStep::Control, "uart0.peer=3,3", false, "read all, answered, answer in"},
      {HoldStep::Send, "<VUR\n", true, "a request the peer has not read"},
      {HoldStep::Control, "uart0.peer=8,15", true, "answered, but the answer is not in yet"},
      {HoldStep::Receive, ".VUR=12.00", true, "part of the answer"},
      {HoldStep::Receive, "0\n", false, "the whole answer"},
      {HoldStep::Send, "<A\n<B\n", true, "two requests"},
      {HoldStep::Control, "uart0.peer=11,20", true, "the peer read and answered the first only"},
      {HoldStep::Receive, ".A=1\n", true, "the first answer in; the second request is unread"},
      {HoldStep::Control, "uart0.peer=14,20", false, "read the second and gave no answer"},
      {HoldStep::Send, "$2\n", true, "a sync to a silent peer"},
      {HoldStep::Control, "uart0.hold=off", false, "the peer has left"},
  };
  for (const HoldStep& s : steps) {
    SCOPED_TRACE(s.why);
    if (s.kind == HoldStep::Send) send(s.text);
    if (s.kind == HoldStep::Receive) feed(s.text);
    if (s.kind == HoldStep::Control) EXPECT_EQ(control(s.text).substr(0, 2), "ok");
    EXPECT_EQ(holds(), s.held);
  }
  // The reply gives the settings first and the counters after them, not in the order they were
  // asked for.
  EXPECT_EQ(control("status uart0.sent uart0.received uart0.peer uart0.hold uart0.holding"),
            "ok uart0.hold=off uart0.peer=14,20 uart0.sent=17 uart0.received=20 uart0.holding=0");
}

TEST_F(MachineUartHold, LoopedBackBytesNeverReachThePeerSoTheyOweNothing) {
  EXPECT_EQ(control("uart0.hold=on"), "ok uart0.hold=on");
  wr(U::MCR, U::MCR_LOOP);
  send("x");
  EXPECT_EQ(line.sent, "");
  // The looped byte must not count as sent. The peer could never report having read it, and the
  // clock would stay held for good.
  EXPECT_FALSE(holds());
  wr(U::MCR, 0);
  send("y");
  EXPECT_TRUE(holds());
  EXPECT_EQ(control("status uart0.sent"), "ok uart0.sent=1");
}

// The accepted report 2,5 is the baseline: three bytes were sent and two read. READ may therefore
// rise to 3 but not to 4, and neither count may fall below 2 or 5. After every refusal the stored
// pair must still be 2,5.
TEST_F(MachineUartHold, BadSettingsAreRefusedAndChangeNothing) {
  EXPECT_EQ(control("uart0.hold=on"), "ok uart0.hold=on");
  send("$1\n");
  EXPECT_EQ(control("uart0.peer=2,5"), "ok uart0.peer=2,5");
  const char* const refused[][2] = {
      {"uart0.hold=1", "error fault switch uart0.hold: \"1\" is not on or off"},
      {"uart0.peer=4,5", "error uart0.peer: the peer read 4 bytes, the line carried 3"},
      {"uart0.peer=1,5", "error uart0.peer: the counts are totals and went back from 2,5"},
      {"uart0.peer=3,4", "error uart0.peer: the counts are totals and went back from 2,5"},
      {"uart0.peer=3", "error fault switch uart0.peer: \"3\" is not READ,SENT (two byte counts)"},
      {"uart0.peer=3,-1",
       "error fault switch uart0.peer: \"3,-1\" is not READ,SENT (two byte counts)"},
      {"uart0.peer=,", "error fault switch uart0.peer: \",\" is not READ,SENT (two byte counts)"},
      {"uart0.speed=9600", "error unknown fault switch uart0.speed"},
  };
  for (const auto& r : refused) EXPECT_EQ(control(r[0]), r[1]) << r[0];
  EXPECT_EQ(control("status uart0.peer uart0.hold"), "ok uart0.hold=on uart0.peer=2,5");
  EXPECT_TRUE(holds()) << "the peer has not read the sync's newline";
}

}  // namespace
}  // namespace machine
