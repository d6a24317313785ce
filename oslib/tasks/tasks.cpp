// Library tasks: a bare kernel task turned into one that can run library code (its stack and
// block, names, priority and weight borrowed from the image's initial task, a time slice, the
// exit path and the interrupt vector), and the library's own start-up.
#include "oslib/tasks/tasks.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/tasks/task_keys.h"
#include "oslib/time/waiting.h"

Object LibraryInitialTask;
// Object 6 when it answers as a clock during InitializeOsLibrary, otherwise the standard tick
// clock.
Object LibraryClock;
Object StandardTickClock;
Object HighResTimerClock;
Object ResourceManagerConnection;

// The block of the image's first task, which has no heap stack of its own.  In the kernel it
// is also the block of code that runs for no kernel task (task_block_word.h).
TaskDataBlock InitialTaskDataBlock;

namespace {

// The lowest stack address of the initial task once looked at (0: not yet); heap stacks are
// filled only when the initial task's stack was.
uint32_t InitialStackBase;

// Holds the address to which a task's entry routine returns, in the numbering of
// WriteTaskRegister.
constexpr uint32_t kLinkRegister = 98;

void CloseTaskAndActivity(Object task, Object activity) {
  if (activity) CloseObject(activity);
  if (task) CloseObject(task);
}

// The pattern follows the address, not the position in the range, so it matches the words written
// by CreateTaskInAddressSpace.
void FillWords(uint32_t* from, uint32_t* to) {
  for (uint32_t* p = from; p < to; p++)
    *p = (uintptr_t(p) & 7) == 0 ? kStackFillEven : kStackFillOdd;
}

// Looks at the lowest word of the initial task's stack, the last one a descending stack reaches.
// Only the address is kept; the word is read afresh at each call.
bool InitialStackWasFilled() {
  if (!InitialStackBase) {
    uint32_t low = 0, high = 0;
    if (GetTaskStackLimits(LibraryInitialTask, &low, &high) != Success || !low) return false;
    InitialStackBase = low;
  }
  uint32_t word = *reinterpret_cast<const uint32_t*>(uintptr_t(InitialStackBase));
  return word == kStackFillEven || word == kStackFillOdd;
}

}  // namespace

// Leaves 8 to 15 bytes above the pointer, so the zero word stored there at creation lies inside
// the stack. Base 0x10000 with size 0xFFC gives 0x10FF4, rounded down to 0x10FF0.
uint32_t InitialStackPointer(uint32_t base, uint32_t size) { return (base + size - 8) & ~7u; }

#if FIRMWARE_KERNEL
uint32_t TaskDataBlockAddress(uint32_t base, uint32_t size) { return base + size - kTaskDataBlockSize; }
#endif

uint32_t NullSafeStringLength(const char* text) { return text ? uint32_t(strlen(text)) : 0; }

Object CurrentTask() {
  TaskDataBlock* block = CurrentTaskDataBlock();
  return block ? block->Task : 0;
}

// The kernel refuses this register read for the running task, whose block is then taken from its
// published word. The result is null when the read fails otherwise or the register holds 0.
TaskDataBlock* GetTaskDataBlock(Object task) {
  uint32_t value = 0;
  Error e = ReadTaskRegister(task, kTaskDataBlockRegister, &value, 1);
  if (e == TaskMustNotBeCurrentTask) return CurrentTaskDataBlock();
  if (e != Success) return nullptr;
  return reinterpret_cast<TaskDataBlock*>(uintptr_t(value));
}

// Serves tasks other than the caller; the caller's own register is written by SetOwnTaskDataBlock.
void SetTaskDataBlock(Object task, TaskDataBlock* block) {
  CheckSuccess(WriteTaskRegister(task, kTaskDataBlockRegister, uint32_t(uintptr_t(block)), 0));
}

void InitializeTaskDataBlock(Object task, TaskDataBlock* block) {
  memset(block, 0, sizeof *block);
  // The initial task sets up its own block while it runs, so it needs the call that writes the
  // caller's register.
  if (task == LibraryInitialTask) SetOwnTaskDataBlock(task, block);
  else SetTaskDataBlock(task, block);
  block->Task = task;
}

// The slot is linked into the list by address, so the block must stay in place until
// TaskLibraryShutdown has released it.
void TaskLibraryStartup(Object task, TaskDataBlock* block) {
  CheckSuccess(SetTaskInterruptVector(task, uint32_t(uintptr_t(&TaskInterruptVector))));
  RegisterTaskKeySlot(&block->Slot);
}

