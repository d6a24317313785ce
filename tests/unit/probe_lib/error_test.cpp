/*
 * Tests error records, dtrap reports and clock conversion on top of a fake OS. err_set_at and
 * err_push_at return the code they are given and, on the side, fill the single entry of the
 * calling task's stack, which is found through a task key. fake::port selects the current task,
 * makes OS calls fail and collects dtraps, while fake::take_output returns the printed text and
 * empties it. Tests that detach an entry or clear the key put it back before they end.
 */
#include <string.h>

#include <string>

#include "probe/lib/pb_error.h"
#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_vantorius.h"
#include "tests/unit/probe_lib/test_support.h"

namespace {

using PbError = ProbeLibTest;

struct text_case {
  err_code code;
  const char* text;
};

// Every code up to the first one above the table; codes without a text read as the empty text.
const text_case kTexts[] = {
    {0, "error none"},
    {1, "general error"},
    {2, "target is not in debug mode"},
    {3, "target is already in debug mode"},
    {4, "could not allocate memory"},
    {5, "ambiguous command"},
    {6, "no match"},
    {7, "invalid address"},
    {8, "general FPGA error"},
    {9, "EJTAG error"},
    {10, "timeout"},
    {11, "run"},
    {12, "interrupt"},
    {13, "test failed"},
    {14, "invalid parameter"},
    {15, "configuration verification failure"},
    {16, "no target selected"},
    {17, "the target is not running"},
    {18, "the target is not stopped"},
    {19, "this functionality is not supported on this target"},
    {20, "this functionality is not supported on this target"},
    {21,
     "The currently selected core is an OTHER core, which cannot perform the requested "
     "operation. Use the \"tl\" command to list configured cores and \"t\" to select one."},
    {22, "NULL communications device"},
    {23, "invalid memory index"},
    {24, "invalid address range"},
    {25, "no more breakpoint slots available"},
    {26, "configuration integrity error"},
    {27, "CRC check error"},
    {28, "flash error"},
    {29, "ThreadX general error"},
    {30, "Invalid/unexpected message type"},
    {31, "unexpected heap write pending"},
    {32, "unexpected read pending"},
    {33, "unexpected heap read pending"},
    {34, "unexpected instruction read pending"},
    {35, "dbscript error"},
    {36, "comm thread exited"},
    {37, "permission denied by memory range"},
    {38, "couldn't find a valid access size to use"},
    {39, "port reset"},
    {40, "this functionality is not supported on this target"},
    {41, "the target is not stopped"},
    {42, "failed to single step the target"},
    {43, "bad value for this register"},
    {44, "bad register ID"},
    {45, "Shadow not equal to register value"},
    {46, "timeout in memory access"},
    {47, "failed to halt the target"},
    {48, "unhandled target-specific command"},
    {49, "no template available for this target"},
    {50, "failed to acquire the target mutex"},
    {51, "failed to release the target mutex"},
    {52, "failed to create the target mutex"},
    {53, "failed to delete the target mutex"},
    {54, "invalid target ID"},
    {55, "memory read error"},
    {56, "memory write error"},
    {57, "memory alignment error"},
    {58, "PPC COP error"},
    {59, "This register is not currently available for this operation"},
    {60, "Target power off"},
    {61, "Register is read only"},
    {62, "breakpoint already set at this address"},
    {63, "end of file encountered"},
    {64, "option too long"},
    {65, "no set command"},
    {66, "could not open file"},
    {67, "reboot requested"},
    {68, "wrong protocol version"},
    {69, "PC was unexpectedly reset"},
    {70, "exception"},
    {71, "probe output pins are disabled"},
    {72, "Register is write only"},
    {73, ""},
    {74, ""},
    {75, "Probe has shut down.  Please contact Quorvane Technical support for more information."},
    {76, "VANTORIUS error"},
    {77, "error translating virtual address"},
    {78, "cannot modify read-only option"},
    {79, ""},
    {80, ""},
    {81, "no space left on device"},
    {82, "the line is a comment"},
    {83, "connection rejected"},
    {84, ""},
    {85, "protocol consistency check failure"},
    {86, "pod link down"},
    {87, ""},
    {88, "inconsistent configuration"},
    {89, ""},
    {0xFFFFFFFFu, ""},
};

TEST_F(PbError, TextsOfCodes) {
  // A code without a text must still give a string and not null, so that callers can print the
  // result unchecked.
  for (const text_case& c : kTexts) {
    ASSERT_NE(err_text(c.code), nullptr) << c.code;
    EXPECT_STREQ(err_text(c.code), c.text) << "code " << c.code;
  }
}

// The stack is one deep: entries points at the entry built into it and next stays null. A push
// therefore overwrites what was set before, and since it carries no text, "bad value 3" becomes
// the empty string.
TEST_F(PbError, SetThenPushReplacesTheOneEntry) {
  static const err_location where = {"pb_i2c.c", 42, "i2c_read(dev, buf, 4)"};
  EXPECT_EQ(err_set_at(14, "a.c", 10, "expr", "bad value %d", 3), 14u);
  err_stack* s = err_stack_get();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->entries, &s->entry);
  EXPECT_EQ(s->entries->code, 14u);
  EXPECT_STREQ(s->entries->string, "bad value 3");
  EXPECT_STREQ(s->entries->file, "a.c");
  EXPECT_EQ(s->entries->line, 10);

