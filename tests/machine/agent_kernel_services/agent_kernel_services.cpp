// The debug agent's host services with the agent linked and a host session opened by hand (no
// link): a task's builtin host call waits in TaskStatus 13 until "sc" answers it (a kernel
// task's through DirectBuiltinCall too) and the end of the session answers it with errno 5;
// profiling fills a buffer of 43 program counters of the profiled loop; a tracepoint's action
// logs a register when the task passes it and the task goes on; a breakpoint at the same
// address wins.
#include <stdint.h>
#include <string.h>

#include "kernel/calls/call_interface.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/processor/debug_support.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/callback.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel_services/debug_agent/agent_event_log.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "kernel_services/debug_agent/agent_profile.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/space_tasks.h"

// Runs one driver task through a fixed series of scenes in which it plays the host itself, calling
// the agent's operations directly and then yielding or sleeping so that the tasks under test can
// run. The scenes share one program space and one agent session, so their order matters.
// KernelHostCalls ends the session as its last step, and Driver must connect again before
// profiling and tracepoints. The waits on other tasks are loops with a limit, so a task that never
// gets where it should shows up as a failed check and not as a hang.
const char ScenarioName[] = "agent_kernel_services";

namespace {

enum Case : uint32_t { kTrace, kSpin, kCall };
enum Label : uint32_t { LTraceAt, LTraceDone, LSpinFirst, LSpinLast, LCallDone };

ProgramSpace space;

uint32_t At(Label label) { return space.At(label); }
// Reads a word the program left at a byte offset: UserHostCalls finds r3 at 0 and the condition
// register at 4.
uint32_t Result(uint32_t offset) { return space.Result(offset); }

void MakeSpace() { MakeProgramSpace(&space, 30); }

// A task of the space, halted; at the driver's priority it runs while the driver yields, below
// it only while the driver sleeps.
TaskRecord* NewTask(Case c, uint32_t priority = 100) { return NewProgramTask(space, c, priority); }

uint32_t Id(TaskRecord* t) { return AgentTaskId(t); }

void Yield(int times) {
  for (int i = 0; i < times; i++) YieldToOtherTasks();
}

// Gives up silently after 100 yields, so the caller has to check the task's state itself.
void WaitFor(bool (*done)(const TaskRecord*), TaskRecord* t) {
  for (int i = 0; i < 100 && !done(t); i++) YieldToOtherTasks();
}

bool InSystemCall(const TaskRecord* t) { return t->Status == kTaskInSystemCall; }

// Of the values AgentConnect hands back only the processor identifier is checked. The session word
// must already be 1 on return, so opening sets it without help from the test, unlike closing.
void Connect() {
  uint32_t tid = 0, flags = 0, id = 0, version = 0, count = 0, size = 0;
  const void* name = nullptr;
  Check(AgentConnect(0, &tid, &flags, &id, &version, &count, &name, &size) == 1 &&
            DebugSessionWord == 1 && KernelHostCallRoute == 1 && id == 0x41007,
        "a host session opens: the host-call route armed, the processor 0x41007", id);
}

// ---- host calls --------------------------------------------------------------------------------

void UserHostCalls() {
  // The first pass answers with the value 11, the second with errno 5. Each takes a new task,
  // because the one before ends stopped at LCallDone.
  for (uint32_t failed = 0; failed < 2; failed++) {
    TaskRecord* t = NewTask(kCall);
    Check(RunTask(TaskHandle(t)) == Success, "the calling task starts");
    WaitFor(InSystemCall, t);
    AgentTaskRecord* r = AgentTaskOf(t);
    // The upper half of the code is the argument count: 0x40000 >> 16 = 4.
    Check(t->Status == kTaskInSystemCall && r->HostCallCode == 0x40000 &&
              r->HostCallArgumentCount == 4 && r->HostCallArguments[0] == 3 &&
              r->HostCallArguments[1] == 0x20100 && r->HostCallArguments[2] == 16,
          "a builtin read goes to the host: the task waits in TaskStatus 13 with its arguments",
          t->Status, r->HostCallCode);
    Yield(5);
    Check(t->Status == kTaskInSystemCall, "and stays there while the host holds the answer");
    Check(AgentAnswerSystemCall(Id(ScenarioIdleTask), 0, 1) == 0,
          "\"sc\" for a task that waits for nothing is refused");
    Check(AgentAnswerSystemCall(Id(t), failed, failed ? 5 : 11) == 1, "\"sc\" answers");
    WaitFor(Stopped, t);
    // The program saves the condition register after the call, so the test sees success as the
    // caller would: EQ set for a value, clear for an errno.
    bool equal = (Result(4) & kCrEqual) != 0;
    Check(GetTaskProgramCounter(t) == At(LCallDone) && Result(0) == (failed ? 5u : 11u) &&
              equal == !failed,
          failed ? "a failed answer: the errno in r3, CR0.EQ clear"
                 : "the answer in r3 with CR0.EQ set",
          Result(0), Result(4));
  }
}

// Written by the HostCaller task and polled by the driver, hence volatile. call_done is set last,
// so once it reads 1 the value and the errno are both in place.
volatile uint32_t call_done;
volatile int32_t call_value, call_errno;
uint8_t call_buffer[16];

void HostCaller(uint32_t code) {
  call_value = DirectBuiltinCall(code, 3, uint32_t(uintptr_t(call_buffer)), sizeof call_buffer);
  // BuiltinCallResult is shared between callers, so the errno is copied at once, before another
  // call can replace it.
  call_errno = BuiltinCallResult.Errno;
  call_done = 1;
}

// Returns as soon as the call either waits for the host or has finished. call_done is cleared
// before the task exists, since a 1 left from the call before would end the loop at once.
TaskRecord* StartKernelCall(uint32_t code) {
  call_done = 0;
  TaskRecord* t = CreateScenarioTask("HostCaller", HostCaller, code, 100, 1, 1);
  for (int i = 0; i < 50 && !call_done && t->Status != kTaskInSystemCall; i++) YieldToOtherTasks();
  return t;
}

void WaitForKernelCall() {
  for (int i = 0; i < 50 && !call_done; i++) YieldToOtherTasks();
}

void KernelHostCalls() {
  TaskRecord* t = StartKernelCall(0x40000);
  Check(t->Status == kTaskInSystemCall && !call_done, "a kernel task's call waits as well",
        t->Status);
  AgentAnswerSystemCall(Id(t), 0, 10);
  WaitForKernelCall();
  Check(call_done && call_value == 10 && call_errno == 0, "and takes the host's answer",
        call_value, call_errno);

  // 0x50000 >> 16 = 5 arguments. No answer is given here, so the call has to finish by itself.
  t = StartKernelCall(0x50000);
  WaitForKernelCall();
  Check(call_done && call_value == -1 && call_errno == kErrnoNotSupported,
        "a call of five arguments never reaches the host", call_value, call_errno);

  t = StartKernelCall(0x40000);
  Check(t->Status == kTaskInSystemCall, "one more waits", t->Status);
  // The link closes the session word once "qu" has run.
  Check(AgentQuit(0) == 1 && KernelHostCallRoute == 0, "the session ends: the route disarmed");
  // There is no link here to do it, so the test clears the word by hand. The next Connect then
  // checks that opening a session sets it again.
  DebugSessionWord = 0;
  WaitForKernelCall();
  Check(call_done && call_value == -1 && call_errno == 5,
        "the end of the session answers the waiting call with errno 5", call_value, call_errno);
}

// ---- profiling ---------------------------------------------------------------------------------

void Profiling() {
  TaskRecord* t = NewTask(kSpin, 50);
  // The expected rate comes from two integer divisions: at a tick rate of 60, asking for 7 gives
  // the divider 60 / 7 = 8 and the rate 60 / 8 = 7. Asking for 1 answers the full tick rate, not 1
  // Hz. That entry must stay last, because its rate is the one in force when the task is sampled
  // below.
  uint32_t hz = 0, tick = GetTickRate();
  struct {
    int32_t asked;
    uint32_t answer;
  } rates[] = {{1000, 0}, {7, tick / (tick / 7)}, {1, tick}};
  for (auto& rate : rates)
    Check(AgentProfileRate(Id(t), rate.asked, &hz) == 1 && hz == rate.answer,
          "\"pr\" answers the rate a divider reaches", uint32_t(rate.asked), hz);
  // hz still holds the tick rate from the loop, so a 0 shows that the call wrote it.
  Check(AgentProfileRate(0x1234000, 1, &hz) == 1 && hz == 0, "\"pr\" of no task answers 0");

  Check(RunTask(TaskHandle(t)) == Success, "the profiled task spins");
  // At one sample a tick, 60 ticks bring more samples than the 43 entries, so the count also shows
  // that a full buffer takes no more.
  SleepScenarioTicks(60);
  uint32_t count = 0;
  const void* pcs = nullptr;
  Check(AgentFlushProfile(Id(t), &count, &pcs) == 1 && count == kAgentProfileEntries,
        "\"fp\" hands over a full buffer of 43", count);
  uint32_t outside = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t pc = static_cast<const uint32_t*>(pcs)[i];
    // LSpinLast is exclusive: a sample exactly on it counts as outside the loop.
    if (pc < At(LSpinFirst) || pc >= At(LSpinLast)) outside++;
  }
  Check(outside == 0, "every sample lies in the profiled loop", outside);
  AgentProfileRate(Id(t), 0, &hz);