void TaskLibraryShutdown(TaskDataBlock* block) {
  // Key destructors run first, while the block's alarm and Activity are still open. Each handle is
  // zeroed once closed, so a second call closes nothing twice.
  ReleaseTaskKeySlot(&block->Slot);
  if (block->SleepAlarm) {
    CloseObject(block->SleepAlarm);
    block->SleepAlarm = 0;
  }
  if (block->TimeoutActivity) {
    CloseObject(block->TimeoutActivity);
    block->TimeoutActivity = 0;
  }
}

// Creates the task, sets it up through its handle and starts it only if run is set. With
// with_library the block is written directly through its address, so the stack must then be memory
// the caller can address.
Error CreateTaskInAddressSpace(Object space, uint32_t priority, uint32_t weight,
                               const Time* slice, uint32_t stack_base, uint32_t stack_size,
                               uint32_t with_library, uint32_t reserve_block, uint32_t fill,
                               uint32_t entry, uint32_t run, const char* name,
                               const char* executable, uint32_t, Object* task_out,
                               Object* activity_out) {
  if (task_out) *task_out = 0;
  uint32_t block_address = 0;
  if (reserve_block) {
    if ((stack_base & 3) || (stack_size & 3)) return ImplementationDependentAlignmentRestriction;
    if (stack_size < kTaskDataBlockSize) return IllegalLength;
    // The block takes the top of the area and the rest is the stack. Base 0x20000 with size 0x1000
    // leaves 0xEC0 bytes, a block at 0x20EC0 and a first stack pointer of 0x20EB8.
    stack_size -= kTaskDataBlockSize;
    block_address = stack_base + stack_size;
  }
  // A library task needs its block: refused before anything is created, so that no task is
  // left behind without a handle.
  if (with_library && !reserve_block) return Failure;

  uint32_t name_length = NullSafeStringLength(name);
  uint32_t executable_length = NullSafeStringLength(executable);
  Object task = 0, activity = 0;
  Error e = CreateTask(space, entry, name_length, executable_length, &task, &activity);
  if (e != Success) return e;

  uint32_t sp = InitialStackPointer(stack_base, stack_size);
  if (executable_length)
    e = SetTaskExecutableFile(task, uint32_t(uintptr_t(executable)), executable_length);
  // From here each step runs only if the ones before it succeeded, so e keeps the first failure
  // and a single exit closes both objects.
  if (e == Success && name_length) e = SetTaskName(task, uint32_t(uintptr_t(name)), name_length);
  if (e == Success) e = SetTaskMaximumPriorityAndWeight(task, LibraryInitialTask, priority, weight);
  if (e == Success) e = SetTaskPriorityAndWeight(task, priority, weight, 0);
  if (e == Success) e = SetTaskTimer(task, 0, slice);
  if (e == Success) e = WriteTaskStackPointer(task, sp, 0);
  if (e != Success) {
    CloseTaskAndActivity(task, activity);
    return e;
  }
  // The upper limit leaves the block out. The lower one is what CloseTaskWithHeapStack later
  // passes to free, so for heap stacks it must stay the address malloc gave.
  SetTaskStackLimits(task, stack_base, stack_base + stack_size);

  if (fill) {
    uint32_t end = stack_base + stack_size;
    uint32_t from = stack_base, to = sp;
    // Fills the larger side of the stack pointer. That is the part below it, except in a stack of
    // a few words.
    if (end - sp > sp - stack_base) {
      from = sp;
      to = end;
    }
    for (uint32_t a = from & ~3u; a + 4 <= to; a += 4)
      WriteTaskMemoryValue(task, a, 4, (a & 7) == 0 ? kStackFillEven : kStackFillOdd);
  }
  // Follows the fill, which would overwrite this word when it starts at sp.
  uint32_t zero = 0;
  WriteTaskMemory(task, sp, uint32_t(uintptr_t(&zero)), 4);

  if (with_library) {
    auto* block = reinterpret_cast<TaskDataBlock*>(uintptr_t(block_address));
    memset(block, 0, sizeof *block);
    InitializeTaskDataBlock(task, block);
    TaskLibraryStartup(task, block);
    block->StackBase = stack_base;
    block->PrimaryActivity = activity;
  }
  if (run) {
    e = RunTask(task);
    if (e != Success) {
      CloseTaskAndActivity(task, activity);
      return e;
    }
  }
  if (task_out) *task_out = task;
  // A caller that passes null here can still reach the Activity of a library task through
  // PrimaryActivity in its block.
  if (activity_out) *activity_out = activity;
  return Success;
}

