// The event log and the tracepoint engine on the host, through a stand-in target: registers
// read as 0x1000 + their number (register 99 cannot be read), memory is a small array from
// 0x2000, the time base is a word the test sets.
#include "kernel_services/debug_agent/agent_event_log.h"

#include <gtest/gtest.h>

#include <string.h>

#include <initializer_list>
#include <memory>
#include <vector>

// The agent's budget word (its tick counts it down in the image).
uint32_t AgentActionBudget;

namespace {

constexpr uint32_t kMemoryBase = 0x2000, kMemorySize = 256;
uint8_t memory[kMemorySize];
// Word 0 is the high half. A hit with word 0 zero and word 1 set is logged with a one-word time,
// and a nonzero word 0 brings the two-word form.
uint32_t now[2];
// Counts memory reads and not register reads. The read that brings it to zero still returns its
// value; the engine meets the zero budget afterwards.
uint32_t reads_before_expiry;  // 0: the budget never runs out
uint32_t state_changes;

uint32_t ReadRegister(uint32_t, uint32_t number, uint32_t* value) {
  if (number == 99) return 5;
  *value = 0x1000 + number;
  return 0;
}

uint32_t ReadMemory(uint32_t, uint32_t address, uint32_t, uint32_t size, uint32_t* value) {
  if (address < kMemoryBase || address + size > kMemoryBase + kMemorySize) return 5;
  // Each read is a tick of the agent when the test lets the budget run out.
  if (reads_before_expiry && --reads_before_expiry == 0) AgentActionBudget = 0;
  uint32_t v = 0;
  // Assembles the value lowest address first, so the bytes 10 11 read as the halfword 0x1110. The
  // log holds values highest byte first, so the same halfword shows there as 11 10.
  for (uint32_t i = 0; i < size; i++) v |= uint32_t(memory[address - kMemoryBase + i]) << (8 * i);
  *value = v;
  return 0;
}

void Timestamp(uint32_t time[2]) {
  time[0] = now[0];
  time[1] = now[1];
}

void StateChanged(TracepointRecord*, uint32_t) { state_changes++; }

using Bytes = std::vector<uint8_t>;

// The n low bytes of value, highest first, the order the log and the action programs use:
// Be(0x1110, 2) is 11 10. The test before the decrement lets the unsigned index stop at zero
// without wrapping.
Bytes Be(uint32_t value, uint32_t n = 4) {
  Bytes b;
  for (uint32_t i = n; i-- > 0;) b.push_back(uint8_t(value >> (8 * i)));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class EventLogTest : public ::testing::Test {
 protected:
  // The flags 0xFFFF start the log afresh whatever the buffer holds, since a valid header would
  // otherwise be kept along with its records.
  void SetUp() override { Start(sizeof buffer_, 0xFFFF); }

  // A log over the first size bytes of the buffer, one byte off alignment.
  uint32_t Start(uint32_t size, uint32_t flags) {
    // The initializers go by position, so they must follow the order of the interface's fields.
    // The size passed in counts the skipped first byte, hence size - 1.
    engine_ = {ReadRegister, ReadMemory, Timestamp, AgentSetActionBudget, AgentAllocActions,
               AgentFreeActions, StateChanged, buffer_ + 1, size - 1};
    // A byte holds its own offset, so an expected log can be read off the address: 0x2041 holds
    // 0x41. A test that needs other contents writes them after this.
    for (uint32_t i = 0; i < kMemorySize; i++) memory[i] = uint8_t(i);
    now[0] = 0;
    now[1] = 0;
    reads_before_expiry = 0;
    state_changes = 0;
    return LogInitialize(&engine_, flags);
  }

  // Everything committed, read without consuming.
  Bytes Contents() {
    uint8_t out[kEventLogBufferSize];
    uint32_t n = LogRead(out, 0, sizeof out);
    return Bytes(out, out + n);
  }

  // A tracepoint of task 7 at 0x10040 with the given actions, its creation consumed.
  TracepointRecord* Tracepoint(const Bytes& actions, uint32_t count_limit = 0,
                               uint32_t window = 0) {
    // The engine links the records themselves, so their addresses must not move. When the vector
    // grows it moves the owning pointers, and the records stay where they are.
    records_.emplace_back(new TracepointRecord{});
    TracepointRecord* r = records_.back().get();
    // The engine takes the window before the count limit, the reverse of this helper's parameters.
    EXPECT_EQ(AddTracepointRecord(r, 7, 0x10040, 1, window, count_limit,
                                  uint32_t(actions.size()), actions.data()),
              kTraceOk);
    // Zero consumes whatever is committed, where a count such as 10 takes that many bytes. Without
    // it the creation's record would stand ahead of the hit in the expected contents.
    LogConsume(0);
    return r;
  }

  // The records must leave the engine's list and give back their action copies before the fixture
  // frees them. A record whose Actions is null was already deleted by its test and is passed over.
  void TearDown() override {
    for (auto& r : records_)
      if (r->Actions) ControlTracepoint(r.get(), kTraceDelete);
  }

  alignas(4) uint8_t buffer_[kEventLogBufferSize + 1];
  TraceEngineInterface engine_;
  std::vector<std::unique_ptr<TracepointRecord>> records_;
};

// Eleven bytes: two tags, the task in four, a tag, the address in four. Tests that leave the clock
// at zero expect no time record after it.
const Bytes kHitEvent = Cat({{kLogHit, kLogTask}, Be(7), {kLogAddress}, Be(0x10040)});

TEST_F(EventLogTest, HeaderSitsAlignedWithTheRestAsData) {
  EventLogHeader* h = EventLog();
  uint32_t base = uint32_t(uintptr_t(buffer_ + 1));
  // The buffer is aligned to 4 and the log starts one byte in, so the rounding skips three bytes
  // and the header lands on buffer_ + 4.
  EXPECT_EQ(uint32_t(uintptr_t(h)), (base + 3) & ~3u);
  EXPECT_EQ(h->Magic, kEventLogMagic);
  // The three skipped bytes and the 44 of the header come off the size; what is left is the ring.
  EXPECT_EQ(h->DataSize, kEventLogBufferSize - 3 - 44);
  EXPECT_EQ(h->DataEnd - h->DataStart, h->DataSize);
  EXPECT_EQ(h->WritePointer, h->DataStart);
  EXPECT_EQ(h->ReadPointer, h->DataStart);
}

TEST_F(EventLogTest, AValidLogSurvivesARestartUnlessAskedToStartAfresh) {
  LogPutRecord(kLogRegister, 0x11223344, 4);
  EXPECT_EQ(LogSize(), 5u);
  // Bit 0 of the result tells whether the log was rebuilt: clear here, where the valid header and
  // its five bytes (a tag and a word) are kept, and set for the damaged headers of the next test.
  EXPECT_EQ(LogInitialize(&engine_, 0) & 1, 0u);
  EXPECT_EQ(LogSize(), 5u);
  EXPECT_EQ(LogInitialize(&engine_, 0xFFFF), 0xFFFFu);
  EXPECT_EQ(LogSize(), 0u);
}

TEST_F(EventLogTest, AnInvalidHeaderIsRebuilt) {
  // One field is damaged at a time in an otherwise valid header, so a case fails by its own check
  // alone. DataEnd is exclusive: a write pointer equal to it is already out of range.
  struct Corruption {
    const char* what;
    void (*apply)(EventLogHeader*);
  } cases[] = {
      {"magic", [](EventLogHeader* h) { h->Magic ^= 1; }},
      {"stopped not 0 or 1", [](EventLogHeader* h) { h->Stopped = 2; }},
      {"overflowed not 0 or 1", [](EventLogHeader* h) { h->Overflowed = 3; }},
      {"data size", [](EventLogHeader* h) { h->DataSize -= 4; }},
      {"committed above the size", [](EventLogHeader* h) { h->Committed = h->DataSize + 1; }},
      {"data start", [](EventLogHeader* h) { h->DataStart += 4; }},
      {"write pointer past the end", [](EventLogHeader* h) { h->WritePointer = h->DataEnd; }},
      {"read pointer before the start", [](EventLogHeader* h) { h->ReadPointer = h->DataStart - 1; }},
  };
  for (const Corruption& c : cases) {
    LogInitialize(&engine_, 0xFFFF);
    // With a record in the log, the size of 0 at the end shows that the rebuild emptied it, not
    // that it had been empty all along.
    LogPutRecord(kLogRegister, 1, 4);
    LogSize();
    c.apply(EventLog());
    EXPECT_EQ(LogInitialize(&engine_, 0) & 1, 1u) << c.what;
    EXPECT_EQ(LogSize(), 0u) << c.what;
  }
}

TEST_F(EventLogTest, RegisterActionLogsTheRegisterAfterTheHit) {
  // Opcode 01 takes a two-byte register number, here 0005, and FF ends the program. Register 5
  // reads 0x1005.
  TracepointRecord* r = Tracepoint({0x01, 0x00, 0x05, 0xFF});
  now[1] = 0x1234;
  EXPECT_EQ(TracepointHit(r), kTraceOk);
  EXPECT_EQ(Contents(), Cat({kHitEvent, {kLogTimeShort}, Be(0x1234), {kLogRegister}, Be(0x1005)}));
  EXPECT_EQ(r->State & kTracepointWasHit, kTracepointWasHit);
  EXPECT_EQ(r->Hits, 1u);
}

TEST_F(EventLogTest, TimeTakesBothWordsWhenTheHighOneIsSet) {
  TracepointRecord* r = Tracepoint({0xFF});
  now[0] = 2;
  now[1] = 3;
  TracepointHit(r);
  EXPECT_EQ(Contents(), Cat({kHitEvent, {kLogTimeLong}, Be(2), Be(3)}));
}

TEST_F(EventLogTest, MemoryBlockOfThreeHalfwords) {
  // Opcode 02 with mode 00 takes a plain address, then the item size 2 and the count 3. The
  // record's length is in bytes, 3 * 2 = 6, and the halfwords come from offsets 0x10 to 0x15.
  TracepointRecord* r =
      Tracepoint(Cat({{0x02, 0x00}, Be(kMemoryBase + 0x10), {0x00, 0x02}, Be(3), {0xFF}}));
  EXPECT_EQ(TracepointHit(r), kTraceOk);
  EXPECT_EQ(Contents(), Cat({kHitEvent, {kLogMemoryBlock}, Be(6), Be(0x1110, 2), Be(0x1312, 2),
                             Be(0x1514, 2)}));
}

TEST_F(EventLogTest, MemoryThroughARegisterAndAPointer) {
  // Register 5 reads 0x1005: with the offset the address is 0x2020, whose word (0x2030) is
  // where the two bytes are read.
  memory[0x20] = 0x30;
  memory[0x21] = 0x20;
  memory[0x22] = 0;
  memory[0x23] = 0;
  // Mode 03 has a two-byte register number before the four-byte offset. The offset is 0x2020 -
  // 0x1005 = 0x101B, which brings register 5 to 0x2020.
  TracepointRecord* r = Tracepoint(
      Cat({{0x02, 0x03}, Be(5, 2), Be(kMemoryBase + 0x20 - 0x1005), {0x00, 0x01}, Be(2), {0xFF}}));
  EXPECT_EQ(TracepointHit(r), kTraceOk);
  EXPECT_EQ(Contents(), Cat({kHitEvent, {kLogMemoryBlock}, Be(2), {0x30, 0x31}}));
}

TEST_F(EventLogTest, StringsEndAtTheirNulOrAreCut) {
  // An item size of 0 makes the operand a string, with the count as its limit. The NUL at 0x44
  // ends this one after three characters, well inside the 16 allowed.
  memory[0x44] = 0;
  TracepointRecord* whole =
      Tracepoint(Cat({{0x02, 0x00}, Be(kMemoryBase + 0x41), {0x00, 0x00}, Be(16), {0xFF}}));
  EXPECT_EQ(TracepointHit(whole), kTraceOk);
  EXPECT_EQ(Contents(), Cat({kHitEvent, {kLogMemoryString, 0x41, 0x42, 0x43, 0x00}}));
  LogConsume(0);
  // No NUL lies within the four bytes at 0x50, so the fourth, 0x53, gives way to a NUL. The cut
  // string is still terminated, and the stop reason can be told from its text.
  TracepointRecord* cut =
      Tracepoint(Cat({{0x02, 0x00}, Be(kMemoryBase + 0x50), {0x00, 0x00}, Be(4), {0xFF}}));
  EXPECT_EQ(TracepointHit(cut), kTraceStringTooLong);
  EXPECT_EQ(Contents(), Cat({kHitEvent, {kLogMemoryString, 0x50, 0x51, 0x52, 0x00},
                             {kLogStopReason}, Be(kTraceStringTooLong)}));
}

TEST_F(EventLogTest, LabelPrecedesTheNextRecord) {
  // Opcodes 03 and 04 are each followed by a NUL-terminated string. The label is logged ahead of
  // the register's tag; the string of 04 leaves nothing in the log.
  TracepointRecord* r = Tracepoint({0x03, 'L', '1', 0x00, 0x04, 'x', 0x00, 0x01, 0x00, 0x05, 0xFF});
  TracepointHit(r);
  EXPECT_EQ(Contents(), Cat({kHitEvent, {kLogLabel, 'L', '1', 0x00, kLogRegister}, Be(0x1005)}));
}

// Operands that run past the program's end and items larger than a word stop the program as a
// bad opcode would, before anything is logged for them.
TEST_F(EventLogTest, MalformedProgramsStopWithReasonTwo) {
  // The length given at registration, not a closing FF, bounds the program: {01, 00} has one of
  // the two bytes of its register number. Each case keeps an action copy until TearDown, so the
  // table must stay within the sixteen there are.
  struct {
    const char* what;
    Bytes program;
  } cases[] = {
      {"a register number cut short", {0x01, 0x00}},
      {"a memory operand cut short", Cat({{0x02, 0x00}, Be(kMemoryBase), {0x00, 0x02}, Be(1, 2)})},
      {"a register of a memory operand missing", {0x02, 0x01}},
      {"a label without its NUL", {0x03, 'a', 'b'}},
      {"control words without their NUL", {0x04, 'a'}},
      {"an item of five bytes", Cat({{0x02, 0x00}, Be(kMemoryBase), {0x00, 0x05}, Be(2), {0xFF}})},
      {"an unknown opcode", {0x07, 0xFF}},
  };
  for (auto& c : cases) {
    LogConsume(0);
    TracepointRecord* r = Tracepoint(c.program);
    EXPECT_EQ(TracepointHit(r), kTraceBadOpcode) << c.what;
    EXPECT_EQ(Contents(), Cat({kHitEvent, {kLogStopReason}, Be(kTraceBadOpcode), {kLogNewState},
                               Be(kTracepointBadOpcode)}))
        << c.what;
    EXPECT_EQ(r->State & kTracepointWasHit, 0u) << c.what;
  }
}

TEST_F(EventLogTest, ReadErrorsStopTheProgramWithoutAState) {
  // The register number 0063 is 99, whose read fails. The stop is logged with its reason but with
  // no new state record, and the state stays 0, without the hit bit.
  TracepointRecord* r = Tracepoint({0x01, 0x00, 99, 0xFF});
  EXPECT_EQ(TracepointHit(r), kTraceReadFailed);
  EXPECT_EQ(Contents(), Cat({kHitEvent, {kLogStopReason}, Be(kTraceReadFailed)}));
  EXPECT_EQ(r->State, 0u);
}

TEST_F(EventLogTest, AnExpiredBudgetDropsTheUnfinishedRecord) {
  // The register action costs no memory read, so its record is complete. The third of the ten byte
  // reads ends the budget, and the memory block, begun but not finished, leaves no bytes in the
  // log.
  reads_before_expiry = 3;
  TracepointRecord* r =
      Tracepoint(Cat({{0x01, 0x00, 0x05, 0x02, 0x00}, Be(kMemoryBase), {0x00, 0x01}, Be(10), {0xFF}}));
  EXPECT_EQ(TracepointHit(r), kTraceBudgetExpired);
  EXPECT_EQ(Contents(), Cat({kHitEvent, {kLogRegister}, Be(0x1005), {kLogStopReason},
                             Be(kTraceBudgetExpired), {kLogNewState}, Be(kTracepointBudgetStop)}));
  EXPECT_EQ(state_changes, 1u);
}

TEST_F(EventLogTest, CountLimitStopsAtItsHit) {
  TracepointRecord* r = Tracepoint({0xFF}, 2);
  EXPECT_EQ(TracepointHit(r), kTraceOk);
  // With a limit of 2 the second hit is still counted, and it is the one that reports the limit.
  EXPECT_EQ(TracepointHit(r), kTraceCountReached);
  EXPECT_EQ(r->State & kTracepointCountReached, kTracepointCountReached);
  LogConsume(0);
  EXPECT_EQ(ControlTracepoint(r, kTraceResetCounters), kTraceOk);
  EXPECT_EQ(r->Hits, 0u);
  // r->State is read after the control has run, so the logged state must be the one the reset
  // left, with the count-reached bit gone.
  EXPECT_EQ(Contents(), Cat({{kLogCountersReset, kLogTask}, Be(7), {kLogAddress}, Be(0x10040),
                             {kLogNewState}, Be(r->State)}));
  EXPECT_EQ(r->State & kTracepointCountReached, 0u);
}

TEST_F(EventLogTest, AWindowRestartsTheHitCount) {
  TracepointRecord* r = Tracepoint({0xFF}, 0, 100);
  struct {
    // The window of 100 runs from the hit that opened it, and a hit exactly 100 later opens the
    // next: 150 is 100 after 50 and counts as 1, 200 is 50 after 150 and counts as 2, 250 is 100
    // after 150 and counts as 1 again.
    uint32_t time, hits;
  } steps[] = {{50, 1}, {99, 2}, {150, 1}, {200, 2}, {250, 1}};
  for (auto& step : steps) {
    now[1] = step.time;
    TracepointHit(r);
    EXPECT_EQ(r->Hits, step.hits) << "at " << step.time;
  }
}

TEST_F(EventLogTest, ControlsLogTheirEventsAndRefuseUnknownOnes) {
  TracepointRecord* r = Tracepoint({0xFF});
  EXPECT_EQ(ControlTracepoint(r, kTraceDisable), kTraceOk);
  EXPECT_EQ(r->State & kTracepointDisabled, kTracepointDisabled);
  EXPECT_EQ(ControlTracepoint(r, kTraceEnable), kTraceOk);
  EXPECT_EQ(r->State, 0u);
  // The refused control leaves no event, as the contents below hold just the disable and the
  // enable.
  EXPECT_EQ(ControlTracepoint(r, 4), kTraceUnknownControl);
  EXPECT_EQ(Contents(), Cat({{kLogDisabled, kLogTask}, Be(7), {kLogAddress}, Be(0x10040),
                             {kLogEnabled, kLogTask}, Be(7), {kLogAddress}, Be(0x10040)}));
}

TEST_F(EventLogTest, ActionCopiesComeFromSixteenBlocksOfAHundredBytes) {
  Bytes big(101, 0xFF);
  // This record is not in records_, so TearDown does not see it. The test must delete it itself
  // before it goes out of scope, or the engine's list would point into a dead stack frame.
  TracepointRecord spare{};
  EXPECT_EQ(AddTracepointRecord(&spare, 7, 0x10080, 1, 0, 0, 101, big.data()), kTraceNoRoom);
  for (uint32_t i = 0; i < kActionCopies; i++) Tracepoint(Bytes(100, 0xFF));
  EXPECT_EQ(AddTracepointRecord(&spare, 7, 0x10080, 1, 0, 0, 1, big.data()), kTraceNoRoom);
  EXPECT_EQ(ControlTracepoint(records_.front().get(), kTraceDelete), kTraceOk);
  EXPECT_EQ(AddTracepointRecord(&spare, 7, 0x10080, 1, 0, 0, 1, big.data()), kTraceOk);
  ControlTracepoint(&spare, kTraceDelete);
}

TEST_F(EventLogTest, TheListIsWalkedInOrderAndSurvivesRemoval) {
  TracepointRecord* a = Tracepoint({0xFF});
  TracepointRecord* b = Tracepoint({0xFF});
  TracepointRecord* c = Tracepoint({0xFF});
  // An argument of 1 starts the walk at the first record and 0 goes on from the last one returned.
  // With the walk standing on a, b is removed, and the next step must reach c.
  EXPECT_EQ(NextTracepointRecord(1), a);
  ControlTracepoint(b, kTraceDelete);
  EXPECT_EQ(NextTracepointRecord(0), c);
  EXPECT_EQ(NextTracepointRecord(0), nullptr);
  EXPECT_EQ(NextTracepointRecord(1), a);
}

TEST_F(EventLogTest, AFullRingStopsDropsTheRecordAndReportsTheLossOnce) {
  // A data area of 32 bytes: six 5-byte records fit (30), the seventh meets the read pointer.
  Start(44 + 3 + 32 + 1, 0xFFFF);
  // The 80 bytes asked for lose one to the offset, three to alignment and 44 to the header, which
  // leaves 32. The seventh record would need 35, so it is withdrawn whole and the log stops.
  for (uint32_t i = 0; i < 7; i++) LogPutRecord(kLogRegister, i, 4);
  EventLogHeader* h = EventLog();
  EXPECT_EQ(h->Stopped, 1u);
  EXPECT_EQ(LogSize(), 30u);
  Bytes before = Contents();
  EXPECT_EQ(before.size(), 30u);
  EXPECT_EQ(Bytes(before.end() - 5, before.end()), Cat({{kLogRegister}, Be(5)}));
  LogPutRecord(kLogRegister, 9, 4);
  EXPECT_EQ(LogSize(), 30u) << "nothing is written while stopped";

  uint8_t out[8];
  EXPECT_EQ(LogRead(out, 30, 8), 0u) << "an offset at or past the committed bytes reads nothing";
  // Taking 10 bytes leaves 20 and lets the log run again.
  LogConsume(10);
  EXPECT_EQ(h->Stopped, 0u);
  LogPutRecord(kLogRegister, 0x77, 4);
  Bytes after = Contents();
  EXPECT_EQ(Bytes(after.end() - 6, after.end()), Cat({{kLogLost, kLogRegister}, Be(0x77)}));
  // The loss mark and the record before made 26 bytes; this one makes 31, which still fits in the
  // 32.
  LogPutRecord(kLogRegister, 0x78, 4);
  after = Contents();
  EXPECT_EQ(Bytes(after.end() - 5, after.end()), Cat({{kLogRegister}, Be(0x78)}))
      << "the loss is reported once";
}

}  // namespace