  // Monitor operations take an array of pointers for inputs and outputs alike: bytes is read, cnt
  // and data are filled in. cnt counts bytes, so two entries in 10 bytes are 5 bytes each.
  void* slots[3];
  uint32_t bytes = 10, cnt = 0;
  const void* data = nullptr;
  slots[0] = &bytes;
  slots[1] = &cnt;
  slots[2] = &data;
  Check(MonitorUsage(0, slots) == 1 && cnt == 10, "\"gp\" of 10 bytes gives two entries", cnt);
  HaltTask(TaskHandle(t));
}

// ---- tracepoints -------------------------------------------------------------------------------

uint32_t SetTracepoint(TaskRecord* t, uint32_t address, const uint8_t* actions, uint32_t length) {
  uint32_t type = 1, time = 0, count = 0;
  void* slots[6] = {&address, &type, &time, &count, &length, const_cast<uint8_t*>(actions)};
  return MonitorSetTracepoint(Id(t), slots);
}

// Copies up to 256 bytes, which out must have room for, and returns how many came. Reading does
// not consume the log: the "cf" check in Tracepoints still finds the same size afterwards.
uint32_t ReadLog(uint8_t* out) {
  uint32_t offset = 0, bytes = 256, cnt = 0;
  const void* data = nullptr;
  void* slots[4] = {&offset, &bytes, &cnt, &data};
  MonitorReadLog(0, slots);
  memcpy(out, data, cnt);
  return cnt;
}