#if FIRMWARE_KERNEL
// Fixes the fill argument at 1; the caller's own value in that place is ignored.
Error CreateTaskWithStackFill(Object space, uint32_t priority, uint32_t weight,
                              const Time* slice, uint32_t stack_base, uint32_t stack_size,
                              uint32_t with_library, uint32_t reserve_block, uint32_t,
                              uint32_t entry, uint32_t run, const char* name,
                              const char* executable, uint32_t ignored, Object* task,
                              Object* activity) {
  return CreateTaskInAddressSpace(space, priority, weight, slice, stack_base, stack_size,
                                  with_library, reserve_block, 1, entry, run, name, executable,
                                  ignored, task, activity);
}

Error CreateTaskWithPagedStack(uint32_t, uint32_t, uint32_t, const char*, Object*) {
  return MustNotBeNULL;
}
#endif

// Answers a task that is not yet running, so the caller must start it. The block's bytes are added
// to the request and taken off again at creation, which leaves the full stack_size usable. That
// size must be a multiple of 4, or creation refuses it.
Error CreateTaskWithHeapStack(uint32_t priority, uint32_t entry, uint32_t stack_size,
                              const char* name, Object* task_out) {
  if (task_out) *task_out = 0;
  uint32_t total = stack_size + kTaskDataBlockSize;
  auto* stack = static_cast<uint8_t*>(malloc(total));
  if (!stack) return MemoryPoolExhausted;

  Object me = CurrentTask();
  char* executable = nullptr;
  uint32_t length = 0;
  // Asks for the length alone, to size the buffer for the second call.
  Error e = GetTaskExecutableFile(me, 0, 0, &length);
  if (e == Success && length) {
    executable = static_cast<char*>(malloc(length + 1));
    if (!executable) {
      free(stack);
      return MemoryPoolExhausted;
    }
    e = GetTaskExecutableFile(me, uint32_t(uintptr_t(executable)), length, nullptr);
    // The name is not essential: if fetching it fails, an empty text ends the buffer and creation
    // goes on without a name.
    executable[e == Success ? length : 0] = 0;
    e = Success;
  } else if (e == ExecutableFileUnknown || e == Success) {
    e = Success;
  } else {
    free(stack);
    return e;
  }

  Time slice = {0, 0};
  CheckSuccess(GetTaskTimer(me, 0, &slice));
  // The stack is filled here by plain stores, so the creation below is called with fill 0.
  if (InitialStackWasFilled())
    FillWords(reinterpret_cast<uint32_t*>(stack), reinterpret_cast<uint32_t*>(stack + stack_size));

  Object task = 0;
  e = CreateTaskInAddressSpace(OwnAddressSpace(), priority, 1, &slice, uint32_t(uintptr_t(stack)),
                               total, 1, 1, 0, entry, 0, name, executable, 0, &task, nullptr);
  // With run 0, creation can fail only before the block's slot is registered and has closed its
  // own objects by then, so no list still points into the freed stack.
  if (e != Success) {
    free(stack);
    free(executable);
    return e;
  }
  uint32_t maximum = 0, weight = 0;
  // Creation set the maximum to the starting priority. This lifts it to the initial task's own
  // maximum, so that the priority can be raised later.
  if (GetTaskMaximumPriorityAndWeight(LibraryInitialTask, &maximum, &weight) == Success)
    SetTaskMaximumPriorityAndWeight(task, LibraryInitialTask, maximum, 1);
  // Lets the entry routine simply return, which then ends the task through ExitCurrentTask.
  SetTaskExitReturnAddress(&task);
  free(executable);
  if (task_out) *task_out = task;
  return Success;
}

// Must be called from another task, since it frees the stack of the one it closes. The halt comes
// first so that the task no longer runs on that memory.
Error CloseTaskWithHeapStack(Object task) {
  Error e = HaltTask(task);
  if (e != Success) return e;
  uint32_t maximum = 0, weight = 0;
  // Keeps the maximum priority and drops the weight from 1 to 0, giving back what creation
  // borrowed from the initial task.
  if (GetTaskMaximumPriorityAndWeight(task, &maximum, &weight) == Success)
    SetTaskMaximumPriorityAndWeight(task, LibraryInitialTask, maximum, 0);
  TaskDataBlock* block = GetTaskDataBlock(task);
  if (!block) return Failure;
  // The block lies inside the heap stack, so its slot, alarm and Activities are dealt with before
  // the free below.
  TaskLibraryShutdown(block);
  if (block->PrimaryActivity) CloseObject(block->PrimaryActivity);
  uint32_t low = 0, high = 0;
  if (GetTaskStackLimits(task, &low, &high) == Success && low)
    free(reinterpret_cast<void*>(uintptr_t(low)));
  return CloseObject(task);
}

