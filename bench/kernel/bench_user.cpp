// Measures, on the board in real clock mode, a request and its reply over a Connection from a
// task of a virtual AddressSpace: first to a kernel task that serves it, then to a server task
// in a second virtual AddressSpace (each space runs in an executor of its own).  The client
// sends each request with a synchronous send (a trap) and gets the reply into the entry behind
// it; the server's receive completes with 81, it writes the reply behind the request and
// resumes its Activity.  Either server makes the same four calls per request: the receive, a
// wait that collects it, the resume and a wait that collects the reply's completion (the
// kernel task through the kernel-space forms, the user task through traps).
//
// The user program cannot read the time base, so the kernel's measurer times the run: the
// client sends it a mark on a Connection of its own after its warm-up round trips (which cover
// the first runs of the spaces: executor start, TLB refills) and another after the timed ones,
// and the measurer, waiting at a priority above the user tasks for the mark's receive (and for
// either task to stop, which ends the figure with its failure), reads the time base at each.
// The interval holds one mark besides the round trips.  Times are 2 ns per tick.
//
// Built with BENCH_USER_PAIRS (bench_user_pairs), it measures 1, 2, 4 and 8 pairs of
// AddressSpaces taking turns at once instead: a timed pair as above beside pairs that go on
// for as long as the board runs, each figure the interval over every pair's round trips.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "bench/bench_line.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/exception.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/memory/vm.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bench_user";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

// A build may set the number of timed round trips: the lost-executor test sets more than any
// run reaches, so that only the loss can end the figure.
#ifndef BENCH_USER_ROUND_TRIPS
#define BENCH_USER_ROUND_TRIPS 50000
#endif
constexpr uint32_t kRoundTrips = BENCH_USER_ROUND_TRIPS, kWarmUp = 1000;
constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000;
constexpr uint32_t kUserPriority = 100, kMeasurerPriority = 120;

// The words the kernel and the user program share at the bottom of the program's stack page
// (bench_user_program.S has the same layout).
struct Parameters {
  uint32_t Role;         // 1 client, 2 server
  uint32_t Connection;   // the request Connection end in the space
  uint32_t Mark;         // the end on which the program sends marks to the measurer (the
                         // server's is a Link to the client's; it sends only on a failure)
  uint32_t Count;        // client: timed round trips
  uint32_t WarmUp;       // client: round trips before the first mark
  uint32_t Activity;     // server: the Activity it receives on
  uint32_t Task;         // server: a Link to its own Task
  uint32_t Wrong;        // written by the program: wrong replies and failed calls
  uint32_t Served;       // written by the server: requests served
  uint32_t Result;       // written by the program: the last unexpected result
};
static_assert(sizeof(Parameters) == 40, "the program reads these words at fixed offsets");

constexpr uint32_t kRoleClient = 1, kRoleServer = 2;

void Report(const char* name, uint64_t ticks, uint32_t count) {
  char line[96];
  FormatBenchLine(line, sizeof line, name, ticks, count);
  Say(line);
}

KernelObject* K(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }

// A virtual AddressSpace made by hand: its record, its AddressSpace object in KernelSpace's
// table with a Link to it as its own object 1, free pages for its page table and a task's
// record, the program's page and a stack page, an executor, and one task (created halted, in
// problem state, at the user priority) at the program's entry.
struct Space {
  AddressSpaceRecord* record;
  Parameters* parameters;  // the bottom of the stack page, seen from the kernel
  TaskRecord* task;
  Object task_handle;      // in KernelSpace's table
};

Space MakeSpace(uint32_t role) {
  Space s{};
  Object handle = 0;
  s.record = NewHandBuiltSpace(20, 3, &handle);

  uint8_t* code = NewKernelPage();
  uint8_t* stack = NewKernelPage();
  uint32_t size = uint32_t(UserProgramImageEnd - UserProgramImage);
  Check(size <= kPageSize, "the program fits its page", size);
  memcpy(code, UserProgramImage, size);
  Check(MapPages(s.record, kCodeVa, uint32_t(uintptr_t(code)), kPageSize,
                 kRegionRead | kRegionExecute) == Success &&
            MapPages(s.record, kStackVa, uint32_t(uintptr_t(stack)), kPageSize,
                     kRegionRead | kRegionWrite) == Success,
        "the program's pages are mapped");
  s.parameters = reinterpret_cast<Parameters*>(stack);
  s.parameters->Role = role;
  Check(s.record->Executor > 0, "the space has an executor", uint32_t(s.record->Executor));

  Object primary = 0;
  Check(CreateTask(handle, kCodeVa, 8, 0, &s.task_handle, &primary) == Success,
        "CreateTask in the space");
  s.task = PrepareSpaceTask(s.task_handle, kStackVa + kPageSize - 16, kUserPriority);
  return s;
}

