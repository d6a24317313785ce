// A virtual AddressSpace built by hand (its record, object table, page table, free pages and
// executor), a task created in it with CreateTask and run by the kernel: its console write
// reaches the kernel console, its kernel call on its own AddressSpace answers through the
// CallBlock in its memory, its pages come into the TLB from the page table, and its read of an
// unmapped address stops it "stopped by exc" with the code and the address.
#include <stdint.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/exception.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel/memory/user_memory.h"
#include "kernel/memory/vm.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_user";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000, kDataVa = 0x100000,
                   kUnmappedVa = 0x400000;

char console[128];
uint32_t console_length;

// A virtual space with the program's page and a stack page mapped, an executor, free pages
// for its tables and a task's record, and a task at priority 100 whose eax says what to do.
struct Space {
  AddressSpaceRecord* record;
  Object handle;
  uint8_t* stack;
  TaskRecord* task;
};

Space MakeSpace(uint32_t mode) {
  Space s{};
  s.record = NewHandBuiltSpace(20, 3, &s.handle);
  uint8_t* code = NewKernelPage();
  s.stack = NewKernelPage();
  memcpy(code, UserProgramImage, uint32_t(UserProgramImageEnd - UserProgramImage));
  MapPages(s.record, kCodeVa, uint32_t(uintptr_t(code)), kPageSize,
           kRegionRead | kRegionWrite | kRegionExecute);
  MapPages(s.record, kStackVa, uint32_t(uintptr_t(s.stack)), kPageSize, kRegionRead | kRegionWrite);
  Object task = 0, primary = 0;
  CreateTask(s.handle, kCodeVa, 8, 0, &task, &primary);
  s.task = PrepareSpaceTask(task, kStackVa + kPageSize - 16, 100);
  s.task->Context.Frame.R3 = mode;
  return s;
}

void RunUntilStopped(TaskRecord* t) {
  RunTask(Object(uintptr_t(t->TaskObject)));
  for (int i = 0; i < 20 && t->Status != kTaskStoppedByException; i++) YieldToOtherTasks();
}

// Two spaces share a physical page: what one writes the other reads; a read-only view of the
// page faults on a write.
void SharedPage() {
  constexpr uint32_t kSharedVa = 0x30000, kReadOnlyVa = 0x34000;
  uint8_t* shared = NewKernelPage();
  Space writer = MakeSpace(1), reader = MakeSpace(2);
  Check(writer.record->Executor > 0 && reader.record->Executor > 0 &&
            writer.record->Executor != reader.record->Executor,
        "each space has its own executor");
  MapPages(writer.record, kSharedVa, uint32_t(uintptr_t(shared)), kPageSize,
           kRegionRead | kRegionWrite);
  MapPages(reader.record, kSharedVa, uint32_t(uintptr_t(shared)), kPageSize,
           kRegionRead | kRegionWrite);
  MapPages(reader.record, kReadOnlyVa, uint32_t(uintptr_t(shared)), kPageSize, kRegionRead);
  RunUntilStopped(writer.task);
  Check(*reinterpret_cast<uint32_t*>(shared) == 0x5eed0001 &&
            writer.task->ExceptionAddress == kUnmappedVa,
        "the writer's word is in the shared page", *reinterpret_cast<uint32_t*>(shared));
  RunUntilStopped(reader.task);
  auto* results = reinterpret_cast<uint32_t*>(reader.stack);
  Check(results[6] == 0x5eed0001, "the reader, in the other space, sees it", results[6]);
  Check(reader.task->Status == kTaskStoppedByException && reader.task->ExceptionCode == 0xdead0200 &&
            reader.task->ExceptionAddress == kReadOnlyVa && results[7] == 0,
        "its write to the read-only view faults as a store, and the store did not happen",
        reader.task->ExceptionCode, reader.task->ExceptionAddress);
  Check(writer.record->TranslationId >= 0 && reader.record->TranslationId >= 0 &&
            writer.record->TranslationId != reader.record->TranslationId,
        "the two spaces run under translation IDs of their own");
}

