// The TCP/IP server's spine: main, the start of the task "InetServer", its start sequence, the
// jobs every later piece of work is expressed in, the event loop that runs them, the stack's
// 10 ms timer, the 3 s link poll and the host name.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/memory/paged_stack.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/support/server_support.h"
#include "oslib/tasks/tasks.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/server/server.h"
#include "tcpip/server/socket_protocol.h"

extern "C" uint8_t InetRunMode;
uint8_t InetRunMode;
Object InetServerTask_;
uint32_t (*InterfaceWorkHook)();
char* HostName;
ServerCounters TcpipServerCounters;

extern "C" __attribute__((weak)) const ServerTestSettings TcpipServerTestSettings = {};

namespace {

constexpr uint32_t kInetServerPriority = 200, kInetServerStack = 0x3000;
constexpr Time kInetServerSlice = {0, 1};
constexpr Time kTimerInterval = {0, 0x028F5C28};  // 10 ms
constexpr Time kLinkPollInterval = {3, 0};
constexpr uint32_t kTimerPriority = 10, kLinkPollPriority = 1;
constexpr uint32_t kClockAlarmPermission = 4;
// A long-lived job's re-arm is tried this many times before the server gives up on it.
constexpr uint32_t kRearmAttempts = 4;

char HostNameBuffer[256];

struct PeriodicJob {
  Object Clock;
  Object Activity;
  ServerJob* Job;
};
PeriodicJob TimerJob, LinkPollJob;
uint32_t FailedWaitsLeft, FailedRearmsLeft;

void FormatTo(int32_t descriptor, const char* format, va_list arguments) {
  char line[256];
  int n = vsnprintf(line, sizeof line, format, arguments);
  if (n <= 0) return;
  if (uint32_t(n) >= sizeof line) n = sizeof line - 1;
  write(descriptor, line, uint32_t(n));
}

Error StartPeriodicJob(PeriodicJob* p, const Time& interval, ServerJobHandler handler,
                       uint32_t priority) {
  Error e = DuplicateClock(LibraryClock, kClockAlarmPermission, &p->Clock);
  if (e == Success) e = SetClockAlarm(p->Clock, 1, nullptr, &interval);
  if (e == Success)
    e = CreateServerJob(handler, uint32_t(p->Clock), CurrentTask(), priority, &p->Activity, &p->Job);
  if (e == Success) e = AsynchronousReceive(p->Activity, p->Clock, 0);
  return e;
}

// A timer's re-arm, where a test build can make the first few fail.
Error ArmPeriodic(Object activity, Object clock) {
  if (FailedRearmsLeft > 0) {
    FailedRearmsLeft--;
    return Failure;
  }
  return AsynchronousReceive(activity, clock, 0);
}

bool RearmPeriodic(const char* function, Object activity, Object clock) {
  Error e = Success;
  for (uint32_t attempt = 0; attempt < kRearmAttempts; attempt++) {
    e = ArmPeriodic(activity, clock);
    if (e == Success) return true;
    TcpipServerCounters.RearmFailures++;
    tfOsWarning(function, "Re-arming the timer failed; trying again");
  }
  CheckSuccess(e);
  return false;
}

int32_t StackTimerTick(ServerJob*, uint32_t clock, Object activity, Error) {
  TcpipServerCounters.TimerTicks++;
  tfTimerTick();
  tfTimerRunDue();
  if (InterfaceWorkHook && InterfaceWorkHook() == 0) InterfaceWorkHook = nullptr;
  RearmPeriodic("StackTimerTick", activity, Object(clock));
  return 0;
}

int32_t LinkPollHandler(ServerJob*, uint32_t clock, Object activity, Error) {
  TcpipServerCounters.LinkPolls++;
  etherGluePollLinks();
  if (RearmPeriodic("LinkPollHandler", activity, Object(clock))) {
    // A late poll is not followed by a burst of polls: the alarms it missed are dropped.
    uint32_t count = 0;
    ClearClockAlarmCount(Object(clock), &count);
  }
  return 0;
}

// The kernel's UDP ports through the DebugSnoop device (snoop_relay.cpp).
Error StartExtraServices() { return StartSnoopRelay(); }

// The stack's start; a test build can make it fail.
int32_t StartStack() {
  tfStackClearInitFlag();
  if (TcpipServerTestSettings.FailStackStart) return 1;
  return tfStackStart();
}

// A second server's test build starts once the first has published its listener, as a
// server started again would find it.
void AwaitEarlierServer() {
  for (;;) {
    Object existing = 0;
    if (ProcureResource(&existing, socket_protocol::kServerConnectionName, nullptr) == Success && existing) {
      CloseObject(existing);
      return;
    }
    SleepMicroseconds(10000);
  }
}

extern "C" void InetServerTask() {
  SleepMicroseconds(100000);
  if (TcpipServerTestSettings.AwaitEarlierServer) AwaitEarlierServer();
  // Descriptor 3 is the null device unless it is redirected: a test build shows its lines.
  if (TcpipServerTestSettings.DiagnosticsOnConsole) dup2(4, 3);
  // The kernel answers NotSupported; the call stays so that the order of the start holds.
  uint32_t zero1 = 0, zero2 = 0;
  TaskControlCode5(CurrentTask(), &zero1, &zero2);
  FailedWaitsLeft = TcpipServerTestSettings.FailedWaits;
  FailedRearmsLeft = TcpipServerTestSettings.FailedRearms;
  CheckSuccess(StartStack() != 0 ? Failure : Success);
  CheckSuccess(StartPeriodicJob(&TimerJob, kTimerInterval, StackTimerTick, kTimerPriority));
  CheckSuccess(SetupInterfaces());
  CheckSuccess(pppGlueStart());
  CheckSuccess(StartPeriodicJob(&LinkPollJob, kLinkPollInterval, LinkPollHandler,
                                kLinkPollPriority));
  CheckSuccess(StartExtraServices());
  CheckSuccess(InitializeClientManager() != 0 ? Failure : Success);
  if (!HostName) InitializeHostname();
  RunServerEventLoop();
}

int StartInetServerBody() {
  Object task = 0;
  // With a pool the stack is paged with a guard page below it, so that an overflow faults
  // instead of running into whatever lies beneath; without one it comes from the heap.
  Error e = LibraryMemoryPool
                ? CreateTaskWithGuardPage(uint32_t(uintptr_t(&InetServerTask)), 0,
                                          kInetServerStack, kInetServerPriority, &task)
                : CreateTaskWithHeapStack(kInetServerPriority,
                                          uint32_t(uintptr_t(&InetServerTask)), kInetServerStack,
                                          "InetServer", &task);
  CheckSuccess(e);
  SetTaskName(task, uint32_t(uintptr_t("InetServer")), sizeof "InetServer" - 1);
  InetServerTask_ = task;
  CheckSuccess(SetTaskTimer(task, 0, &kInetServerSlice));
  CheckSuccess(RunTask(task));
  return 0;
}

}  // namespace