// Puts a big-endian word together byte by byte, as the log's fields lie at odd offsets such as 7:
// 12 34 56 78 gives 0x12345678.
uint32_t Be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void Tracepoints() {
  static const uint8_t kRegisterFive[] = {0x01, 0x00, 0x05, 0xFF};
  TaskRecord* t = NewTask(kTrace);
  Check(SetTracepoint(t, At(LTraceAt), kRegisterFive, sizeof kRegisterFive) == 1,
        "\"st\" 01 00 05 FF at the traced instruction");
  static uint8_t big[101];
  Check(SetTracepoint(t, At(LTraceAt) + 1, big, sizeof big) == 0, "101 action bytes are refused");
  // The parsing below starts at offset 0, so the hit has to be the first thing in the log.
  LogConsume(0);
  Check(RunTask(TaskHandle(t)) == Success, "the traced task runs");
  WaitFor(Stopped, t);
  Check(t->Status == kTaskStoppedByBreakpoint && GetTaskProgramCounter(t) == At(LTraceDone),
        "it passes the tracepoint and runs on to its breakpoint", t->Status,
        GetTaskProgramCounter(t));

  uint8_t log[256];
  uint32_t n = ReadLog(log);
  // The hit: event 6, task, address, time, then the register record.
  uint32_t at = 0;
  // The fixed part is 11 bytes: one for the event, then a tag and four bytes each for the task and
  // the address. The length is tested first, so a short log is not compared.
  bool hit = n >= 11 && log[0] == kLogHit && log[1] == kLogTask && Be(log + 2) == Id(t) &&
             log[6] == kLogAddress && Be(log + 7) == At(LTraceAt);
  at = 11;
  // The time record is a tag with eight or four bytes, which puts the register record at 20 or 16.
  // That record takes five bytes more, so n must reach 25 or 21.
  if (hit && log[at] == kLogTimeLong) at += 9;
  else if (hit && log[at] == kLogTimeShort) at += 5;
  Check(hit && at + 5 <= n && log[at] == kLogRegister && Be(log + at + 1) == 0x12345678,
        "\"gf\": the hit, its task, address and time, and 0x48 with register 5", n, at);

  // size reports what the log held, which must equal the n read before, while LogSize() shows it
  // empty afterwards.
  uint32_t control = 1, flags = 0, arg1 = 0, arg2 = 0, size = 0;
  void* cf[5] = {&control, &flags, &arg1, &arg2, &size};
  Check(MonitorControlLog(0, cf) == 1 && size == n && LogSize() == 0, "\"cf\" 1 consumes it",
        size, LogSize());

  // A breakpoint at the same address: the task stops there, no hit is logged.
  TaskRecord* u = NewTask(kTrace);
  Check(SetTracepoint(u, At(LTraceAt), kRegisterFive, sizeof kRegisterFive) == 1 &&
            AgentSetBreakpoint(Id(u), At(LTraceAt), 0, 0, 0) == 1,
        "a tracepoint and a breakpoint at one address");
  LogConsume(0);
  RunTask(TaskHandle(u));
  WaitFor(Stopped, u);
  Check(u->Status == kTaskStoppedByBreakpoint && GetTaskProgramCounter(u) == At(LTraceAt) &&
            ReadLog(log) == 0,
        "the breakpoint wins: the task stops there, nothing logged", GetTaskProgramCounter(u),
        ReadLog(log));
}

void Driver(uint32_t) {
  MakeSpace();
  Connect();
  UserHostCalls();
  KernelHostCalls();
  Connect();
  Profiling();
  Tracepoints();
  // Tracepoints leaves its tracepoints set, so the check below has something to find if ending the
  // session did not drop them.
  AgentQuit(0);
  DebugSessionWord = 0;
  Check(NextTracepointRecord(1) == nullptr, "the session's end drops every tracepoint");
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  // The agent is started before the driver exists, because the driver's first scenes already call
  // it. The driver's priority of 100 is also that of the HostCaller tasks and NewTask's default,
  // which lets its yields hand them the processor.
  AgentStart();
  CreateScenarioTask("Driver", Driver, 0, 100, 1, 1);
}
