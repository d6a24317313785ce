// The call suite on the board, run by a kernel task that stands in for the trapping task of the
// user space for each call; then the kernel-space call forms with their checks and repeats.
#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/calls/call_interface.h"
#include "kernel/scheduling/callback.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"
#include "kernel/activities/activity.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/machine/kernel_calls/call_suite.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_calls";

namespace {

// The board's low range, which nothing backs, is in this scenario's memory map beside RAM, so
// that an access there reaches the bus and faults; nothing is mapped at kOutsideMap.
constexpr uint32_t kUnbacked = 0x8000, kOutsideMap = 0xc0000000;
MemoryMapEntry memory_map[2];

TaskRecord* suite_task;

// A trap of the user space's task runs with the kernel's preemption held off until its return,
// where a due reschedule is honoured.  The stand-in caller has no context of its own to return
// into, so external interrupts stay off while it is the current task: an interrupt's return
// path enters the current task's context, which here is still the suite task's.
uint32_t interrupt_state;

void EnterCaller(TaskRecord* caller) {
  interrupt_state = GetInterruptState();
  DisableInterrupts();
  PreemptionAllowed = 0;
  CurrentTaskRecord = caller;
}

void LeaveCaller() {
  CurrentTaskRecord = suite_task;
  SetInterruptState(interrupt_state);
  PreemptionPoint(0);
}

void Report(bool ok, const char* what, uint32_t a, uint32_t b) { Check(ok, what, a, b); }

// Re-arms the one preemption source in each pass of the main loop, twice, noting how far the
// preempted table growth got each time.
KernelCallback rearm;
uint32_t rearms_left;
uint32_t sizes_seen[4];
uint32_t passes;

void Rearm(uint32_t) {
  if (passes < 4) sizes_seen[passes] = KernelSpace->TableSize;
  passes++;
  if (rearms_left) {
    rearms_left--;
    RescheduleTestCountdown = 1;
    PostKernelCallbackQuietly(&rearm, 0);
  }
}

void KernelForms() {
  Object space = Object(uintptr_t(KernelSpace->Object));
  uint32_t size = 0;
  Check(GetObjectTableSize(space, &size) == Success && size == KernelSpace->TableSize,
        "a form on KernelSpace's AddressSpace object");
  Object link = 0;
  Check(CreateLink(space, space, &link) == Success && link != 0, "CreateLink's form");
  size = 0;
  Check(GetObjectTableSize(link, &size) == Success && size == KernelSpace->TableSize,
        "a form follows a Link to its class");
  Check(GetObjectTableSize(Object(uintptr_t(suite_task->TaskObject)), &size) == IncorrectObjectType,
        "a form on another class answers 12");
  Check(GetObjectTableSize(Object(0), &size) == NULLObjectSpecified, "a form on object 0 answers 16");
  Check(CompareObjects(space, link, space) == Success, "CompareObjects through the Link");
  Check(ObjectFromIndex(KernelSpace->TableSize + 1) == nullptr,
        "ObjectFromIndex beyond the table gives 0");
  Check(ObjectFromIndex(1) == KernelSpace->Object && IndexOfObject(KernelSpace->Object) == 1,
        "ObjectFromIndex and IndexOfObject");

  // An operation that answers Preempted three times runs four times; the caller sees the
  // fourth answer only.  Each attempt adds one entry before its reschedule test.  External
  // interrupts stay off meanwhile, so that a tick's reschedule cannot cut an attempt short.
  uint32_t before = KernelSpace->TableSize;
  InitializeKernelCallback(&rearm, Rearm, "rearm");
  rearms_left = 2;
  passes = 0;
  DisableInterrupts();
  PostKernelCallbackQuietly(&rearm, 0);
  RescheduleTestCountdown = 1;
  Error e = SetObjectTableSize(space, before + 4);
  EnableInterrupts();
  Check(e == Success && KernelSpace->TableSize == before + 4, "the form's answer is the last one",
        uint32_t(e), KernelSpace->TableSize - before);
  Check(passes == 3 && sizes_seen[0] == before + 1 && sizes_seen[1] == before + 2 &&
            sizes_seen[2] == before + 3,
        "three preempted attempts, each one entry further, then a fourth", passes);

  // The form's own checks, on ReleaseSemaphore: a Link to a Semaphore is followed, another
  // class is refused, and a closed target or a freed slot answers its state.
  Object semaphore = 0, to_semaphore = 0;
  uint32_t value = 0;
  Check(CreateCountingSemaphore(space, 0, &semaphore) == Success &&
            CreateLink(space, semaphore, &to_semaphore) == Success,
        "a Semaphore and a Link to it");
  Check(ReleaseSemaphore(to_semaphore) == Success &&
            GetSemaphoreValue(semaphore, &value) == Success && value == 1,
        "ReleaseSemaphore through the Link releases the Semaphore", value);
  Check(ReleaseSemaphore(Object(uintptr_t(suite_task->TaskObject))) == IncorrectObjectType,
        "ReleaseSemaphore on a Task answers 12");
  uint32_t semaphore_index = IndexOfObject(reinterpret_cast<KernelObject*>(uintptr_t(semaphore)));
  Check(BeginCloseObject(space, semaphore_index, 0) == Success &&
            EndCloseObject(space, semaphore_index, 0, nullptr) == Success,
        "the Semaphore closes");
  Check(ReleaseSemaphore(to_semaphore) == ObjectIsUseless,
        "through the Link to the closed Semaphore it answers 9");
  Check(ReleaseSemaphore(semaphore) == ObjectIsNotInUse, "on the freed slot it answers 5");

  // The debugger's forms on a halted task: registers, the stack pointer and memory.
  TaskRecord* halted = CreateHaltedScenarioTask("Halted", nullptr, 0, 5, 1);
  Object held = Object(uintptr_t(halted->TaskObject));
  uint32_t word = 0, sp = 0;
  Check(WriteTaskRegister(held, 5, 0x5a5a0005, 0) == Success &&
            ReadTaskRegister(held, 5, &word, 0) == Success && word == 0x5a5a0005,
        "WriteTaskRegister and ReadTaskRegister by register number", word);
  Check(ReadTaskRegister(held, 811, &word, 0) == NoSuchRegister, "a number without a register");
  Check(WriteTaskStackPointer(held, 0x7ff0, 0) == Success &&
            ReadTaskStackPointer(held, &sp, 0) == Success && sp == 0x7ff0,
        "the stack pointer forms", sp);
  Check(ReadTaskRegister(Object(uintptr_t(suite_task->TaskObject)), 5, &word, 0) ==
            TaskIsNotStopped,
        "a running task's saved registers are refused");
  static uint8_t from[600], to[600];
  for (uint32_t i = 0; i < sizeof from; i++) from[i] = uint8_t(i * 13 + 1);
  // Preempted after its second piece, the form goes on from the first byte not yet copied.
  RescheduleTestCountdown = 2;
  Error copied = WriteTaskMemory(held, uint32_t(uintptr_t(to)), uint32_t(uintptr_t(from)),
                                 sizeof from);
  RescheduleTestCountdown = 0;
  Check(copied == Success && memcmp(from, to, sizeof from) == 0,
        "WriteTaskMemory copies into the task's AddressSpace across a preemption", uint32_t(copied));
  Check(WriteTaskMemoryValue(held, uint32_t(uintptr_t(to)), 4, 0x01020304) == Success &&
            to[0] == 4 && to[3] == 1 &&
            WriteTaskMemoryValue(held, uint32_t(uintptr_t(to)), 3, 0) == IllegalSizeForWrite,
        "WriteTaskMemoryValue: sizes 1, 2 and 4 only");
  uint32_t read_back = 0;
  Check(ReadTaskMemoryValue(halted->TaskObject, uint32_t(uintptr_t(to)), 2, &read_back) ==
                Success &&
            read_back == 0x0304,
        "ReadTaskMemoryValue reads a KernelSpace value", read_back);

  // The debugger's address may be anything: one that nothing backs faults under the guard and
  // one outside the memory map is refused, and either way the task memory calls answer the
  // error while the kernel runs on.
  Check(ValidatePhysicalRange(0, kUnbacked, 4, kRegionRead | kRegionWrite, false) ==
            MemoryOperationNotPerformed,
        "the memory map admits the unbacked range, so only the access itself can fail there");
  struct BadAddress {
    const char* what;
    uint32_t address, size;
  } const bad_addresses[] = {
      {"a task memory value that nothing backs answers 196", kUnbacked, 4},
      {"a task memory byte that nothing backs answers 196", kUnbacked + 3, 1},
      {"a task memory value outside the memory map answers 196", kOutsideMap, 2},
  };
  for (const BadAddress& b : bad_addresses) {
    uint32_t value = 0x77;
    Error read = ReadTaskMemoryValue(halted->TaskObject, b.address, b.size, &value);
    Error written = WriteTaskMemoryValue(held, b.address, b.size, 0x55);
    Check(read == IllegalOrRestrictedPhysicalAddress && value == 0x77 &&
              written == IllegalOrRestrictedPhysicalAddress && !MemoryProbeGuardActive &&
              !MemoryProbeGuardFaulted,
          b.what, uint32_t(read), uint32_t(written));
  }
  read_back = 0;
  Check(ReadTaskMemoryValue(halted->TaskObject, uint32_t(uintptr_t(to)), 4, &read_back) ==
                Success &&
            read_back == 0x01020304,
        "the next task memory read goes on as before", read_back);

  Check(ReservedTaskCallA(held, 0, 0, 0, nullptr, nullptr) == NotSupported &&
            ReservedTaskCallA(space, 0, 0, 0, nullptr, nullptr) == IncorrectObjectType,
        "ReservedTaskCallA answers 92, after the form's class check");

  // The task-mutex forms on KernelSpace words: a free owner word is taken without waiting;
  // the kernel keeps no owner for it, so the release is refused (140).
  Object mutex = 0;
  volatile uint32_t owner = 0, waiters = 0;
  Check(CreateBinarySemaphore(space, &mutex) == Success &&
            ObtainMutexSemaphore(mutex, uint32_t(uintptr_t(&owner)), uint32_t(uintptr_t(&waiters))) ==
                Success &&
            owner != 0,
        "ObtainMutexSemaphore takes a free owner word", owner);
  Check(ReleaseMutexSemaphore(mutex, uint32_t(uintptr_t(&owner)), uint32_t(uintptr_t(&waiters))) ==
            CallerDoesntOwnTheSemaphore,
        "ReleaseMutexSemaphore of an uncontended lock is refused (140)");
  Check(ObtainMutexSemaphore(held, 0, 0) == IncorrectObjectType &&
            ReleaseMutexSemaphore(0, 0, 0) == NULLObjectSpecified,
        "the mutex forms check their object");

  // The mapping forms check their objects; their operations have scenarios of their own.
  Object page_region = 0;
  Check(AllocatePageRegion(space, &page_region) == Success &&
            MapMemoryRegion(page_region, held) == IncorrectObjectType &&
            MapMemoryRegion(held, page_region) == IncorrectObjectType &&
            UnmapMemoryRegion(held) == IncorrectObjectType &&
            CreateVirtualAddressSpace(0, nullptr, nullptr) == NULLObjectSpecified,
        "MapMemoryRegion, UnmapMemoryRegion and CreateVirtualAddressSpace check their objects");

  // A form finds the object anew on each attempt.
  Object scratch_link = 0;
  CreateLink(space, space, &scratch_link);
  uint32_t index = IndexOfObject(reinterpret_cast<KernelObject*>(uintptr_t(scratch_link)));
  Check(BeginCloseObject(space, index, 0) == Success &&
            GetObjectTableSize(scratch_link, &size) == ObjectBeingClosed,
        "a form on a handle being closed answers 8");
  Check(EndCloseObject(space, index, 0, nullptr) == Success &&
            GetObjectTableSize(scratch_link, &size) == ObjectIsNotInUse,
        "and after the close 5");
}

// The scenarios' kernel tasks come from the kernel's own creation: a task made by the harness
// is a KernelSpace task with its name, its FREESTAK stack and its place in KernelSpace's task
// list, and one that returns from its entry exits through its return address.
volatile uint32_t returned_argument;

void ReturningBody(uint32_t argument) { returned_argument = argument; }

void ScenarioTasks() {
  TaskRecord* t = CreateScenarioTask("Returns", ReturningBody, 0x5eed, 150, 1, 1);
  Check(t->Space == KernelSpace && t->TaskObject && t->Status == kTaskRunning && TaskIsQueued(t) &&
            t->NameLength == 7 && !memcmp(t->NameBuffer, "Returns", 7),
        "a scenario task is a named, running KernelSpace task", t->Status, t->NameLength);
  Check(!memcmp(reinterpret_cast<const void*>(uintptr_t(t->StackLow)), "FREESTAKFREESTAK", 16),
        "its free stack reads FREESTAK");
  bool listed = false;
  TaskRecord* first = KernelSpace->Tasks;
  TaskRecord* each = first;
  do {
    listed = listed || each == t;
    each = each->SpaceNext;
  } while (each && each != first);
  Check(listed, "it is on KernelSpace's task list");
  PassPreemptionPoint();  // the more urgent task runs to its end here
  Check(returned_argument == 0x5eed && t->Status == kTaskExited &&
            t->ExceptionReason == kTaskExited && !TaskIsQueued(t),
        "a scenario task that returns from its entry has exited", returned_argument, t->Status);
}

// Builtin calls trapped by a task of a virtual AddressSpace (user_program.S): host I/O, which
// only a debug agent could pass to a host, fails with errno 89 and CR0.EQ cleared; the console
// write and the close of a standard stream succeed with CR0.EQ set.
extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

void UserBuiltins() {
  constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000, kUnmappedVa = 0x400000;
  Object handle = 0;
  AddressSpaceRecord* user = NewHandBuiltSpace(20, 3, &handle);
  uint8_t* code = NewKernelPage();
  uint8_t* stack = NewKernelPage();
  memcpy(code, UserProgramImage, uint32_t(UserProgramImageEnd - UserProgramImage));
  MapPages(user, kCodeVa, uint32_t(uintptr_t(code)), kPageSize, kRegionRead | kRegionExecute);
  MapPages(user, kStackVa, uint32_t(uintptr_t(stack)), kPageSize, kRegionRead | kRegionWrite);
  Object task = 0, primary = 0;
  Check(CreateTask(handle, kCodeVa, 8, 0, &task, &primary) == Success, "a task of a virtual space");
  TaskRecord* t = PrepareSpaceTask(task, kStackVa + kPageSize - 16, 120);
  ConsoleCapturedLength = 0;
  RunTask(task);
  for (int i = 0; i < 20 && t->Status != kTaskStoppedByException; i++) YieldToOtherTasks();
  const auto* results = reinterpret_cast<const uint32_t*>(stack);
  Check(results[0xf0 / 4] == 0x600d && t->ExceptionAddress == kUnmappedVa,
        "the user program ran through its builtin calls", results[0xf0 / 4], t->Status);
  struct Expected {
    const char* what;
    uint32_t eax;
    bool equal;
  } const expected[] = {
      {"a user task's host write fails with errno 89, CR0.EQ cleared",
       uint32_t(kErrnoNotSupported), false},
      {"its host close of descriptor 3 likewise", uint32_t(kErrnoNotSupported), false},
      {"its host read likewise", uint32_t(kErrnoNotSupported), false},
      {"its host open likewise", uint32_t(kErrnoNotSupported), false},
      {"its console write answers the count with CR0.EQ set", 5, true},
      {"its close of standard stream 2 answers 0 with CR0.EQ set", 0, true},
  };
  for (uint32_t i = 0; i < sizeof expected / sizeof expected[0]; i++) {
    uint32_t eax = results[2 * i], eflags = results[2 * i + 1];
    Check(eax == expected[i].eax && bool(eflags & kCrEqual) == expected[i].equal,
          expected[i].what, eax, eflags);
  }
  Check(ConsoleCapturedLength == 5 && !memcmp(ConsoleCaptured, "hello", 5),
        "only the console write reached the console", ConsoleCapturedLength);
}

void SuiteTask(uint32_t) {
  const SuiteEnvironment env = {EnterCaller, LeaveCaller, Report, nullptr};
  int failed = RunCallSuite(env);
  Check(failed == 0, "the call-conformance table and the lifecycle, copy and builtin cases",
        uint32_t(failed));
  KernelForms();
  ScenarioTasks();
  UserBuiltins();
  FinishScenario();
}

}  // namespace

const MemoryMapEntry* BSP_GetMemoryMap(uint32_t* count, uint32_t* kernel_index) {
  memory_map[0] = {kRegionRead | kRegionWrite | kRegionExecute, 0, 0x10000,
                   BoardOperations->ram_size - 1, "RAM"};
  memory_map[1] = {kRegionRead | kRegionWrite, 0, kUnbacked, 0xffff, "unbacked"};
  *count = 2;
  *kernel_index = 0;
  return memory_map;
}

void ScenarioMain() { suite_task = CreateScenarioTask("CallSuite", SuiteTask, 0, 100, 1, 1); }