// Moves a Connection end made in KernelSpace into a space; answers its handle there.
Object MoveEnd(Object end, const Space& s) {
  Object moved = 0;
  Error error = MoveObjectToAddressSpace(KernelSpace, K(end), s.record, &moved);
  Check(error == Success && moved != 0, "a Connection end is moved into the space", error, moved);
  return moved;
}

// The kernel server of the first figure, as a kernel service serves requests: an
// asynchronous receive that completes with 81, the reply written behind the request, the
// Activity resumed.
volatile uint32_t kernel_served;

void KernelServer(uint32_t end) {
  Object self = Object(uintptr_t(CurrentTaskRecord->TaskObject));
  Object activity = 0;
  CreateActivity(self, 5, 0, 0, &activity);
  MessageBuffer list[2];
  for (;;) {
    list[0] = {kBufferValue | kBufferLastInput, 0, 0, 0};
    AsynchronousReceive(activity, Object(end), uint32_t(uintptr_t(list)));
    uint32_t user = 0, status = 0;
    WaitForActivity(self, &user, &status);
    list[1] = {kBufferValue | kBufferLast, list[0].Address + 1, 0, 0};
    ResumeActivity(activity);
    WaitForActivity(self, &user, &status);  // the reply has gone out
    kernel_served = kernel_served + 1;
  }
}

// The user words of the measurer's Activities: the mark receive, and a watch on the Task of the
// client and of a user server.  Each figure has words of its own, so that a completion left
// over from an earlier figure is told apart and passed over.
constexpr uint32_t kWordMark = 1, kWordClient = 2, kWordServer = 3;
uint32_t figure_words;  // the current figure's base, in steps of 0x10

// Whether a task of the figure has stopped: an AddressSpace whose executor was lost stops its
// task with a machine check, and nothing will then send the mark the measurer waits for.
bool Stopped(TaskRecord* task) { return CheckTaskCanRun(task) != TaskIsNotStopped; }

// Asks for the task's next status change on the watch Activity.
Error Watch(Object watch, TaskRecord* task) {
  task->NotificationCount = 0;
  return AsynchronousReceive(watch, Object(uintptr_t(task->TaskObject)), 0);
}

// The servers of pairs running beside a timed one, and what they served between its marks.
Space* others;
uint32_t other_count;
uint32_t others_at_first_mark, others_between_marks;
uint64_t timed_ticks;

uint32_t OthersServed() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < other_count; i++) n += others[i].parameters->Served;
  return n;
}