// A fault handler: an activity of this task receiving on the space's AddressSpace object gets
// each fault as a four-entry message.  The first fault is settled by mapping the page and
// resuming the faulting activity; the second is turned down, and the task takes it.
struct FaultMessage {
  MessageBuffer entries[4];
};

void ArmHandler(Object activity, Object space, FaultMessage* message) {
  memset(message, 0, sizeof *message);
  message->entries[3].Flags = kBufferLast | kBufferObjectByHandle;
  Check(AsynchronousReceive(activity, space, uint32_t(uintptr_t(message->entries))) == Success,
        "the handler receives on the AddressSpace object");
}

bool Collected(Object me) {
  uint32_t user_word = 0, status = 0;
  return CheckForActivity(me, &user_word, &status) == Success && status == Success;
}

void FaultHandlerRun() {
  constexpr uint32_t kSecondUnmappedVa = kUnmappedVa + kPageSize;
  Space s = MakeSpace(3);
  Object me = Object(uintptr_t(CurrentTaskRecord->TaskObject));
  Object handler = 0;
  Check(CreateActivity(me, 10, 0, 0x4a4a, &handler) == Success, "CreateActivity for the handler");
  FaultMessage message;
  ArmHandler(handler, Object(uintptr_t(s.record->Object)), &message);
  KernelObject* faulting = CurrentInterruptActivity(s.task);
  RunTask(Object(uintptr_t(s.task->TaskObject)));
  for (int i = 0; i < 20 && !message.entries[0].Transferred; i++) YieldToOtherTasks();

  const MessageBuffer* e = message.entries;
  Check(e[0].Transferred == 1 && e[1].Transferred == 1 && e[2].Transferred == 1 &&
            e[3].Transferred == 1 && e[0].Address == 0,
        "the handler got the four-entry message", e[0].Transferred, e[0].Address);
  Check(e[1].Address == kUnmappedVa && e[2].Address == kAccessRead,
        "with the faulting address and the access", e[1].Address, e[2].Address);
  auto* link = reinterpret_cast<KernelObject*>(uintptr_t(e[3].Address));
  Check(link && IsClass(link, kClassLink) && LinkTarget(link) == faulting,
        "and a Link to the faulting activity");
  Check(s.task->Status == kTaskPending && s.record->FaultCount == 0,
        "the task waits for the handler, its fault not counted", s.task->Status,
        s.record->FaultCount);
  Check(Collected(me), "the handler's receive completed with Success");

  // Settle it: map the page (its table needs a page of the space), resume the faulting
  // activity; the read runs again.
  ReturnPageToAddressSpace(s.record, NewKernelPage());
  uint8_t* page = NewKernelPage();
  *reinterpret_cast<uint32_t*>(page) = 0xfa017ed;
  Check(MapPages(s.record, kUnmappedVa, uint32_t(uintptr_t(page)), kPageSize, kRegionRead) ==
            Success,
        "the handler maps the page");
  ArmHandler(handler, Object(uintptr_t(s.record->Object)), &message);
  Check(ResumeActivity(Object(uintptr_t(link))) == Success, "ResumeActivity through the Link");
  for (int i = 0; i < 20 && !message.entries[0].Transferred; i++) YieldToOtherTasks();
  auto* results = reinterpret_cast<uint32_t*>(s.stack);
  Check(results[8] == 0xfa017ed && results[9] == 0x600d0003,
        "the task ran on and read the page the handler mapped", results[8], results[9]);
  Check(e[1].Address == kSecondUnmappedVa && Collected(me),
        "its next fault reached the handler", e[1].Address);

  // Turn the second one down: the task takes the fault itself.
  auto* second = reinterpret_cast<KernelObject*>(uintptr_t(e[3].Address));
  Check(RejectAddressFault(LinkTarget(second), e[1].Address, e[2].Address) == Success,
        "RejectAddressFault");
  Check(s.task->Status == kTaskStoppedByException && s.task->ExceptionCode == 0xdead0102 &&
            s.task->ExceptionAddress == kSecondUnmappedVa && results[10] == 0,
        "the rejected fault stops the task with the fault's code and address",
        s.task->ExceptionCode, s.task->ExceptionAddress);
}

