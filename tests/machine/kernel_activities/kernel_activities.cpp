// Tasks, activities and connections on the board, driven by a kernel task at priority 100.
//  - a task's life: created halted with weight 0, run, exited, closed; its stack filled with
//    "FREESTAK"; halted and resumed; a task may not close itself;
//  - a notify activity: its five-word frame on the task's stack, the vector routine entered,
//    the finish trap ending it, and the receive the routine asked for started from word 0;
//  - connections between kernel tasks: rendezvous both ways, a send that would block, request
//    and reply with 81, user errors 82 and 83, cancelling.
#include <stdint.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/clocks/clock.h"
#include "kernel/processor/exception.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/activities/semaphore.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_activities";

extern "C" void ScenarioInterruptVector();

namespace {

Object space;

KernelObject* K(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }
Object H(const KernelObject* object) { return Object(uintptr_t(object)); }

void YieldTimes(int n) {
  for (int i = 0; i < n; i++) YieldToOtherTasks();
}

uint32_t FreePages() {
  uint32_t count = 0;
  GetFreePageCount(space, &count);
  return count;
}

uint32_t IndexOf(const KernelObject* object) { return object->Index; }

// --- A task's life -------------------------------------------------------------------------

volatile uint32_t worker_runs;
volatile uint32_t worker_stack_word;
volatile uint32_t worker_self_close;
TaskRecord* volatile worker_record;

void WorkerBody(uint32_t argument) {
  worker_runs = worker_runs + argument;
  TaskRecord* self = CurrentTaskRecord;
  worker_stack_word = *reinterpret_cast<volatile uint32_t*>(uintptr_t(self->StackLow));
  // Closing one's own Task object would free the record under the caller.
  worker_self_close = uint32_t(BeginCloseObject(space, IndexOf(self->TaskObject), 0));
  ExitTask(H(self->TaskObject), 77);
  for (;;) YieldToOtherTasks();  // an exited task does not come back here
}

void TaskLife() {
  uint32_t pages = FreePages();
  Object task = 0, primary = 0;
  Check(CreateTask(space, uint32_t(uintptr_t(WorkerBody)), 14616, 0, &task, &primary) ==
            PageTooSmallForTask,
        "a name of 14616 bytes does not fit the record");
  Check(CreateTask(space, uint32_t(uintptr_t(WorkerBody)), 0xffffffff, 2, &task, &primary) ==
            PageTooSmallForTask,
        "name sizes that wrap in 32 bits are refused");
  Check(CreateTask(space, uint32_t(uintptr_t(WorkerBody)), 14615, 0, &task, &primary) == Success,
        "a name of 14615 bytes fits");
  TaskRecord* big = TaskOfObject(K(task));
  Check(big->NameCapacity == 14615 && big->Status == kTaskHalted, "its name buffer is laid out",
        big->NameCapacity, big->Status);
  Object none = 0;
  BeginCloseObject(space, IndexOf(K(task)), 0);
  Check(EndCloseObject(space, IndexOf(K(task)), 0, &none) == Success &&
            FreePages() == pages,
        "closing a halted task returns its page", FreePages(), pages);

  Check(CreateTask(space, uint32_t(uintptr_t(WorkerBody)), 8, 0, &task, &primary) == Success,
        "CreateTask");
  TaskRecord* t = TaskOfObject(K(task));
  worker_record = t;
  Check(t->Status == kTaskHalted && t->SchedulingWeight == 0 && !TaskIsQueued(t),
        "a new task is halted with weight 0", t->Status, t->SchedulingWeight);
  Check(!strcmp(TaskStatusName(t->Status), "halted          "), "its status reads \"halted\"");
  Check(K(primary)->StateFlags & kActivityRunning, "its primary activity runs its code");
  // The library's part: a stack with its free part filled, and the task's argument.
  auto* stack = static_cast<uint8_t*>(TakePageFromAddressSpace(KernelSpace));
  uint32_t low = uint32_t(uintptr_t(stack)), high = low + 16384;
  FillFreeStack(low, high - 64);
  auto* top = reinterpret_cast<uint32_t*>(stack + 16384 - 64);
  top[0] = 0;
  top[1] = 3;
  SetTaskStackPointer(t, uint32_t(uintptr_t(top)));
  t->StackLow = low;
  t->StackHigh = high;
  Check(!memcmp(stack, "FREESTAKFREESTAK", 16), "the free stack reads FREESTAK");

  Check(RunTask(task) == Success && t->Status == kTaskRunning && !TaskIsQueued(t),
        "RunTask alone makes it running but it is not queued without a weight", t->Status);
  Check(!strcmp(TaskStatusName(t->Status), "running         "), "its status reads \"running\"");
  t->BasePriority = t->MaximumPriority = 100;
  SetTaskSchedulingPriority(t, 100, 0);
  SetTaskWeight(t, 1);
  YieldTimes(3);
  Check(worker_runs == 3, "with a weight it runs and sees its argument", worker_runs);
  Check(worker_stack_word == 0x45455246, "its lowest stack word reads FREE", worker_stack_word);
  Check(worker_self_close == TaskMustNotBeCurrentTask,
        "a task closing its own Task object answers 219", worker_self_close);
  Check(t->Status == kTaskExited && t->Detail1 == 77 && t->ExceptionReason == kTaskExited,
        "ExitTask: exited with its status", t->Status, t->Detail1);
  Check(!strcmp(TaskStatusName(t->Status), "exited          "), "its status reads \"exited\"");
  uint32_t status = 0, detail1 = 0, detail2 = 0;
  Check(GetTaskStatus(K(task), &status, &detail1, &detail2) == Success && status == kTaskExited &&
            detail1 == 77,
        "GetTaskStatus answers the exit status", status, detail1);
  Check(ExitTask(task, 5) == Success && t->Detail1 == 77, "a second ExitTask keeps the first");
  Check(HaltTask(task) == Success && t->Status == kTaskExited, "HaltTask leaves an exited task");
  Check(RunTask(task) == TaskCanNoLongerBeRun, "an exited task cannot be run", RunTask(task));
  BeginCloseObject(space, IndexOf(K(task)), 0);
  Check(EndCloseObject(space, IndexOf(K(task)), 0, &none) == Success &&
            FreePages() == pages - 1,
        "closing the exited task returns its record", FreePages(), pages);
  ReturnPageToAddressSpace(KernelSpace, stack);
}

// A task that executes an illegal instruction is stopped with the exception; the others go on.
void FaulterBody(uint32_t) { __builtin_trap(); }

void TaskException() {
  TaskRecord* faulter = CreateScenarioTask("faulter", FaulterBody, 0, 100, 1, 1);
  YieldTimes(2);
  Check(faulter->Status == kTaskStoppedByException && faulter->ExceptionCode == 4 &&
            faulter->ExceptionPc >= uint32_t(uintptr_t(FaulterBody)) &&
            faulter->ExceptionPc < uint32_t(uintptr_t(FaulterBody)) + 16 && !TaskIsQueued(faulter),
        "an illegal instruction stops its task \"stopped by exc\" with code 4 and its address",
        faulter->Status, faulter->ExceptionCode);
}

// Halting and resuming a runnable task.
volatile uint32_t spinner_laps;

void SpinnerBody(uint32_t) {
  for (;;) {
    spinner_laps = spinner_laps + 1;
    YieldToOtherTasks();
  }
}

void HaltAndResume() {
  TaskRecord* spinner = CreateScenarioTask("spinner", SpinnerBody, 0, 100, 1, 1);
  YieldTimes(2);
  Check(spinner_laps > 0, "the spinner runs", spinner_laps);
  Object handle = H(spinner->TaskObject);
  Check(HaltTask(handle) == Success && spinner->Status == kTaskHalted && !TaskIsQueued(spinner),
        "HaltTask stops it", spinner->Status);
  Check(!strcmp(TaskStatusName(spinner->Status), "halted          "), "it reads \"halted\"");
  Check(RaiseTaskException(handle, 0x700, 0x1234) == Success &&
            spinner->Status == kTaskStoppedByException && spinner->ExceptionCode == 0x700 &&
            !strcmp(TaskStatusName(spinner->Status), "stopped by exc  "),
        "RaiseTaskException stops it \"stopped by exc\" with the code", spinner->Status);
  uint32_t laps = spinner_laps;
  YieldTimes(3);
  Check(spinner_laps == laps, "a halted task does not run", spinner_laps, laps);
  uint32_t pc = 0, sp = 0, word = 0;
  Check(ReadTaskProgramCounter(K(handle), &pc, 0) == Success && pc == GetTaskProgramCounter(spinner) &&
            ReadTaskStackPointer(K(handle), &sp, 0) == Success && sp == GetTaskStackPointer(spinner),
        "a halted task's saved program counter and stack pointer can be read", pc, sp);
  Check(WriteTaskProgramCounter(K(handle), pc, 0) == Success, "and written");
  Check(ReadTaskMemoryValue(K(handle), sp, 4, &word) == Success && word == *reinterpret_cast<uint32_t*>(uintptr_t(sp)),
        "its memory is read through its AddressSpace", word);
  Check(ReadTaskMemoryValue(K(handle), sp, 3, &word) == IllegalSizeForRead, "a size of 3 is refused (66)");
  uint32_t r3 = 0, r1 = 0, r96 = 0, dear = 0;
  Check(GetTaskRegister(spinner, 3, &r3, true) == Success && r3 == spinner->Context.Frame.R3 &&
            GetTaskRegister(spinner, 1, &r1, true) == Success && r1 == sp &&
            GetTaskRegister(spinner, 96, &r96, true) == Success && r96 == pc,
        "registers by number: r3, r1 and the program counter are words of the saved context");
  Check(GetTaskRegister(spinner, 812, &r3, false) == NoSuchRegister &&
            GetTaskRegister(spinner, 50, &r3, false) == NoSuchRegister,
        "numbers without a register answer NoSuchRegister");
  Check(GetTaskRegister(spinner, 103, &dear, true) == IllegalRegisterNumber &&
            SetTaskRegister(spinner, 167, 0, true) == IllegalRegisterNumber &&
            SetTaskRegister(spinner, 104, 5, true) == IllegalRegisterNumber,
        "from the saved context only: no live register, no MSR write");
  Check(GetTaskRegister(spinner, 103, &dear, false) == Success && GetTaskRegister(spinner, 136, &dear, false) == Error(1),
        "a KernelSpace caller reads the live DEAR; 136 is accepted and ignored");
  Check(SetTaskRegister(spinner, 4, 0x4444, true) == Success && spinner->Context.Frame.R4 == 0x4444,
        "a context register is written");
  Check(ReadTaskProgramCounter(CurrentTaskRecord->TaskObject, &pc, 1) == TaskMustNotBeCurrentTask,
        "a live read of the caller answers 219");
  Check(RunTask(handle) == Success && spinner->Status == kTaskRunning, "RunTask resumes it");
  Check(ReadTaskProgramCounter(K(handle), &pc, 0) == TaskIsNotStopped,
        "a running task's saved registers are not read (125)");
  YieldTimes(2);
  Check(spinner_laps > laps, "and it runs again", spinner_laps, laps);
  Check(RunTask(handle) == TaskIsNotStopped, "a running task is not stopped", RunTask(handle));

  // Status changes are notifications a task can wait for on the Task object; a masked status
  // changes nothing but the status.
  Object self = H(CurrentTaskRecord->TaskObject);
  Object watch = 0;
  CreateActivity(self, 5, 0, 'N', &watch);
  spinner->NotificationCount = 0;
  Check(AsynchronousReceive(watch, handle, 0) == Success && ActivityStatus(K(watch)) == WaitingForSend &&
            spinner->NotificationCount == -1,
        "a wait on the Task object waits for its next status change", spinner->NotificationCount);
  HaltTask(handle);
  uint32_t user = 0, status = 0;
  Check(CheckForActivity(self, &user, &status) == Success && user == 'N' && status == Success &&
            spinner->NotificationCount == 0,
        "halting the task completes the wait", user, status);
  spinner->NotificationMask = 1u << kTaskRunning;
  RunTask(handle);
  Check(spinner->NotificationCount == 0, "a masked status counts no notification",
        spinner->NotificationCount);
  spinner->NotificationMask = 0;
  HaltTask(handle);
  Check(spinner->NotificationCount == 1, "an unmasked one counts", spinner->NotificationCount);
}

// --- A notify activity ---------------------------------------------------------------------

Object events;        // counting semaphore the notify activity waits on
Object go;            // counting semaphore the task's own code waits on
Object notify_activity;
TaskRecord* listener;
volatile uint32_t vector_runs;
volatile uint32_t frame_words[2][5];
volatile uint32_t frame_at[2];
volatile uint32_t listener_done;

}  // namespace

