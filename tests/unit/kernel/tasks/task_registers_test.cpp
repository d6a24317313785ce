// The debugger's register numbering and the register reads and writes of a stopped task's
// saved context: every row of the numbering, the numbers between rows, and what a caller that
// may reach only the saved context is refused.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "kernel/objects/error.h"
#include "kernel/tasks/task.h"
#include "tests/unit/kernel/support/fake_board.h"

namespace {

struct Row {
  uint32_t first, last;  // register numbers
  uint16_t index;        // context index of the first; the rest follow it
  bool counts_up;
};

// The numbering the host debugger relies on.
const Row kRows[] = {
    {0, 0, 20, false},      {1, 1, 6, false},       {2, 2, 27, false},
    {3, 12, 10, true},      {13, 13, 26, false},    {14, 31, 28, true},
    {96, 96, 7, false},     {97, 97, 21, false},    {98, 98, 9, false},
    {99, 99, 23, false},    {100, 100, 22, false},  {167, 167, 8, false},
    {102, 111, 0x66, true}, {115, 116, 0x73, true},
};

TEST(TaskRegisters, NumberingFollowsTheDebuggersMap) {
  uint16_t expected[kDebugRegisterNumbers];
  for (auto& e : expected) e = 0xffff;
  for (const Row& r : kRows)
    for (uint32_t n = r.first; n <= r.last; n++)
      expected[n] = uint16_t(r.index + (r.counts_up ? n - r.first : 0));
  // Accepted and ignored: neither a context word, nor a live register, nor missing.
  for (uint32_t n : {136u, 137u, 373u}) {
    EXPECT_GT(DebugRegisterNumber[n], 0x74) << n;
    EXPECT_NE(DebugRegisterNumber[n], 0xffff) << n;
    expected[n] = DebugRegisterNumber[n];
  }
  for (uint32_t n = 0; n < kDebugRegisterNumbers; n++)
    EXPECT_EQ(DebugRegisterNumber[n], expected[n]) << "register number " << n;
}

TEST(TaskRegisters, SavedContextReadsAndWrites) {
  InstallFakeBoard();
  static TaskRecord task;
  memset(&task, 0, sizeof task);
  uint32_t* words = reinterpret_cast<uint32_t*>(&task.Context);

  struct Case {
    uint32_t number;
    Error write, read;
  } cases[] = {
      {3, Success, Success},                      // r3, a context word
      {96, Success, Success},                     // the program counter
      {167, IllegalRegisterNumber, Success},      // the MSR is read only from a context
      {104, IllegalRegisterNumber, IllegalRegisterNumber},  // a live register
      {136, Error(1), Error(1)},                  // accepted and ignored
      {373, Error(1), Error(1)},
      {32, NoSuchRegister, NoSuchRegister},       // between rows
      {101, NoSuchRegister, NoSuchRegister},
      {112, NoSuchRegister, NoSuchRegister},
      {811, NoSuchRegister, NoSuchRegister},
      {812, NoSuchRegister, NoSuchRegister},      // past the numbering
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(SetTaskRegister(&task, c.number, 0x12345678u, true), c.write);
    uint32_t value = 0;
    EXPECT_EQ(GetTaskRegister(&task, c.number, &value, true), c.read);
    if (c.write == Success) EXPECT_EQ(value, 0x12345678u);
  }
  EXPECT_EQ(words[10], 0x12345678u);  // r3's word
  EXPECT_EQ(words[7], 0x12345678u);   // the program counter's

  // Read-only and unavailable live registers are refused, never taken for an unknown index.
  for (uint32_t number : {102u, 103u, 110u, 111u})
    EXPECT_EQ(SetTaskRegister(&task, number, 1, false), IllegalRegisterNumber) << number;
}

}  // namespace