// Gives the client its request end and a mark Connection (and a user server a Link to the
// client's mark end, on which it reports a failed call), runs the client and reports the time
// per round trip from its first mark to its second under name; when a mark reports a failure,
// or the client or the server stops before its marks are in, says so under name instead.
// Answers false when a task stopped: its space is gone, and so is the board's use for the run.
bool TimeClient(const char* name, Space& client, Object request_end, Space* server) {
  Object mark_client = 0, mark_measurer = 0;
  CreateConnection(Object(uintptr_t(KernelSpace->Object)), 0, 0, &mark_client, &mark_measurer);
  Parameters* p = client.parameters;
  p->Connection = MoveEnd(request_end, client);
  p->Mark = MoveEnd(mark_client, client);
  p->Count = kRoundTrips;
  p->WarmUp = kWarmUp;
  if (server) {
    Object link = 0;
    Check(CreateLinkObject(LookupObjectIndex(client.record, p->Mark), server->record, &link) &&
              link != 0,
          "a Link to the client's mark end in the server's space");
    server->parameters->Mark = link;
    Check(RunTask(server->task_handle) == Success, "RunTask of the server");
  }
  Check(RunTask(client.task_handle) == Success, "RunTask of the client");

  // The measurer waits for the mark and for a status change of either task at once, through
  // an Activity each: a mark that never comes because its sender's space is gone must not hold
  // the board until its time limit.
  figure_words += 0x10;
  Object self = Object(uintptr_t(CurrentTaskRecord->TaskObject));
  Object mark_activity = 0, watch_client = 0, watch_server = 0;
  Check(CreateActivity(self, 5, 0, figure_words + kWordMark, &mark_activity) == Success &&
            CreateActivity(self, 5, 0, figure_words + kWordClient, &watch_client) == Success &&
            Watch(watch_client, client.task) == Success,
        "the measurer's Activities");
  if (server)
    Check(CreateActivity(self, 5, 0, figure_words + kWordServer, &watch_server) == Success &&
              Watch(watch_server, server->task) == Success,
          "the measurer's watch on the server");
  Say("measuring ");
  Say(name);
  Say("\n");

  // Each mark carries the client's count of wrong replies, or a server's failed result with
  // the top bit set.
  MessageBuffer mark[1];
  uint64_t t0 = 0, ticks = 0;
  const char* lost = nullptr;
  TaskRecord* lost_task = nullptr;
  Error error = Success;
  for (int i = 0; i < 2 && !lost; i++) {
    mark[0] = {kBufferValue | kBufferLast, 0, 0, 0};
    error = AsynchronousReceive(mark_activity, mark_measurer, uint32_t(uintptr_t(mark)));
    while (error == Success && !lost) {
      if (Stopped(client.task)) lost = "the client task", lost_task = client.task;
      else if (server && Stopped(server->task)) lost = "the server task", lost_task = server->task;
      if (lost) break;
      uint32_t user = 0, status = 0;
      error = WaitForActivity(self, &user, &status);
      if (error != Success) break;
      if (user == figure_words + kWordMark) {
        if (i == 0) t0 = BoardOperations->ReadTimeBase(), others_at_first_mark = OthersServed();
        else ticks = BoardOperations->ReadTimeBase() - t0, others_between_marks = OthersServed() - others_at_first_mark;
        error = Error(status);
        break;
      }
      // A status change of a task that still runs (or a word of an earlier figure): watch on.
      if (user == figure_words + kWordClient && !Stopped(client.task))
        error = Watch(watch_client, client.task);
      else if (server && user == figure_words + kWordServer && !Stopped(server->task))
        error = Watch(watch_server, server->task);
    }
    if (lost) break;
    uint32_t value = mark[0].Address;
    if (error != Success || (value & 0x80000000u)) {
      char line[128];
      snprintf(line, sizeof line, "%s not measured: %s answered %u\n", name,
               error != Success ? "the measurer's receive" : "a call of the server",
               unsigned(error != Success ? uint32_t(error) : value & 0x7fffffffu));
      Say(line);
      Check(false, "the round trips ran to the end", error, value);
      return true;
    }
  }
  if (lost) {
    char line[160];
    snprintf(line, sizeof line, "%s not measured: %s stopped (status %u, exception 0x%08x)\n",
             name, lost, unsigned(lost_task->Status), unsigned(lost_task->ExceptionCode));
    Say(line);
    Check(false, "the figure's tasks ran to its end", lost_task->Status, lost_task->ExceptionCode);
    return false;
  }
  uint32_t previous = 0;
  CancelActivity(watch_client, &previous);
  if (server) CancelActivity(watch_server, &previous);
  timed_ticks = ticks;
  if (Check(mark[0].Address == 0 && p->Wrong == 0, "every request got its reply", p->Wrong,
            p->Result))
    Report(name, ticks, kRoundTrips);
  return true;
}

// A client space and a server space with a Connection between them: the server's end, its
// Activity and a Link to its own Task are in place; the client's end is still KernelSpace's.
struct Pair {
  Space client, server;
  Object client_end;
};

Pair MakePair() {
  Pair pair{};
  Object server_end = 0;
  CreateConnection(Object(uintptr_t(KernelSpace->Object)), 0, 0, &pair.client_end, &server_end);
  pair.client = MakeSpace(kRoleClient);
  pair.server = MakeSpace(kRoleServer);
  Check(pair.client.record->Executor != pair.server.record->Executor, "each space has its own executor");
  Parameters* p = pair.server.parameters;
  p->Connection = MoveEnd(server_end, pair.server);
  Error error;
  Object activity = 0;
  Check(NewActivity(pair.server.record, pair.server.task, 5, false, 0, &activity, &error) &&
            error == Success,
        "the server's Activity, in its own space", error);
  p->Activity = activity;
  Object task_link = 0;
  Check(CreateLinkObject(K(pair.server.task_handle), pair.server.record, &task_link) != nullptr,
        "a Link to the server's Task in its own space");
  p->Task = task_link;
  return pair;
}