// A user task blocks in the waiting form of 0x38 until an activity of its own completes; the
// user word and the status reach the addresses its CallBlock gave.
void BlockingWaitRun() {
  Space s = MakeSpace(4);
  Object own_task = 0;
  Check(CreateLinkObject(s.task->TaskObject, s.record, &own_task) != nullptr,
        "the task holds a Link to its own Task object");
  s.task->Context.Frame.R4 = uint32_t(own_task);
  RunTask(Object(uintptr_t(s.task->TaskObject)));
  for (int i = 0; i < 5; i++) YieldToOtherTasks();
  Check(s.task->Status == kTaskPending, "its wait blocks it", s.task->Status);
  Object done = 0;
  Check(CreateActivity(Object(uintptr_t(s.task->TaskObject)), 10, 0, 0x77, &done) == Success,
        "an activity of the task");
  CompleteActivity(reinterpret_cast<KernelObject*>(uintptr_t(done)), Success);
  for (int i = 0; i < 20 && s.task->Status != kTaskStoppedByException; i++) YieldToOtherTasks();
  auto* results = reinterpret_cast<uint32_t*>(s.stack);
  // The wait ends outside the call: the trap answers with the store of the results, and the
  // block's Error entry is left as it was.
  Check(results[11] == Success && results[14] == 0x5a5a,
        "the trap answered Success", results[11], results[14]);
  Check(results[12] == 0x77 && results[13] == Success,
        "with the completed activity's user word and status at the given addresses",
        results[12], results[13]);
}