  EXPECT_EQ(err_push_at(27, &where), 27u);
  EXPECT_EQ(s->entries->code, 27u);
  EXPECT_STREQ(s->entries->file, "pb_i2c.c");
  EXPECT_EQ(s->entries->line, 42);
  EXPECT_STREQ(s->entries->expression, "i2c_read(dev, buf, 4)");
  EXPECT_STREQ(s->entries->string, "");
  EXPECT_EQ(s->entries->next, nullptr);

  // A push without a location clears file, line and expression, so the place of the previous error
  // cannot be read as belonging to this one.
  EXPECT_EQ(err_push_at(5, nullptr), 5u);
  EXPECT_EQ(s->entries->file, nullptr);
  EXPECT_EQ(s->entries->line, 0);
  EXPECT_EQ(s->entries->expression, nullptr);
}

TEST_F(PbError, TextsAreCutToTheBuffer) {
  std::string literal(5000, 'x');
  // This text has nothing to format, and 4095 of its 5000 characters are kept, one more than on
  // the formatted path below.
  err_set_at(1, nullptr, 0, nullptr, literal.c_str());
  EXPECT_EQ(strlen(err_stack_get()->entries->string), 4095u);

  // Formatting is limited to 4095 bytes, its NUL included.
  err_set_at(1, nullptr, 0, nullptr, "%s", literal.c_str());
  EXPECT_EQ(strlen(err_stack_get()->entries->string), 4094u);

  // A null format is accepted and recorded as an empty text.
  err_set_at(1, nullptr, 0, nullptr, nullptr);
  EXPECT_STREQ(err_stack_get()->entries->string, "");
}

// Locks are counted. After two locks and one unlock the count is still 1, so the push of code 10
// is dropped as well. The callers get their codes back all the same, and recording resumes once
// the count is 0.
TEST_F(PbError, LockedStackRecordsNothing) {
  err_set_at(6, "f.c", 1, nullptr, "first");
  err_stack_lock();
  err_stack_lock();
  EXPECT_EQ(err_set_at(9, "g.c", 2, nullptr, "second"), 9u);
  err_stack_unlock();
  EXPECT_EQ(err_push_at(10, nullptr), 10u);
  err_stack* s = err_stack_get();
  EXPECT_EQ(s->entries->code, 6u);
  EXPECT_STREQ(s->entries->string, "first");
  err_stack_unlock();
  err_stack_unlock();  // at 0 it stays at 0
  EXPECT_EQ(s->lock_count, 0);
  err_set_at(11, nullptr, 0, nullptr, "third");
  EXPECT_EQ(s->entries->code, 11u);
}

TEST_F(PbError, ClearAndReset) {
  err_set_at(6, "f.c", 1, nullptr, "text");
  err_stack_lock();
  // Clearing works even while the stack is locked, although new errors would not be recorded.
  err_clear();
  err_stack* s = err_stack_get();
  EXPECT_EQ(s->entries->code, 0u);
  EXPECT_STREQ(s->entries->string, "");
  EXPECT_EQ(s->lock_count, 1);  // clearing leaves the lock

  // Unlike clearing, a reset also drops the lock.
  err_stack_reset(s);
  EXPECT_EQ(s->lock_count, 0);

  // The entry is detached to break the rule that a stack always has one. The pointer is kept
  // because the stack needs its entry again after the test.
  err_entry* saved = s->entries;
  s->entries = nullptr;
  err_stack_reset(s);
  EXPECT_NE(fake::take_output().find("pb_error.c#"), std::string::npos);
  EXPECT_EQ(fake::port.dtraps.back().message, "Assertion failed: s->entries && s->entries->string");
  // Recording into a stack without its entry is the same violation, seen from err_set_at.
  EXPECT_EQ(err_set_at(9, "g.c", 2, nullptr, "lost"), 9u);
  EXPECT_EQ(fake::port.dtraps.back().message,
            "Assertion failed: stack->entries && stack->entries->string");
  EXPECT_EQ(fake::port.dtraps.back().file, "pb_error.c");
  s->entries = saved;
  EXPECT_EQ(s->entries->code, 0u);
}