#ifdef BENCH_USER_PAIRS
// Takes the one mark a background client sends before its endless round trips.
void MarkSink(uint32_t end) {
  Object self = Object(uintptr_t(CurrentTaskRecord->TaskObject));
  Object activity = 0;
  CreateActivity(self, 5, 0, 0, &activity);
  MessageBuffer list[1] = {{kBufferValue | kBufferLast, 0, 0, 0}};
  AsynchronousReceive(activity, Object(end), uint32_t(uintptr_t(list)));
  uint32_t user = 0, status = 0;
  WaitForActivity(self, &user, &status);
  for (;;) WaitForActivity(self, &user, &status);
}
#endif

#ifdef BENCH_USER_PAIRS
// A pair that takes turns for as long as the board runs, beside the timed pair.
Space StartBackgroundPair() {
  Pair pair = MakePair();
  Object mark_client = 0, mark_sink = 0;
  CreateConnection(Object(uintptr_t(KernelSpace->Object)), 0, 0, &mark_client, &mark_sink);
  Parameters* p = pair.client.parameters;
  p->Connection = MoveEnd(pair.client_end, pair.client);
  p->Mark = MoveEnd(mark_client, pair.client);
  p->WarmUp = 0;
  p->Count = 0x7fffffffu;
  TaskRecord* sink = CreateHaltedScenarioTask("MarkSink", MarkSink, uint32_t(mark_sink), kUserPriority, 1);
  RunTask(Object(uintptr_t(sink->TaskObject)));
  Check(RunTask(pair.server.task_handle) == Success && RunTask(pair.client.task_handle) == Success,
        "RunTask of a background pair");
  return pair.server;
}

// 1, 2, 4 and 8 pairs of AddressSpaces taking turns at once: the time per round trip of any
// pair (the interval of the timed pair over the round trips every pair made in it).  The board
// runs one task at a time, so a hand-off that holds gives the same figure for every count.
void MeasurePairs() {
  Space background[7];
  uint32_t running = 0;
  static const uint32_t kPairCounts[] = {1, 2, 4, 8};
  for (uint32_t pairs : kPairCounts) {
    while (running + 1 < pairs) background[running++] = StartBackgroundPair();
    others = background;
    other_count = running;
    Pair pair = MakePair();
    char name[64];
    snprintf(name, sizeof name, "user_user_round_trip_%u_pairs", unsigned(pairs));
    // The timed pair's own line is per its round trips; this one counts every pair's between
    // the timed pair's marks.
    if (!TimeClient("user_user_timed_pair", pair.client, pair.client_end, &pair.server)) FinishScenario();
    Report(name, timed_ticks, kRoundTrips + others_between_marks);
  }
}
#endif

void Measurer(uint32_t) {
  Object space = Object(uintptr_t(KernelSpace->Object));
#ifdef BENCH_USER_PAIRS
  (void)space;
  MeasurePairs();
  FinishScenario();
#endif

  // A user task's requests to a kernel task.
  {
    Object client_end = 0, server_end = 0;
    CreateConnection(space, 0, 0, &client_end, &server_end);
    Space client = MakeSpace(kRoleClient);
    TaskRecord* server = CreateHaltedScenarioTask("KernelServer", KernelServer,
                                                  uint32_t(server_end), kUserPriority, 1);
    RunTask(Object(uintptr_t(server->TaskObject)));
    if (!TimeClient("user_kernel_request_reply_round_trip", client, client_end, nullptr))
      FinishScenario();
    Check(kernel_served >= kWarmUp + kRoundTrips, "the kernel task served them all", kernel_served);
  }

  // A user task's requests to a user task of another AddressSpace: one end of the Connection
  // moved into each space.
  {
    Pair pair = MakePair();
    if (!TimeClient("user_user_request_reply_round_trip", pair.client, pair.client_end, &pair.server))
      FinishScenario();
    Parameters* p = pair.server.parameters;
    Check(p->Wrong == 0 && p->Served >= kWarmUp + kRoundTrips, "the user task served them all",
          p->Served, p->Result);
  }
  FinishScenario();
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Measurer", Measurer, 0, kMeasurerPriority, 1, 100000); }