void Driver(uint32_t) {
  // The space: its record, its AddressSpace object in KernelSpace's table, a Link to it as
  // its own object 1, five free pages (two will hold its page table, one the task's record)
  // and its executor.
  Object space_handle = 0;
  AddressSpaceRecord* user = NewHandBuiltSpace(20, 5, &space_handle);
  KernelObject* space_object = user->Object;

  // Its pages, mapped into its page table: the program's page (read, write, execute) and a
  // stack page.
  uint8_t* code = NewKernelPage();
  uint8_t* stack = NewKernelPage();
  uint32_t size = uint32_t(UserProgramImageEnd - UserProgramImage);
  Check(size <= kPageSize, "the program fits its page", size);
  memcpy(code, UserProgramImage, size);
  Check(MapPages(user, kCodeVa, uint32_t(uintptr_t(code)), kPageSize,
                 kRegionRead | kRegionWrite | kRegionExecute) == Success &&
            MapPages(user, kStackVa, uint32_t(uintptr_t(stack)), kPageSize,
                     kRegionRead | kRegionWrite) == Success,
        "MapPages builds the page table from the space's own pages", user->FreePageCount);
  Check(MapPages(user, kStackVa, uint32_t(uintptr_t(stack)), kPageSize,
                 kRegionRead | kRegionWrite) == PageIsMapped &&
            (*PageTableSlot(user->PageTableRoot, kStackVa, 1) & 0xffe) == 4,
        "mapping the same page again answers PageIsMapped and leaves the count at two");
  Check(MapPages(user, kStackVa, uint32_t(uintptr_t(stack)), kPageSize, kRegionRead) == Success &&
            (*PageTableSlot(user->PageTableRoot, kStackVa, 1) & 0xffe) == 4 &&
            MapPages(user, kStackVa, uint32_t(uintptr_t(stack)), kPageSize,
                     kRegionRead | kRegionWrite) == Success,
        "replacing an entry keeps the count");
  // Sixty pages at 0x100000, all onto one physical page, read only.
  uint8_t* data = NewKernelPage();
  bool all = true;
  for (uint32_t i = 0; i < 60; i++)
    all = all && MapPages(user, kDataVa + i * kPageSize, uint32_t(uintptr_t(data)), kPageSize,
                          kRegionRead) == Success;
  Check(all, "sixty data pages are mapped");
  Check(user->Executor > 0, "the space has an executor", uint32_t(user->Executor));

  // The task, created halted in the space, given a stack, a weight and run.
  Object task = 0, primary = 0;
  Check(CreateTask(space_handle, kCodeVa, 8, 0, &task, &primary) == Success, "CreateTask in the space");
  TaskRecord* t = PrepareSpaceTask(task, kStackVa + kPageSize - 16, 100);
  Check(t->Space == user && (t->Context.Frame.Msr & BOARD_MSR_PR) && user->FreePageCount == 2,
        "its record came from the space's free pages and it runs in problem state",
        user->FreePageCount, t->Context.Frame.Msr);
  uint32_t static_before[16][3];
  for (uint32_t slot = 0; slot < 16; slot++)
    for (uint32_t w = 0; w < 3; w++) static_before[slot][w] = BoardOperations->ReadTLB(slot, w);
  uint32_t position_before = BoardOperations->ReadSPR(kSprgRefillSlot);
  Check(RunTask(task) == Success, "RunTask");
  for (int i = 0; i < 20 && t->Status != kTaskStoppedByException; i++) YieldToOtherTasks();

  auto* results = reinterpret_cast<uint32_t*>(stack);
  static const char kHello[] = "hello from user space\n";
  Check(console_length == sizeof kHello - 1 && !memcmp(console, kHello, console_length),
        "its console write reached the kernel console", console_length);
  Check(results[0] == sizeof kHello - 1, "and answered the bytes taken", results[0]);
  Check(results[1] == Success && results[3] == Success && results[2] == 2,
        "its kernel call on object 1 answered through its CallBlock: 2 free pages",
        results[2], results[3]);
  Check(results[4] == 0x600d, "the program ran on after the call", results[4]);
  Check(t->Status == kTaskStoppedByException && t->ExceptionCode == 0xdead0100 &&
            t->ExceptionAddress == kUnmappedVa &&
            !strcmp(TaskStatusName(t->Status), "stopped by exc  "),
        "the unmapped read stopped it \"stopped by exc\" with the code and the address",
        t->ExceptionCode, t->ExceptionAddress);
  // The refills: 62 pages (code, stack, sixty data pages) into the rotating slots, from the
  // position after slot 60 on, past 63 back to 16, never into slots 0-15.
  Check(results[5] == 60, "the program read its sixty pages", results[5]);
  uint32_t position = BoardOperations->ReadSPR(kSprgRefillSlot);
  Check(position_before == 60 && position >= 16 + 62 - 52 && position < 60,
        "the rotation started after slot 60 and went round past 63 to 16 and on", position);
  bool untouched = true;
  for (uint32_t slot = 0; slot < 16; slot++)
    for (uint32_t w = 0; w < 3; w++)
      untouched = untouched && static_before[slot][w] == BoardOperations->ReadTLB(slot, w);
  Check(untouched, "slots 0-15 are untouched");
  uint32_t mine = 0;
  for (uint32_t slot = 16; slot < BOARD_TLB_SLOTS; slot++) {
    uint32_t w0, w1, w2, mmucr;
    ReadTLBEntry(slot, &w0, &w1, &w2, &mmucr);
    if ((w0 & BOARD_TLB0_V) && (w0 & BOARD_TLB0_TS) &&
        (mmucr & BOARD_MMUCR_STID_MASK) == uint32_t(user->TranslationId) + 1)
      mine++;
  }
  Check(mine == 48, "every rotating slot holds a page of the space, under its translation ID", mine);
  uint32_t faults = 0;
  Check(GetAddressFaultCount(space_object, &faults) == Success && faults == 1,
        "without a handler the fault was counted", faults);
  SharedPage();
  FaultHandlerRun();
  BlockingWaitRun();
  FinishScenario();
}

}  // namespace

// The kernel console of this image: what the builtin writes send, kept for the checks.
void ConsolePutChar(char c) {
  if (console_length < sizeof console) console[console_length++] = c;
}

void ScenarioMain() { CreateScenarioTask("Driver", Driver, 0, 100, 1, 1); }