struct os_error_case {
  int32_t error;
  err_code code;
  const char* recorded;  // null: nothing recorded
};

// Four OS results have a code of their own and leave no record. Any other result shown becomes
// code 76, and since that code alone loses the number, the number goes into the recorded text.
const os_error_case kOsErrors[] = {
    {0, 0, nullptr},
    {146, 19, nullptr},
    {209, 10, nullptr},
    {210, 4, nullptr},
    {133, 76, "VANTORIUS Error 133"},
    {-1, 76, "VANTORIUS Error -1"},
};

TEST_F(PbError, CodesFromOsErrors) {
  for (const os_error_case& c : kOsErrors) {
    // A known entry goes in first. If code 63 is still there afterwards, the conversion recorded
    // nothing.
    err_set_at(63, "before.c", 1, nullptr, "before");
    EXPECT_EQ(err_code_from_error("caller.c", 77, c.error), c.code) << c.error;
    err_entry* e = err_stack_get()->entries;
    if (c.recorded) {
      EXPECT_EQ(e->code, 76u);
      EXPECT_STREQ(e->string, c.recorded);
      EXPECT_STREQ(e->file, "caller.c");
      EXPECT_EQ(e->line, 77);
      EXPECT_EQ(e->expression, nullptr);
    } else {
      EXPECT_EQ(e->code, 63u) << c.error;
    }
  }
}

// Each task gets one block of sizeof(err_stack) bytes on its first error and the same pointer on
// later calls. Changing fake::port.task stands for a task switch. When a task ends its stack must
// be freed, which the byte count shows by returning to its starting value.
TEST_F(PbError, EachTaskHasItsOwnStackFreedAtItsEnd) {
  int32_t before = malloc_bytes_allocated;
  fake::port.task = 7;
  err_set_at(1, nullptr, 0, nullptr, "seven");
  err_stack* seven = err_stack_get();
  EXPECT_EQ(err_stack_get(), seven);
  fake::port.task = 8;
  err_set_at(2, nullptr, 0, nullptr, "eight");
  err_stack* eight = err_stack_get();
  EXPECT_NE(eight, seven);
  EXPECT_STREQ(seven->entries->string, "seven");
  EXPECT_EQ(malloc_bytes_allocated - before, 2 * static_cast<int32_t>(sizeof(err_stack)));
  fake::end_task(7);
  fake::end_task(8);
  EXPECT_EQ(malloc_bytes_allocated, before);
}

TEST_F(PbError, StackThatCannotBeMadeRecordsNothing) {
  int32_t before = malloc_bytes_allocated;
  // Storing the pointer under the task key fails after the stack has been allocated, so the block
  // has to be given back or every later error would leak another one. 133 has no code of its own
  // and comes out as 76.
  fake::port.set_key_result = 133;
  EXPECT_EQ(err_set_at(3, nullptr, 0, nullptr, "lost"), 3u);
  EXPECT_EQ(err_stack_get(), nullptr);
  EXPECT_EQ(malloc_bytes_allocated, before);  // the new stack went back
  err_stack* out = nullptr;
  EXPECT_EQ(get_err_stack(&out), 76u);

  fake::port.set_key_result = 0;
  // The OS result 210 is translated to code 4, the same code that a failed allocation gives below.
  fake::port.get_key_result = 210;
  EXPECT_EQ(get_err_stack(&out), 4u);

  fake::port.get_key_result = 0;
  fake::port.allocations_until_failure = 0;
  EXPECT_EQ(get_err_stack(&out), 4u);
  fake::port.allocations_until_failure = -1;
  // Drops what the failures above printed, so that the search below can match only the dtrap for
  // the null argument.
  fake::take_output();

  EXPECT_EQ(get_err_stack(nullptr), 14u);
  EXPECT_NE(fake::take_output().find("pb_os_vantorius.c#"), std::string::npos);
  EXPECT_EQ(fake::port.dtraps.back().message, "Assertion failed: stack != NULL");
}