Error SetTaskExitReturnAddress(Object* task) {
  // The cast selects the overload of ExitCurrentTask that takes no status, as nothing passes one
  // on a plain return.
  uint32_t exit = uint32_t(uintptr_t(static_cast<void (*)()>(&ExitCurrentTask)));
  Error e = WriteTaskRegister(*task, kLinkRegister, exit, 0);
#if FIRMWARE_KERNEL
  // The kernel pushes the link register only for tasks of virtual AddressSpaces: a kernel
  // task's entry finds its return address at its stack pointer, put there by its creator.
  uint32_t sp = 0;
  if (e == Success) e = ReadTaskStackPointer(*task, &sp, 0);
  // The address is stored one word below the stack pointer, which is then lowered onto it: with sp
  // 0x20EB8 the word goes to 0x20EB4.
  if (e == Success) e = WriteTaskMemory(*task, sp - 4, uint32_t(uintptr_t(&exit)), 4);
  if (e == Success) e = WriteTaskStackPointer(*task, sp - 4, 0);
#endif
  return e;
}

void ExitCurrentTask(int32_t status) {
  CheckSuccess(ExitTask(CurrentTask(), uint32_t(status)));
  // ExitTask is not expected to come back; if it does, the loop keeps control from running on past
  // the end of the task.
  for (;;) CheckSuccess(Failure);
}

#if !FIRMWARE_KERNEL
// The kernel is asked once for a task with a block, where 0 means not yet known. Without a block
// it is asked at every call.
Error GetCurrentTaskUniqueId(uint32_t* id) {
  TaskDataBlock* block = CurrentTaskDataBlock();
  if (block && block->UniqueId) {
    *id = block->UniqueId;
    return Success;
  }
  uint32_t value = 0;
  Error e = GetTaskUniqueId(CurrentTask(), &value);
  if (e != Success) return e;
  if (block) block->UniqueId = value;
  *id = value;
  return Success;
}
#endif

#if FIRMWARE_KERNEL
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"

// The kernel's Initial task, once kernel start-up names it.
extern Object KernelInitialTask __attribute__((weak));
#endif

void InitializeOsLibrary() {
  TaskDataBlock* block = &InitialTaskDataBlock;
#if FIRMWARE_KERNEL
  // The symbol is weak, so its address is tested before its value is read.
  LibraryInitialTask = &KernelInitialTask ? KernelInitialTask : 0;
  if (!LibraryInitialTask) {
    // Started by a task standing in for Initial: that task is the library's initial task.
    TaskRecord* me = CurrentTaskRecord;
    LibraryInitialTask = me && me->TaskObject ? Object(uintptr_t(me->TaskObject)) : 0;
  }
#else
  LibraryInitialTask = 4;
  uint32_t word = 0;
  // Only the status matters: start-up must not go on unless object 4 answers as a task.
  CheckSuccess(GetTaskProcessorWord(LibraryInitialTask, &word));
#endif
  InitializeTaskDataBlock(LibraryInitialTask, block);
#if !FIRMWARE_KERNEL
  uint32_t low = 0, high = 0;
  // Here success is the bad case: start-up stops if object 2 answers as a MemoryRegion.
  if (GetMemoryRegionAddresses(2, &low, &high) == Success) CheckSuccess(Failure);
  StandardTickClock = 3;
  uint32_t permissions = 0;
  CheckSuccess(GetClockPermissions(StandardTickClock, &permissions));
  ResourceManagerConnection = 5;
  // Object 6 is optional, so its absence selects the tick clock instead of stopping start-up.
  if (GetClockPermissions(6, &permissions) == Success) {
    HighResTimerClock = 6;
    LibraryClock = 6;
  } else {
    HighResTimerClock = 0;
    LibraryClock = StandardTickClock;
  }
#endif
  InitializeCLibraryLock();
  // Must come before TaskLibraryStartup, which registers the initial task's slot under this lock.
  InitializeTaskKeyLock();
  TaskLibraryStartup(LibraryInitialTask, block);
  uint32_t stack_low = 0, stack_high = 0;
  // Neither this query nor the one for the Activity has to succeed; the field then stays 0 from
  // the clearing of the block.
  if (GetTaskStackLimits(LibraryInitialTask, &stack_low, &stack_high) == Success)
    block->StackBase = stack_low;
  Object activity = 0;
  if (GetCurrentActivity(LibraryInitialTask, &activity) == Success)
    block->PrimaryActivity = activity;
}