void DiagnosticLine(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  FormatTo(3, format, arguments);
  va_end(arguments);
}

void OutputLine(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  FormatTo(1, format, arguments);
  va_end(arguments);
}

Error CreateServerJob(ServerJobHandler handler, uint32_t argument, Object task, uint32_t priority,
                      Object* activity, ServerJob** job) {
  auto* made = static_cast<ServerJob*>(malloc(sizeof(ServerJob)));
  if (!made) return MemoryAllocationFailed;
  made->Handler = handler;
  made->Argument = argument;
  made->Activity = 0;
  Error e = CreateActivity(task, priority, 0, uint32_t(uintptr_t(made)), &made->Activity);
  if (e != Success) {
    free(made);
    return e;
  }
  if (activity) *activity = made->Activity;
  if (job) *job = made;
  return Success;
}

Error DestroyServerJob(ServerJob* job) {
  if (!job) return Success;
  Error e = CloseObject(job->Activity);
  if (e == Success) free(job);
  return e;
}

void RearmReceive(const char* function, Object activity, Object object, MessageBuffer* list) {
  Error e = Success;
  for (uint32_t attempt = 0; attempt < kRearmAttempts; attempt++) {
    e = AsynchronousReceive(activity, object, uint32_t(uintptr_t(list)));
    if (e == Success) return;
    TcpipServerCounters.RearmFailures++;
    tfOsWarning(function, "Re-arming a receive failed; trying again");
  }
  CheckSuccess(e);
}

// Only a completed wait names a job: a failed one is reported and waited again, and a user
// word that names nothing is never called.
void RunServerEventLoop() {
  for (;;) {
    uint32_t word = 0, status = 0;
    Error e;
    if (FailedWaitsLeft > 0) {
      FailedWaitsLeft--;
      e = Failure;
    } else {
      e = WaitForActivity(&word, &status);
    }
    if (e != Success || word == 0) {
      TcpipServerCounters.WaitFailures++;
      tfOsWarning("RunServerEventLoop", "Waiting for an activity failed; waiting again");
      continue;
    }
    auto* job = reinterpret_cast<ServerJob*>(uintptr_t(word));
    job->Handler(job, job->Argument, job->Activity, Error(status));
  }
}

void InitializeHostname() {
  Error e = tfConfigGetHostName(HostNameBuffer, sizeof HostNameBuffer);
  if (e == Success) {
    HostNameBuffer[sizeof HostNameBuffer - 1] = 0;
    HostName = HostNameBuffer;
    return;
  }
  if (e == NotEnoughBuffers) {
    HostNameBuffer[sizeof HostNameBuffer - 1] = 0;
    HostName = HostNameBuffer;
    return;
  }
  strcpy(HostNameBuffer, "localhost");
  HostName = HostNameBuffer;
  tfOsWarning("InitializeHostname", "No configuration found, setting hostname to localhost.");
}

extern "C" int StartInetServer() {
  InetRunMode = 0;
  return StartInetServerBody();
}

extern "C" int main(int, char**, char**) {
  InetRunMode = 1;
  StartInetServerBody();
  ExitCurrentTask(0);
}
