// The processor's and the kernel's side of the debug agent, on the board, with a stand-in agent
// defined here (its hooks record what the kernel asks and answer as a test chooses): a step
// runs one instruction and no more; the time base stands still between a freeze and its thaw;
// a stopped task's call frames walk its ebp chain; the processor descriptor and every task's
// processor word; a task the agent holds is closed only once the agent lets it go; and a
// kernel task's builtin host call waits in TaskStatus 13 for the host's answer, which it reads
// from its own record.
#include <stdint.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/calls/call_interface.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/processor/debug_support.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/callback.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/space_tasks.h"

const char ScenarioName[] = "agent_kernel";


// ---- the stand-in agent ------------------------------------------------------------------------

uint32_t DebugSessionWord;

namespace {

struct StandIn {
  TaskRecord* attached;        // the one task it holds
  uint32_t pending;            // its unreported event bits
  uint32_t pending_runs;       // AgentProcessPendingEvent calls for it
  uint32_t terminated_seen;    // the task was terminated with reason 6 when first processed
  TaskRecord* stepped;         // the last task AgentStepCompleted was asked about
  uint32_t steps_consumed;     // answer 1 (and resume the task) this many more times
  uint32_t reprotects;         // AgentReprotectWatchPages calls with flag 0
  uint32_t host_calls;         // AgentHostSystemCall calls
  uint32_t host_code, host_args[3];
  uint32_t tracepoint_hit;     // the address of the last breakpoint reported as a possible one
} agent;

}  // namespace

int AgentTaskAttached(TaskRecord* task) { return task && task == agent.attached; }

void AgentPostTaskEvent(TaskRecord* task, uint32_t event) {
  if (task == agent.attached) agent.pending |= event;
}

// As the agent's own step does it without a host session: a dead task's status event detaches
// it.  With a session the host decides (the test detaches by hand).
void AgentProcessPendingEvent(TaskRecord* task) {
  if (task != agent.attached) return;
  if (agent.pending_runs++ == 0)
    agent.terminated_seen = task->Status == kTaskTerminated && task->ExceptionReason == 6;
  if (!DebugSessionWord && (agent.pending & 1) && task->Status == kTaskTerminated) {
    agent.pending = 0;
    agent.attached = nullptr;
  }
}

void AgentPostTracepointHit(uint32_t address) { agent.tracepoint_hit = address; }

int AgentStepCompleted(TaskRecord* task) {
  agent.stepped = task;
  if (!agent.steps_consumed) return 0;
  agent.steps_consumed--;
  ResumeTask(task, 0);
  return 1;
}

int AgentReprotectWatchPages(TaskRecord*, uint32_t flag) {
  if (flag == 0) agent.reprotects++;
  return 0;
}

// The host takes calls of one to four arguments while a session is open.
int32_t AgentHostSystemCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  agent.host_calls++;
  uint32_t count = code >> 16;
  if (!DebugSessionWord || count < 1 || count > 4 || !CurrentTaskRecord) return -1;
  agent.host_code = code;
  agent.host_args[0] = a1;
  agent.host_args[1] = a2;
  agent.host_args[2] = a3;
  StopTask(CurrentTaskRecord, kTaskInSystemCall);
  return 0;
}