extern "C" void ScenarioInterruptHandler(uint32_t* frame) {
  uint32_t run = vector_runs;
  if (run < 2) {
    for (int i = 0; i < 5; i++) frame_words[run][i] = frame[i];
    frame_at[run] = uint32_t(uintptr_t(frame));
  }
  vector_runs = run + 1;
  // The first interrupt asks for the next receive on the same semaphore; the second asks for
  // nothing.
  frame[0] = run == 0 ? events : 0;
  frame[1] = 0;
  frame[2] = 0;
}

namespace {

void ListenerBody(uint32_t) {
  Check(SynchronousReceive(go, 0) == Success, "the listener's own wait ends with Success");
  listener_done = 1;
  for (;;) YieldToOtherTasks();
}

void NotifyActivity() {
  CreateCountingSemaphore(space, 0, &events);
  CreateCountingSemaphore(space, 0, &go);
  listener = CreateHaltedScenarioTask("listener", ListenerBody, 0, 100, 1);
  listener->InterruptVector = uint32_t(uintptr_t(ScenarioInterruptVector));
  listener->HasInterruptVector = 1;
  Object task = H(listener->TaskObject);
  Check(CreateActivity(task, 0x8000, 1, 0, &notify_activity) == IllegalActivityPriority,
        "an activity priority above 0x7fff is refused");
  Check(CreateActivity(task, 10, 1, 0x1234, &notify_activity) == Success, "CreateActivity");
  Check(AsynchronousReceive(notify_activity, events, 0) == Success &&
            ActivityStatus(K(notify_activity)) == WaitingForSend,
        "the notify activity waits on the semaphore",
        uint32_t(ActivityStatus(K(notify_activity))));
  RunTask(task);
  YieldTimes(2);
  Check(listener->Status == kTaskPending, "the listener waits: pending", listener->Status);
  uint32_t sp = GetTaskStackPointer(listener);
  uint32_t pc = GetTaskProgramCounter(listener);

  ReleaseSemaphore(events);
  YieldTimes(2);
  Check(vector_runs == 1, "the release interrupts the listener: its vector ran", vector_runs);
  Check(frame_at[0] == sp - 32, "the frame lies 32 bytes below its stack pointer", frame_at[0], sp);
  Check(frame_words[0][0] == 0x1234 && frame_words[0][1] == 0 && frame_words[0][2] == 0 &&
            frame_words[0][3] == 0,
        "words 0-3: the user word and zeros", frame_words[0][0], frame_words[0][1]);
  Check(frame_words[0][4] == pc, "word 4: the interrupted program counter", frame_words[0][4], pc);
  Check(GetTaskStackPointer(listener) == sp && GetTaskProgramCounter(listener) == pc,
        "the finish trap puts the stack pointer and program counter back",
        GetTaskStackPointer(listener), GetTaskProgramCounter(listener));
  Check(ActivityStatus(K(notify_activity)) == WaitingForSend && listener->Status == kTaskPending,
        "word 0 started the next receive; the listener waits again",
        uint32_t(ActivityStatus(K(notify_activity))), listener->Status);

  ReleaseSemaphore(events);
  YieldTimes(2);
  Check(vector_runs == 2 && frame_words[1][0] == 0x1234 && frame_at[1] == sp - 32,
        "the next release interrupts it again from word 0", vector_runs, frame_words[1][0]);
  Check(ActivityStatus(K(notify_activity)) == IdleActivity,
        "with word 0 clear the activity stays idle", uint32_t(ActivityStatus(K(notify_activity))));
  Check(listener_done == 0, "the listener's own code still waits");
  ReleaseSemaphore(go);
  YieldTimes(2);
  Check(listener_done == 1, "its own wait completes after the interrupts");
}

// --- Connections ---------------------------------------------------------------------------

Object end_client, end_server;

constexpr uint32_t kDataBytes = 40;
uint8_t server_data[kDataBytes];
volatile uint32_t server_phase;
volatile int32_t server_result;
MessageBuffer server_list[4];
// What the last receive brought, kept before the server waits again.
uint8_t got_data[kDataBytes];
MessageBuffer got_list[4];

void FillRequest(MessageBuffer* list, uint8_t* data, uint32_t length, uint32_t flags) {
  list[0] = {kBufferValue, 0x11111111, 0x22222222, 0};
  list[1] = {kBufferData | flags, uint32_t(uintptr_t(data)), length, 0};
}

void PlainServerBody(uint32_t) {
  for (;;) {
    memset(server_data, 0, sizeof server_data);
    server_list[0] = {kBufferValue, 0, 0, 0};
    server_list[1] = {kBufferData | kBufferLast, uint32_t(uintptr_t(server_data)), kDataBytes, 0};
    server_result = SynchronousReceive(end_server, uint32_t(uintptr_t(server_list)));
    memcpy(got_data, server_data, sizeof got_data);
    memcpy(got_list, server_list, sizeof got_list);
    server_phase = server_phase + 1;
  }
}

void Rendezvous() {
  CreateConnection(space, 0, 0, &end_client, &end_server);
  uint8_t request[12] = "hello there";
  MessageBuffer list[2];
  FillRequest(list, request, 12, kBufferLast);
  Check(SynchronousSend(end_client, uint32_t(uintptr_t(list)), 1) == SendWouldBlock,
        "a send that would block answers 202");
  Check(end_server && K(end_server)->Waiters == nullptr,
        "and leaves nothing on the queue");

  // The sender first: it waits with 58 until the receiver comes.
  TaskRecord* server = CreateHaltedScenarioTask("server", PlainServerBody, 0, 100, 1);
  KernelObject* client_activity = CurrentInterruptActivity(CurrentTaskRecord);
  RunTask(H(server->TaskObject));
  Check(SynchronousSend(end_client, uint32_t(uintptr_t(list)), 0) == Success,
        "a send waits for the receiver and completes", uint32_t(server_result));
  YieldTimes(1);
  Check(server_phase == 1 && server_result == Success, "the receive completed",
        server_phase, uint32_t(server_result));
  Check(got_list[0].Address == 0x11111111 && got_list[0].Length == 0x22222222 &&
            !memcmp(got_data, "hello there", 12) && got_list[1].Transferred == 12,
        "values and data arrived", got_list[0].Address, got_list[1].Transferred);
  Check(ActivityPeer(client_activity) == nullptr, "the transfer cut the link");

  // The receiver first: the server waits on the end, the send finds it.
  YieldTimes(1);
  Check(ActivityStatus(CurrentInterruptActivity(server)) == WaitingForSend,
        "the receiver waits with 59", uint32_t(ActivityStatus(CurrentInterruptActivity(server))));
  memcpy(request, "second call", 12);
  Check(SynchronousSend(end_client, uint32_t(uintptr_t(list)), 1) == Success,
        "a send to a waiting receiver does not block");
  YieldTimes(1);
  Check(server_phase == 2 && !memcmp(got_data, "second call", 12), "the second message",
        server_phase);
  HaltTask(H(server->TaskObject));
}

// Request and reply: the server's asynchronous receive completes with 81 while the client
// waits; the server writes its reply behind the request and resumes the activity.
Object server_activity;
MessageBuffer reply_list[8];
uint8_t request_in[16];
uint8_t got_request[16];
volatile uint32_t reply_mode;  // 0 reply with data and an object, 82/83 a user error
volatile uint32_t replies;
volatile uint32_t request_status;
volatile uint32_t reply_status;
Object reply_semaphore;

void ReplyServerBody(uint32_t) {
  Object self = H(CurrentTaskRecord->TaskObject);
  CreateActivity(self, 5, 0, 0xabc, &server_activity);
  for (;;) {
    memset(request_in, 0, sizeof request_in);
    reply_list[0] = {kBufferData | kBufferLastInput, uint32_t(uintptr_t(request_in)), 16, 0};
    AsynchronousReceive(server_activity, end_server, uint32_t(uintptr_t(reply_list)));
    uint32_t user = 0, status = 0;
    WaitForActivity(self, &user, &status);
    memcpy(got_request, request_in, sizeof got_request);
    request_status = status;
    if (reply_mode == 0) {
      // The reply goes behind the request entries, where the activity's list now points.
      auto* at = reinterpret_cast<MessageBuffer*>(uintptr_t(ActivityList(K(server_activity))));
      static const char answer[] = "reply!";
      at[0] = {kBufferData, uint32_t(uintptr_t(answer)), 7, 0};
      at[1] = {kBufferObjectMoved, reply_semaphore, 0, 0};
      at[2] = {kBufferValue | kBufferLast, 0x600d, 0, 0};
      ResumeActivity(server_activity);
    } else {
      SetActivityUserError(server_activity, reply_mode);
    }
    // The end of the request is a completion of the activity too: collect it.
    WaitForActivity(self, &user, &status);
    reply_status = status;
    replies = replies + 1;
  }
}

void RequestAndReply() {
  TaskRecord* server = CreateHaltedScenarioTask("replier", ReplyServerBody, 0, 100, 1);
  RunTask(H(server->TaskObject));
  CreateCountingSemaphore(space, 7, &reply_semaphore);
  YieldTimes(2);
  uint8_t request[6] = "query";
  uint8_t reply[16] = {};
  MessageBuffer list[6];
  list[0] = {kBufferData | kBufferLastInput, uint32_t(uintptr_t(request)), 6, 0};
  list[1] = {kBufferData, uint32_t(uintptr_t(reply)), 16, 0};
  list[2] = {kBufferObjectMoved, 0, 0, 0};
  list[3] = {kBufferValue | kBufferLast, 0, 0, 0};
  Error answer = SynchronousSend(end_client, uint32_t(uintptr_t(list)), 0);
  Check(answer == Success && request_status == WaitingForAReply,
        "the server's receive completed with 81 while the client waited", uint32_t(answer),
        request_status);
  Check(!memcmp(got_request, "query", 6), "the server got the request");
  Check(!memcmp(reply, "reply!", 7) && list[1].Transferred == 7 && list[3].Address == 0x600d,
        "the reply carried data and a value", list[1].Transferred, list[3].Address);
  YieldTimes(1);
  Check(replies == 1 && reply_status == Success, "the server's activity completes when the reply is out",
        replies, reply_status);
  Check(list[2].Address != 0 && IsClass(K(list[2].Address), kClassSemaphore) &&
            K(list[2].Address)->ClassWords[kSemaphoreCountWord] == 7,
        "and a moved object", list[2].Address);

  static const uint32_t modes[] = {uint32_t(TransferFailed), uint32_t(OtherEndOfTransferAborted)};
  for (uint32_t mode : modes) {
    reply_mode = mode;
    list[0].Transferred = list[1].Transferred = 0;
    answer = SynchronousSend(end_client, uint32_t(uintptr_t(list)), 0);
    Check(uint32_t(answer) == mode, "SetActivityUserError ends the client's send with its value",
          uint32_t(answer), mode);
  }
  reply_mode = 0;
  HaltTask(H(server->TaskObject));
  YieldTimes(1);
}

void Cancelling() {
  CreateConnection(space, 0, 0, &end_client, &end_server);
  Object a = 0;
  Object self = H(CurrentTaskRecord->TaskObject);
  CreateActivity(self, 5, 0, 0x77, &a);
  uint32_t previous = 0;
  Check(AsynchronousReceive(a, end_server, 0) == Success && ActivityStatus(K(a)) == WaitingForSend,
        "an asynchronous receive waits with 59");
  Check(CancelActivity(a, &previous) == Success && previous == WaitingForSend &&
            ActivityStatus(K(a)) == IdleActivity && K(end_server)->Waiters == nullptr,
        "cancelling it answers the previous status and leaves it idle", previous);
  Object sem;
  CreateCountingSemaphore(space, 0, &sem);
  AsynchronousReceive(a, sem, 0);
  Check(int32_t(K(sem)->ClassWords[kSemaphoreCountWord]) == -1, "a waiter counts -1");
  CancelActivity(a, &previous);
  Check(K(sem)->ClassWords[kSemaphoreCountWord] == 0,
        "cancelling a semaphore wait gives the count back");
  // A send linked to a receiver that is cancelled ends with 83.  The two activities belong to
  // a halted task, so the transfer does not run before the cancel.
  TaskRecord* holder = CreateHaltedScenarioTask("holder", SpinnerBody, 0, 100, 1);
  Object c = 0, d = 0;
  CreateActivity(H(holder->TaskObject), 5, 0, 0x77, &c);
  CreateActivity(H(holder->TaskObject), 5, 0, 0x78, &d);
  AsynchronousReceive(c, end_server, 0);
  MessageBuffer one = {kBufferValue | kBufferLast, 1, 2, 0};
  AsynchronousSend(d, end_client, uint32_t(uintptr_t(&one)));
  Check(ActivityStatus(K(c)) == TransferringMessage && ActivityStatus(K(d)) == TransferringMessage &&
            ActivityPeer(K(c)) == K(d),
        "a send meets the waiting receive: both 49 and linked");
  CancelActivity(c, &previous);
  Check(previous == TransferringMessage && ActivityStatus(K(c)) == IdleActivity,
        "the cancelled receive is idle", previous, uint32_t(ActivityStatus(K(c))));
  Check(GetActivityStatus(d) == OtherEndOfTransferAborted && ActivityPeer(K(d)) == nullptr,
        "its peer ends with 83", uint32_t(GetActivityStatus(d)));
  // A suspended transfer answers 75 and stays linked; resuming lets it go on.
  AsynchronousReceive(c, end_server, 0);
  AsynchronousSend(d, end_client, uint32_t(uintptr_t(&one)));
  Check(SuspendActivity(c) == Success && GetActivityStatus(c) == UserSuspended &&
            GetActivityStatus(d) == UserSuspended && ActivityPeer(K(c)) == K(d),
        "a suspended transfer answers 75 on both ends and stays linked",
        uint32_t(GetActivityStatus(c)), uint32_t(GetActivityStatus(d)));
  Check(ResumeActivity(c) == Success && ActivityStatus(K(c)) == TransferringMessage &&
            GetActivityStatus(d) == TransferringMessage,
        "resuming it makes both ends transfer again", uint32_t(GetActivityStatus(c)));
}

// A receive with a time-out: a second activity waits on a StandardTick alarm, and whichever
// completes first is collected; the other is cancelled.
void TimeOut() {
  Object a_end, b_end;
  CreateConnection(space, 0, 0, &a_end, &b_end);
  InitializeStandardTick();
  Object clock = 0;
  CreatePrimaryClock(StandardTickDriver(), KernelSpace, &clock);
  Time zero = {0, 0};
  SetClockTime(clock, &zero);
  Object self = H(CurrentTaskRecord->TaskObject);
  Object receive = 0, timer = 0;
  CreateActivity(self, 5, 0, 'R', &receive);
  CreateActivity(self, 5, 0, 'T', &timer);
  Check(AsynchronousReceive(receive, b_end, 0) == Success, "a receive waits");
  Time three_ticks = {0, 3 * 0x04444444u + 1};
  Check(SetClockAlarm(clock, 0, nullptr, &three_ticks) == Success &&
            AsynchronousReceive(timer, clock, 0) == Success &&
            ActivityStatus(K(timer)) == WaitingForSend,
        "its time-out waits on a clock alarm three ticks away");
  uint32_t ticks = TicksProcessed;
  uint32_t user = 0, status = 0;
  Check(WaitForActivity(self, &user, &status) == Success && user == 'T' && status == Success,
        "the time-out completes first", user, status);
  Check(TicksProcessed - ticks >= 3, "not before its three ticks", TicksProcessed - ticks);
  uint32_t previous = 0;
  Check(CancelActivity(receive, &previous) == Success && previous == WaitingForSend &&
            ActivityStatus(K(receive)) == IdleActivity && K(b_end)->Waiters == nullptr,
        "the timed-out receive is cancelled: it was waiting (59), now idle (76)", previous);
}

// Receivers queue by urgency and activity priority, or by arrival on an end that asks for it.
void QueueOrder() {
  Object self = H(CurrentTaskRecord->TaskObject);
  static const uint32_t options[] = {0, 2};
  for (uint32_t option : options) {
    Object send_end, receive_end;
    CreateConnection(space, 0, option, &send_end, &receive_end);
    Object early = 0, late = 0, sender = 0;
    CreateActivity(self, 3, 0, 'E', &early);
    CreateActivity(self, 7, 0, 'L', &late);
    CreateActivity(self, 5, 0, 'S', &sender);
    MessageBuffer early_list = {kBufferValue | kBufferLast, 0, 0, 0};
    MessageBuffer late_list = early_list;
    AsynchronousReceive(early, receive_end, uint32_t(uintptr_t(&early_list)));
    AsynchronousReceive(late, receive_end, uint32_t(uintptr_t(&late_list)));
    MessageBuffer one = {kBufferValue | kBufferLast, 1, 2, 0};
    AsynchronousSend(sender, send_end, uint32_t(uintptr_t(&one)));
    YieldToOtherTasks();  // the transfer runs at the driver's turn
    KernelObject* met = ActivityStatus(K(early)) == Success ? K(early) : K(late);
    Check(ActivityStatus(K(sender)) == Success && met == (option ? K(early) : K(late)),
          option ? "with arrival order the earlier receiver is met"
                 : "the receiver of higher priority is met",
          met->ClassWords[kActivityUserWord]);
    CancelActivity(early, nullptr);
    CancelActivity(late, nullptr);
    uint32_t user, status;
    while (CheckForActivity(self, &user, &status) == Success) {
    }
  }
}

// Closing an end releases what waits on the other end; an end left alone can be re-paired.
volatile uint32_t queued_sends_done;
Object close_end, keep_end;

void QueuedSenderBody(uint32_t) {
  MessageBuffer one = {kBufferValue | kBufferLast, 1, 2, 0};
  Error e = SynchronousSend(close_end, uint32_t(uintptr_t(&one)), 0);
  if (e == ObjectClosed) queued_sends_done = queued_sends_done + 1;
  for (;;) YieldToOtherTasks();
}

void ClosingEnds() {
  CreateConnection(space, 0, 0, &close_end, &keep_end);
  TaskRecord* senders[3];
  for (TaskRecord*& t : senders) {
    t = CreateHaltedScenarioTask("sender", QueuedSenderBody, 0, 100, 1);
    RunTask(H(t->TaskObject));
  }
  YieldTimes(3);
  Check((K(keep_end)->StateFlags & kObjectSendersQueued) && senders[2]->Status == kTaskPending,
        "three senders wait on the other end");
  Object none = 0;
  // Closing the senders' own end releases them from its peer; the close is preempted after
  // the first one and repeated by the form.
  RescheduleTestCountdown = 1;
  BeginCloseObject(space, IndexOf(K(close_end)), 0);
  Check(EndCloseObject(space, IndexOf(K(close_end)), 0, &none) == Success,
        "the close (preempted and repeated) completes");
  YieldTimes(3);
  Check(queued_sends_done == 3, "every queued sender ends with 13 ObjectClosed",
        queued_sends_done);
  for (TaskRecord* t : senders) HaltTask(H(t->TaskObject));

  Object a, b;
  CreateConnection(space, 0, 0, &a, &b);
  Object again = 0;
  Check(CreatePeerConnection(space, &again, space, IndexOf(K(b))) == InvalidObject,
        "an end that still has its partner cannot be re-paired (52)");
  BeginCloseObject(space, IndexOf(K(a)), 0);
  EndCloseObject(space, IndexOf(K(a)), 0, &none);
  Check((K(b)->StateFlags & kObjectUseless) && K(b)->ClassWords[kConnectionPeerWord] == 0,
        "closing its partner leaves the end useless and alone");
  Check(CreatePeerConnection(space, &again, space, IndexOf(K(b))) == Success &&
            !(K(b)->StateFlags & kObjectUseless) &&
            K(b)->ClassWords[kConnectionPeerWord] == uint32_t(again),
        "CreatePeerConnection gives it a new partner");
  Check(CreateConnection(space, 1, 1, &a, &b) == NotSupported, "two timed ends answer 92");
}

// A timed end: only send-only activities send on it, a send never queues, and a message that
// finds no receiver is dropped.
void TimedEnd() {
  Object self = H(CurrentTaskRecord->TaskObject);
  Object timed, other, sender = 0, receiver = 0, plain = 0;
  Check(CreateConnection(space, 1, 0, &timed, &other) == Success, "a Connection with a timed end");
  CreateSendActivity(self, &sender);
  CreateActivity(self, 5, 0, 'R', &receiver);
  CreateActivity(self, 5, 0, 'P', &plain);
  MessageBuffer one = {kBufferValue | kBufferLast, 0x71, 0x72, 0};
  Check(AsynchronousSend(plain, timed, uint32_t(uintptr_t(&one))) == NotSupported,
        "an ordinary activity may not send on a timed end (92)");
  Check(AsynchronousReceive(receiver, timed, 0) == NotSupported, "nor may anything receive on it");
  Check(AsynchronousSend(sender, timed, uint32_t(uintptr_t(&one))) == Success &&
            K(other)->Waiters == nullptr && ActivityPeer(K(sender)) == nullptr,
        "a timed send without a receiver is dropped: nothing queues");
  MessageBuffer got = {kBufferValue | kBufferLast, 0, 0, 0};
  AsynchronousReceive(receiver, other, uint32_t(uintptr_t(&got)));
  Check(AsynchronousSend(sender, timed, uint32_t(uintptr_t(&one))) == Success, "a timed send");
  uint32_t user = 0, status = 0;
  Check(WaitForActivity(self, &user, &status) == Success && user == 'R' && status == Success &&
            got.Address == 0x71 && got.Length == 0x72,
        "meets a waiting receiver and delivers", user, got.Length);
}

// A closing task hands its semaphore to the best waiter.
Object held;
volatile uint32_t heir_got;

void HolderBody(uint32_t) {
  TryObtainSemaphore(held);
  for (;;) YieldToOtherTasks();
}

void HeirBody(uint32_t) {
  if (SynchronousReceive(held, 0) == Success) heir_got = 1;
  for (;;) YieldToOtherTasks();
}

void CloseHolder() {
  CreateBinarySemaphore(space, &held);
  TaskRecord* holder = CreateHaltedScenarioTask("holder", HolderBody, 0, 100, 1);
  TaskRecord* heir = CreateHaltedScenarioTask("heir", HeirBody, 0, 100, 1);
  RunTask(H(holder->TaskObject));
  YieldTimes(2);
  RunTask(H(heir->TaskObject));
  YieldTimes(2);
  Check(ClassPointer<TaskRecord>(K(held), kSemaphoreOwnerWord) == holder &&
            heir->Status == kTaskPending,
        "the heir waits for the holder's semaphore");
  HaltTask(H(holder->TaskObject));
  Object none = 0;
  BeginCloseObject(space, IndexOf(holder->TaskObject), 0);
  Check(EndCloseObject(space, IndexOf(holder->TaskObject), 0, &none) == Success,
        "the holder is closed");
  YieldTimes(2);
  Check(heir_got == 1 && ClassPointer<TaskRecord>(K(held), kSemaphoreOwnerWord) == heir,
        "its waiter owns the semaphore and its wait ended with Success", heir_got);
}

// Message lists matched entry by entry: truncation, overrun, receive-any, continuation, a Link
// for an object by handle, a receiver's list too short.
struct ListCase {
  const char* what;
  MessageBuffer send[3];
  MessageBuffer receive[3];
  uint32_t sender_status, receiver_status;
};

uint8_t send_bytes[40] = "0123456789abcdefghijklmnopqrstuvwxyzABC";
uint8_t receive_bytes[40];
MessageBuffer continued[2];

void ListMatching() {
  Object self = H(CurrentTaskRecord->TaskObject);
  Object sem;
  CreateCountingSemaphore(space, 3, &sem);
  const uint32_t sb = uint32_t(uintptr_t(send_bytes)), rb = uint32_t(uintptr_t(receive_bytes));
  const uint32_t cont = uint32_t(uintptr_t(continued));
  const ListCase cases[] = {
      {"a longer data entry truncated where the receiver allows it (0x10)",
       {{kBufferData | kBufferLast, sb, 20, 0}},
       {{kBufferData | kBufferMayTruncate | kBufferLast, rb, 10, 0}},
       Success, Success},
      {"without 0x10 the receiver gets 57 BufferOverRun",
       {{kBufferData | kBufferLast, sb, 20, 0}},
       {{kBufferData | kBufferLast, rb, 10, 0}},
       TransferringMessage, BufferOverRun},
      {"a receive-any entry takes data and passes the rest of its buffer on",
       {{kBufferData, sb, 10, 0}, {kBufferData | kBufferLast, sb + 10, 5, 0}},
       {{kBufferReceiveAny, rb, 40, 0}, {kBufferReceiveAny | kBufferLast, 0, 0, 0}},
       Success, Success},
      {"a continuation entry goes on in another list",
       {{kBufferValue, 7, 8, 0}, {kBufferValue | kBufferLast, 9, 10, 0}},
       {{kBufferValue, 0, 0, 0}, {kBufferContinuation, cont, 0, 0}},
       Success, Success},
      {"an object by handle arrives as a Link",
       {{kBufferObjectByHandle | kBufferLast, sem, 0, 0}},
       {{kBufferObjectMoved | kBufferLast, 0, 0, 0}},
       Success, Success},
      {"a receiver's list that ends first gets 56 NotEnoughBuffers",
       {{kBufferValue, 1, 2, 0}, {kBufferValue | kBufferLast, 3, 4, 0}},
       {{kBufferValue | kBufferLast, 0, 0, 0}},
       TransferringMessage, NotEnoughBuffers},
      {"a sender's receive-any entry gets 192",
       {{kBufferReceiveAny | kBufferLast, sb, 4, 0}},
       {{kBufferData | kBufferLast, rb, 4, 0}},
       CannotSendMetaDataBuffer, TransferringMessage},
  };
  int index = 0;
  for (const ListCase& c : cases) {
    Object a_end, b_end, sender = 0, receiver = 0;
    CreateConnection(space, 0, 0, &a_end, &b_end);
    CreateActivity(self, 5, 0, 'S', &sender);
    CreateActivity(self, 5, 0, 'R', &receiver);
    MessageBuffer send[3], receive[3];
    memcpy(send, c.send, sizeof send);
    memcpy(receive, c.receive, sizeof receive);
    memset(receive_bytes, 0, sizeof receive_bytes);
    continued[0] = {kBufferValue | kBufferLast, 0, 0, 0};
    AsynchronousReceive(receiver, b_end, uint32_t(uintptr_t(receive)));
    AsynchronousSend(sender, a_end, uint32_t(uintptr_t(send)));
    YieldToOtherTasks();  // the transfer runs at the driver's turn
    Error s_status = GetActivityStatus(sender), r_status = GetActivityStatus(receiver);
    bool ok = s_status == Error(c.sender_status) && r_status == Error(c.receiver_status);
    switch (index) {
      case 0:
        ok = ok && !memcmp(receive_bytes, send_bytes, 10) && receive_bytes[10] == 0 &&
             receive[0].Transferred == 20;
        break;
      case 2:
        ok = ok && !memcmp(receive_bytes, send_bytes, 15) && receive[0].Length == 10 &&
             receive[1].Flags == (kBufferData | kBufferLast) && receive[1].Address == rb + 10 &&
             receive[1].Length == 5;
        break;
      case 3:
        ok = ok && receive[0].Address == 7 && continued[0].Address == 9 && continued[0].Length == 10;
        break;
      case 4:
        ok = ok && receive[0].Address != 0 && IsClass(K(receive[0].Address), kClassLink) &&
             LinkTarget(K(receive[0].Address)) == K(sem);
        break;
      default:
        break;
    }
    Check(ok, c.what, uint32_t(s_status), uint32_t(r_status));
    CancelActivity(sender, nullptr);
    CancelActivity(receiver, nullptr);
    uint32_t user, status;
    while (CheckForActivity(self, &user, &status) == Success) {
    }
    index++;
  }
}

void DriverBody(uint32_t) {
  space = H(KernelSpace->Object);
  TaskLife();
  HaltAndResume();
  TaskException();
  NotifyActivity();
  Rendezvous();
  RequestAndReply();
  Cancelling();
  ListMatching();
  TimeOut();
  QueueOrder();
  ClosingEnds();
  TimedEnd();
  CloseHolder();
  FinishScenario();
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("driver", DriverBody, 0, 100, 1, 0); }