TEST_F(PbError, TaskKeyIsMadeOnceEvenWhenAnotherTaskWins) {
  err_stack* first = nullptr;
  ASSERT_EQ(get_err_stack(&first), 0u);
  // A key of 0 means that none has been allocated yet.
  const uint32_t key = errstack_key;
  ASSERT_NE(key, 0u);

  // A racing task allocated the key meanwhile: OperationAlreadyPerformed with the key set.
  errstack_key = 0;
  // The hook plays the winning task: it fills in the key and reports that the work was already
  // done. The stack found must be the first one, because it is stored under that same key.
  fake::port.allocate_key_hook = [key](uint32_t* k) {
    *k = key;
    return PB_OS_OPERATION_ALREADY_PERFORMED;
  };
  err_stack* again = nullptr;
  EXPECT_EQ(get_err_stack(&again), 0u);
  EXPECT_EQ(again, first);

  // Any other failure, or a key word that stays 0, is a dtrap and code 1.
  for (int32_t answer : {PB_OS_OPERATION_ALREADY_PERFORMED, PB_OS_ARGUMENT_ERROR}) {
    errstack_key = 0;
    fake::port.allocate_key_hook = [answer](uint32_t*) { return answer; };
    EXPECT_EQ(get_err_stack(&again), 1u) << answer;
    EXPECT_EQ(fake::port.dtraps.back().message,
              "Assertion failed: key = get_task_key(&errstack_key, err_stack_destructor)");
  }
  // The first stack is stored under this key; with the key left at 0 it could not be found again.
  errstack_key = key;
}

// A report goes out twice, as a dtrap sent through the OS and as a printed line of client name,
// task, file, line and message. The halt depends on dtrap_halt_flag.
TEST_F(PbError, DtrapIsSentPrintedAndMayHalt) {
  static const err_location where = {"pb_memory.c", 125,
                                     "Assertion failed: size < malloc_max_alloc_size"};
  fake::port.task = 23;
  fake::port.client_name = "supervisor";
  dtrap(&where);
  EXPECT_EQ(fake::take_output(),
            "supervisor:Task23 pb_memory.c#125 Assertion failed: size < malloc_max_alloc_size\n");
  ASSERT_EQ(fake::port.dtraps.size(), 1u);
  EXPECT_EQ(fake::port.dtraps[0].client, "supervisor");
  EXPECT_EQ(fake::port.dtraps[0].file, "pb_memory.c");
  EXPECT_EQ(fake::port.dtraps[0].line, 125);
  EXPECT_EQ(fake::port.dtraps[0].task, 23u);
  EXPECT_EQ(fake::port.halts, 0);

  // A log request that fails does not stop the dtrap.
  fake::port.dtrap_send_result = 82;
  fake::port.client_name = "??";
  // The failed log request adds a line ahead of the report. The output ends in two newlines, one
  // from the message itself and one added to every report.
  dtrap_printf("pb_xswitch.c", 61, "Failed to register xswitch %s\n", "fpga.lowdrive");
  EXPECT_EQ(fake::take_output(),
            "Failed to log dtrap!\n??:Task23 pb_xswitch.c#61 Failed to register xswitch "
            "fpga.lowdrive\n\n");

  dtrap_halt_flag = 1;
  // The report must still be printed when the flag asks for a halt.
  dtrap_report("x.c", 1, "stop");
  EXPECT_EQ(fake::port.halts, 1);
  EXPECT_NE(fake::take_output().find("x.c#1 stop"), std::string::npos);
}

// 127 characters and the closing NUL make 128 bytes.
TEST_F(PbError, DtrapMessageIsCutTo127Characters) {
  std::string long_text(300, 'm');
  dtrap_printf("f.c", 2, "%s", long_text.c_str());
  EXPECT_EQ(fake::port.dtraps.back().message, std::string(127, 'm'));
}

// The fraction counts units of 1/2^32 second, so 0x80000000 is 500000 microseconds and 3 seconds
// become 3500000.
TEST_F(PbError, TimeFromTheClock) {
  fake::port.clock_seconds = 3;
  fake::port.clock_fraction = 0x80000000u;  // half a second
  uint64_t us = 0;
  EXPECT_EQ(pb_time_us(&us), 0u);
  EXPECT_EQ(us, 3500000u);
  EXPECT_EQ(pb_time_ms(), 3500u);

  // The conversion rounds down: the largest fraction gives 999999 and never carries into the next
  // second.
  fake::port.clock_fraction = 0xFFFFFFFFu;  // just below the next second
  EXPECT_EQ(pb_time_us(&us), 0u);
  EXPECT_EQ(us, 3999999u);

  // pb_time_us can report the failure as code 76. pb_time_ms returns only the time, so its callers
  // see 0.
  fake::port.clock_result = 57;  // the clock was never set
  EXPECT_EQ(pb_time_us(&us), 76u);
  EXPECT_EQ(pb_time_ms(), 0u);
}

}  // namespace