namespace {

// What "sc" does with the host's answer.
void AnswerHostCall(TaskRecord* task, uint32_t value, uint32_t failed) {
  SetTaskCallResult(task, value, failed);
  if (task->Status == kTaskInSystemCall) {
    task->Status = kTaskRunning;
    EnqueueReadyTask(task, 0);
  }
}

// ---- the space and its program -------------------------------------------------------------

constexpr uint32_t kTimeBaseHz = 500000000;

enum Case : uint32_t { kFrames, kStep };
enum Label : uint32_t {
  LFramesCall, LOuterCall, LMiddleCall, LInnerStop, LStepStop, LStepNext, LStepAfter, LOuter,
  LMiddle, LInner
};

ProgramSpace space;

uint32_t At(Label label) { return space.At(label); }

void MakeSpace() { MakeProgramSpace(&space, 20); }

TaskRecord* NewTask(Case c) { return NewProgramTask(space, c); }

void WaitUntilStopped(TaskRecord* t) {
  for (int i = 0; i < 50 && !Stopped(t); i++) YieldToOtherTasks();
}

// ---- steps -------------------------------------------------------------------------------------

// A step runs exactly one instruction: the task stops "stepped" on the next one with the trap
// flag off, and the step is disarmed (the agent asked to re-protect its pages).  When the agent
// takes the step for itself and resumes the task, the task runs on freely.
void Steps() {
  TaskRecord* t = NewTask(kStep);
  Check(RunTask(TaskHandle(t)) == Success, "the stepping task starts");
  WaitUntilStopped(t);
  Check(t->Status == kTaskStoppedByBreakpoint && GetTaskProgramCounter(t) == At(LStepStop) &&
            agent.tracepoint_hit == At(LStepStop),
        "it stops at its first breakpoint (int3), which the agent hears of as a tracepoint's",
        t->Status, agent.tracepoint_hit);

  SetTaskProgramCounter(t, At(LStepStop) + 1);
  agent.reprotects = 0;
  Check(ResumeTask(t, 1) == Success && t->Status == kTaskStepping, "resumed for one step",
        t->Status);
  WaitUntilStopped(t);
  Check(t->Status == kTaskStepped && GetTaskProgramCounter(t) == At(LStepNext) &&
            t->Context.Frame.R3 == 0x11111111,
        "one instruction ran: the task stops \"stepped\" on the next one", t->Status,
        GetTaskProgramCounter(t));
  Check(!(t->Context.Frame.Cr & kCrTraceFlag) && agent.stepped == t && agent.reprotects >= 1,
        "the trap flag is off again; the agent was asked about the step and to re-protect",
        t->Context.Frame.Cr, agent.reprotects);

  agent.steps_consumed = 1;
  Check(ResumeTask(t, 1) == Success, "stepped again, the agent taking the step");
  WaitUntilStopped(t);
  Check(t->Status == kTaskStoppedByBreakpoint && GetTaskProgramCounter(t) == At(LStepAfter) &&
            t->Context.Frame.R3 == 0x33333333 && agent.steps_consumed == 0,
        "a step the agent took runs on freely to the next breakpoint", t->Status,
        GetTaskProgramCounter(t));
}

// ---- call frames -------------------------------------------------------------------------------

void CallFrames() {
  TaskRecord* t = NewTask(kFrames);
  Check(RunTask(TaskHandle(t)) == Success, "the frames task starts");
  WaitUntilStopped(t);
  Check(t->Status == kTaskStoppedByBreakpoint && GetTaskProgramCounter(t) == At(LInnerStop),
        "it stops three frames deep", t->Status, GetTaskProgramCounter(t));

  uint32_t pc = 0, record[3] = {};
  Check(GetTaskCallFrame(t, &pc, record, 20) == 3 && pc == At(LInnerStop) &&
            record[0] == t->Context.R31,
        "the call frame: the program counter and the frame pointer", pc, record[0]);
  Check(record[2] == At(LMiddleCall) + 5 && record[2] > At(LMiddle) && record[2] < At(LInner),
        "its return address lies in the caller, after the call", record[2], At(LMiddleCall));

  // Up the chain: the caller of middle is outer, the caller of outer the case's entry.
  uint32_t frame = record[1], caller = 0, next = 0;
  Check(UnwindStackFrame(space.record, frame, &next, &caller) == 0 && caller == At(LOuterCall),
        "one frame up: the calling instruction in outer", caller, At(LOuterCall));
  frame = next;
  Check(UnwindStackFrame(space.record, frame, &next, &caller) == 0 && caller == At(LFramesCall) &&
            next == 0,
        "two frames up: the call in the case's entry, where the chain ends", caller, next);
  Check(UnwindStackFrame(space.record, 0, &next, &caller) == 1 &&
            UnwindStackFrame(space.record, 0x30000, &next, &caller) == 1,
        "a null frame and one that nothing backs end the walk");
}

// ---- descriptor --------------------------------------------------------------------------------

void Descriptor() {
  uint32_t record[7];
  for (uint32_t& w : record) w = 0xa5a5a5a5;
  GetProcessorDescriptor(record);
  Check(record[0] == 0xa5a5a5a5 && record[1] == 0x41007 && record[2] == 96 && record[3] == 1 &&
            record[4] == 0xffffffffu && record[5] == 0xffffffffu && record[6] == 0,
        "the processor descriptor: 0x41007, pc 96, sp 1, no base registers, little-endian",
        record[1], record[6]);
  TaskRecord* t = NewTask(kStep);
  Check(t->ProcessorWord == 0x41007 && CurrentTaskRecord->ProcessorWord == 0x41007,
        "every task keeps the processor identifier", t->ProcessorWord);
}

// ---- time freeze -------------------------------------------------------------------------------

void TimeFreeze() {
  uint64_t before = ReadTimeBase();
  FreezeTimeBase();
  SleepScenarioTicks(121);  // two seconds of 60 Hz ticks, whatever the phase of the first
  uint64_t slept = ReadTimeBase() - before;
  ThawTimeBase();
  uint64_t after = ReadTimeBase();
  Check(slept >= 2ull * kTimeBaseHz, "two seconds pass on the board meanwhile",
        uint32_t(slept >> 20));
  Check(after >= before && after - before < kTimeBaseHz / 10,
        "after the thaw the time base reads as it did at the freeze", uint32_t(after - before));
}

// ---- closing a held task -----------------------------------------------------------------------

void Parked(uint32_t) {
  for (;;) YieldToOtherTasks();
}

TaskRecord* victim;
volatile uint32_t close_result, close_done;

// Closes the victim as any kernel caller does: the close repeats while it answers Preempted.
void Closer(uint32_t) {
  Error e;
  while ((e = CloseTask(victim->TaskObject, nullptr)) == Preempted) PassPreemptionPoint();
  close_result = e;
  close_done = 1;
}

void CloseHeld() {
  // No host session: the close stops the task as terminated, the agent's pending-event step
  // detaches it, and the record goes.
  victim = CreateScenarioTask("Victim", Parked, 0, 50, 1, 1);
  agent = {};
  agent.attached = victim;
  KernelObject* object = victim->TaskObject;
  close_done = 0;
  CreateScenarioTask("Closer", Closer, 0, 100, 1, 1);
  for (int i = 0; i < 50 && !close_done; i++) YieldToOtherTasks();
  Check(close_done && close_result == Success && TaskOfObject(object) == nullptr,
        "without a host the held task's close finishes", close_done, close_result);
  Check(agent.terminated_seen && agent.pending_runs >= 1 && agent.attached == nullptr,
        "it was stopped as terminated (reason 6) and detached by the pending-event step",
        agent.terminated_seen, agent.pending_runs);

  // A host session: the closer waits "pending" as the task's Closer until the agent lets the
  // task go and resumes it.
  victim = CreateScenarioTask("Victim", Parked, 0, 50, 1, 1);
  agent = {};
  agent.attached = victim;
  object = victim->TaskObject;
  DebugSessionWord = 1;
  close_done = 0;
  TaskRecord* closer = CreateScenarioTask("Closer", Closer, 0, 100, 1, 1);
  for (int i = 0; i < 50 && closer->Status != kTaskPending; i++) YieldToOtherTasks();
  Check(closer->Status == kTaskPending && victim->Closer == closer &&
            victim->Status == kTaskTerminated && victim->ExceptionReason == 6,
        "with a host the closer waits in TaskStatus 21 as the terminated task's Closer",
        closer->Status, victim->Status);
  for (int i = 0; i < 10; i++) YieldToOtherTasks();
  Check(!close_done && closer->Status == kTaskPending && TaskOfObject(object) == victim,
        "and stays there while the agent holds the task", closer->Status);
  agent.attached = nullptr;
  ResumeTask(closer, 0);
  for (int i = 0; i < 50 && !close_done; i++) YieldToOtherTasks();
  Check(close_done && close_result == Success && TaskOfObject(object) == nullptr,
        "let go and resumed, the closer finishes the close", close_done, close_result);
  DebugSessionWord = 0;
}

// ---- host calls --------------------------------------------------------------------------------

volatile uint32_t call_done, counter;
volatile int32_t call_value, call_errno;
uint8_t call_buffer[16];

void HostCaller(uint32_t code) {
  call_value = DirectBuiltinCall(code, 3, uint32_t(uintptr_t(call_buffer)), sizeof call_buffer);
  call_errno = BuiltinCallResult.Errno;
  call_done = 1;
  for (;;) YieldToOtherTasks();
}

void Counter(uint32_t) {
  for (;;) {
    counter = counter + 1;
    YieldToOtherTasks();
  }
}

TaskRecord* StartCall(uint32_t code) {
  call_done = 0;
  call_value = 0x5a5a;
  call_errno = 0x5a5a;
  agent.host_calls = 0;
  return CreateScenarioTask("HostCaller", HostCaller, code, 100, 1, 1);
}

void WaitForCall() {
  for (int i = 0; i < 50 && !call_done; i++) YieldToOtherTasks();
}

// Code outside a task: a callback's call.
volatile int32_t callback_value, callback_errno;
KernelCallback outside;
void CallFromCallback(uint32_t) {
  callback_value = DirectBuiltinCall(0x40000, 3, 0, 0);
  callback_errno = BuiltinCallResult.Errno;
}

void HostCalls() {
  agent = {};
  CreateScenarioTask("Counter", Counter, 0, 100, 1, 1);
  DebugSessionWord = 1;
  PutSyscallInstruction();

  // The host holds the answer while other tasks run; it comes back in the caller's record.
  for (uint32_t failed = 0; failed < 2; failed++) {
    TaskRecord* t = StartCall(0x40000);
    for (int i = 0; i < 50 && t->Status != kTaskInSystemCall; i++) YieldToOtherTasks();
    uint32_t seen = counter;
    for (int i = 0; i < 10; i++) YieldToOtherTasks();
    Check(t->Status == kTaskInSystemCall && !call_done && counter > seen &&
              agent.host_code == 0x40000 && agent.host_args[0] == 3 &&
              agent.host_args[2] == sizeof call_buffer,
          "the kernel task waits in TaskStatus 13 while other tasks run", t->Status, call_done);
    BuiltinCallResult = {777, 777};  // other calls meanwhile
    AnswerHostCall(t, failed ? 5 : 10, failed);
    WaitForCall();
    Check(call_done && (failed ? call_value == -1 && call_errno == 5
                               : call_value == 10 && call_errno == 0),
          failed ? "a failed answer: -1 with the host's errno" : "the host's answer, not the "
                                                                 "shared record's",
          call_value, call_errno);
  }

  // Calls that are not handed over: answered at once with errno 89.
  struct {
    uint32_t code;
    bool route, session;
    uint32_t asked;
    const char* what;
  } cases[] = {
      {0x40000, false, true, 0, "with the route disarmed the agent is not asked"},
      {0x50000, true, true, 1, "a call the agent leaves to the kernel (five arguments)"},
      {0x40000, true, false, 1, "a call while no host session is open"},
  };
  for (auto& k : cases) {
    if (k.route) PutSyscallInstruction();
    else PutBackSyscallWord();
    DebugSessionWord = k.session;
    TaskRecord* t = StartCall(k.code);
    WaitForCall();
    Check(call_done && call_value == -1 && call_errno == kErrnoNotSupported &&
              agent.host_calls == k.asked && t->Status == kTaskRunning,
          k.what, call_value, agent.host_calls);
  }

  // Code outside a task is never handed over.
  PutSyscallInstruction();
  DebugSessionWord = 1;
  agent.host_calls = 0;
  callback_value = 0;
  InitializeKernelCallback(&outside, CallFromCallback, "outside");
  PostKernelCallback(&outside, 0);
  for (int i = 0; i < 50 && callback_value == 0; i++) YieldToOtherTasks();
  Check(callback_value == -1 && callback_errno == kErrnoNotSupported && agent.host_calls == 0,
        "a callback's call is answered by the kernel", callback_value, agent.host_calls);
  PutBackSyscallWord();
  DebugSessionWord = 0;
}

void Driver(uint32_t) {
  MakeSpace();
  Steps();
  CallFrames();
  Descriptor();
  TimeFreeze();
  CloseHeld();
  HostCalls();
  FinishScenario();
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Driver", Driver, 0, 100, 1, 1); }
