// The tasks of a boot table: their creation on the stack segments the table names, the indices
// their Activities get in their AddressSpaces, and the start of each AddressSpace's first task.
#include <stdlib.h>
#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/boot_table/boot_table.h"
#include "kernel_services/boot_table/boot_table_access.h"
#include "kernel_services/boot_table/boot_table_internal.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/tasks.h"

// The Dynamic Loader's hold on the start of the tasks it builds (bound weakly: without the
// loader nothing holds them).
extern uint32_t StartHold __attribute__((weak));

using namespace boot_table;

namespace {

constexpr uint32_t kRunFlagNotModule = 0x01;
constexpr uint32_t kRunFlagStart = 0x02;
constexpr uint32_t kRunFlagFirst = 0x40;
constexpr uint32_t kRunFlagOther = 0x80;
constexpr uint32_t kStackFillPiece = 4096;

bool Passes(int32_t filter, uint32_t space) { return filter < 0 || uint32_t(filter) == space; }

// Whether the kernel's own Initial task runs on a stack filled with "FREESTAK".
bool InitialStackFilled() {
  if (!LibraryInitialTask) return false;
  uint32_t low = 0, high = 0;
  if (GetTaskStackLimits(LibraryInitialTask, &low, &high) != Success || !low) return false;
  uint32_t word = *reinterpret_cast<const uint32_t*>(uintptr_t(low));
  return word == kStackFillEven || word == kStackFillOdd;
}

Error FillStack(Object space, uint32_t base, uint32_t length) {
  static const char kPattern[8] = {'F', 'R', 'E', 'E', 'S', 'T', 'A', 'K'};
  static char piece[kStackFillPiece];
  if (piece[0] != 'F')
    for (uint32_t i = 0; i < kStackFillPiece; i++) piece[i] = kPattern[i & 7];
  for (uint32_t at = 0; at < length; at += kStackFillPiece) {
    uint32_t n = length - at < kStackFillPiece ? length - at : kStackFillPiece;
    Error e = WriteAddressSpaceMemory(space, base + at, uint32_t(uintptr_t(piece)), n);
    if (e != Success) return e;
    BSP_KickWatchdog();
  }
  return Success;
}

// A task of a relocatable module (AddressSpace Flags 8, placed by LoadAddressSpace): a
// KernelSpace task on a stack taken from the kernel heap, which becomes its stack segment's
// Address.  Its entry and its Activity word were set by the placement: the module's moved
// entry and the offset of its data block, which the task keeps beside the module's base for
// the debug agent.  i386 code expects its stack 16-byte aligned at the call that enters it, so
// the exit address it returns through goes just below a 16-byte boundary.
Error CreateModuleTask(const BootTable& t, const SpaceView& s, uint8_t* r, uint32_t k,
                       bool fill) {
  const ModulePlacement* placed = s.Placement();
  if (!placed) return IllegalAddressSpaceNumber;
  const uint32_t stack_number = Get(r, kTaskStackSegment);
  if (stack_number >= s.NumSegments) return IllegalSegmentNumber;
  uint8_t* stack = s.Segment(stack_number);
  if (pb_be16_load(stack + kSegmentFlags) & (kSegmentCopyToRam | kSegmentPaged))
    return IllegalSegmentTypeForStack;
  const uint32_t stack_length = Get(stack, kSegmentLength) & ~15u;
  if (stack_length < kTaskDataBlockSize + 64) return IllegalLength;
  const char* name = String(t, Get(r, kTaskName));
  if (!name) return OutsideTable("name of task", k);
  const char* executable = nullptr;
  if (Get(r, kTaskExecutableName) && !(executable = String(t, Get(r, kTaskExecutableName))))
    return OutsideTable("executable name of task", k);
  auto* heap_stack = static_cast<uint8_t*>(malloc(stack_length));
  if (!heap_stack) return MemoryAllocationFailed;
  const uint32_t stack_base = uint32_t(uintptr_t(heap_stack));
  Put(stack, kSegmentAddress, stack_base);
  Error e = Success;
  if (fill && (e = FillStack(OwnAddressSpace(), stack_base, stack_length)) != Success) {
    free(heap_stack);
    return e;
  }
  const Time slice = {int32_t(Get(r, kTaskSliceSeconds)), Get(r, kTaskSliceFraction)};
  const uint32_t priority = Get(r, kTaskPriority), weight = Get(r, kTaskWeight);
  Object task = 0, activity = 0;
  e = CreateTaskInAddressSpace(OwnAddressSpace(), priority, weight, &slice, stack_base,
                               stack_length, placed->OwnLibrary ? 0 : 1, 1, 0,
                               Get(r, kTaskEntry), 0, name, executable, 0, &task, &activity);
  if (e != Success) {
    free(heap_stack);
    return e;
  }
  // The unload closes the task with its heap stack from here on.
  Put(r, kTaskObject, task);
  const uint32_t block_address = TaskDataBlockAddress(stack_base, stack_length);
  if (placed->OwnLibrary) {
    auto* block = reinterpret_cast<TaskDataBlock*>(uintptr_t(block_address));
    memset(block, 0, sizeof *block);
    block->Task = task;
    block->StackBase = stack_base;
    block->PrimaryActivity = activity;
    SetTaskDataBlock(task, block);
  }
  const uint32_t maximum_priority = Get(r, kTaskMaximumPriority),
                 maximum_weight = Get(r, kTaskMaximumWeight);
  const uint32_t start = Get(r, kTaskStart);
  if ((e = WriteTaskStackPointer(task, block_address & ~15u, 0)) != Success ||
      ((maximum_priority != priority || maximum_weight != weight) &&
       (e = SetTaskMaximumPriorityAndWeight(task, LibraryInitialTask, maximum_priority,
                                            maximum_weight)) != Success) ||
      (e = SetTaskArgument(task, Get(r, kTaskArgument))) != Success ||
      (e = SetTaskInheritedWords(task, Get(r, kTaskSecondaryEntry), Get(r, kTaskActivity), 0)) !=
          Success ||
      (e = SetTaskExitReturnAddress(&task)) != Success ||
      (e = SetTaskRunFlags(task, (start ? kRunFlagStart : 0) | kRunFlagOther)) != Success)
    return e;
  return start ? RunTask(task) : Success;
}

}  // namespace

Error CreateBootTasks(const BootTable& t, int32_t filter) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  SpaceView kernel;
  if (v.NumSpaces == 0) return v.NumTasks ? IllegalAddressSpaceNumber : Success;
  if ((e = ViewSpace(t, v, 0, &kernel)) != Success) return e;
  const bool fill = InitialStackFilled();
  uint32_t previous = ~0u;
  for (uint32_t k = 0; k < v.NumTasks; k++) {
    KickEvery16(k);
    uint8_t* r = v.Task(k);
    const uint32_t number = Get(r, kTaskSpace);
    const bool first = number != 0 && number != previous;
    previous = number;
    if (!Passes(filter, number)) continue;
    SpaceView s;
    if ((e = ViewSpace(t, v, number, &s)) != Success) return e;
    if (s.Flags & kSpaceRelocatable) {
      if ((e = CreateModuleTask(t, s, r, k, fill)) != Success) return e;
      continue;
    }
    const bool kernel_task = s.Flags == kSpacePhysical;
    if (kernel_task && number != 0) return IllegalAddressSpaceNumber;
    Object space = s.SpaceObject();
    if (!space) return IllegalAddressSpaceNumber;
    uint32_t stack_number = Get(r, kTaskStackSegment);
    if (stack_number >= s.NumSegments) return IllegalSegmentNumber;
    uint8_t* stack = s.Segment(stack_number);
    if (pb_be16_load(stack + kSegmentFlags) & kSegmentCopyToRam) return IllegalSegmentTypeForStack;
    uint32_t stack_base = Get(stack, kSegmentAddress), stack_length = Get(stack, kSegmentLength);
    if (kernel_task && stack_length < kTaskDataBlockSize + 64) return IllegalLength;

    const char* name = String(t, Get(r, kTaskName));
    if (!name) return OutsideTable("name of task", k);
    const char* executable = nullptr;
    if (Get(r, kTaskExecutableName) && !(executable = String(t, Get(r, kTaskExecutableName))))
      return OutsideTable("executable name of task", k);

    if (fill && (e = FillStack(space, stack_base, stack_length)) != Success) return e;
    const Time slice = {int32_t(Get(r, kTaskSliceSeconds)), Get(r, kTaskSliceFraction)};
    const uint32_t entry =
        first || kernel_task ? Get(r, kTaskEntry) : Get(r, kTaskSecondaryEntry);
    const uint32_t priority = Get(r, kTaskPriority), weight = Get(r, kTaskWeight);
    Object task = 0, activity = 0;
    // A kernel task's block sits at the top of its stack, above its first frame.
    e = CreateTaskInAddressSpace(space, priority, weight, &slice, stack_base, stack_length, 0,
                                 kernel_task ? 1 : 0, 0, entry, 0, name, executable, 0, &task,
                                 &activity);
    if (e != Success) return e;
    Put(r, kTaskObject, task);
    Put(r, kTaskActivity, activity);
    const uint32_t maximum_priority = Get(r, kTaskMaximumPriority),
                   maximum_weight = Get(r, kTaskMaximumWeight);
    if ((maximum_priority != priority || maximum_weight != weight) &&
        (e = SetTaskMaximumPriorityAndWeight(task, LibraryInitialTask, maximum_priority,
                                             maximum_weight)) != Success)
      return e;
    if ((e = SetTaskArgument(task, Get(r, kTaskArgument))) != Success) return e;
    if (!kernel_task &&
        (e = SetTaskInterruptVector(task, uint32_t(uintptr_t(&TaskInterruptVector)))) != Success)
      return e;

    const uint32_t start = Get(r, kTaskStart);
    if (kernel_task) {
      auto* block = reinterpret_cast<TaskDataBlock*>(
          uintptr_t(TaskDataBlockAddress(stack_base, stack_length)));
      memset(block, 0, sizeof *block);
      // The block names the task as it stands; once a record places the task at its index,
      // the block follows it there.
      block->Task = task;
      block->StackBase = stack_base;
      block->PrimaryActivity = activity;
      if ((e = WriteTaskRegister(task, 14, uint32_t(uintptr_t(block)), 0)) != Success) return e;
      if (start && (e = RunTask(task)) != Success) return e;
    } else if (first) {
      // The library start-up finds its stack's base in the word below the first frame.
      uint32_t sp = InitialStackPointer(stack_base, stack_length);
      if ((e = WriteAddressSpaceMemory(space, sp - 4, uint32_t(uintptr_t(&stack_base)), 4)) !=
          Success)
        return e;
    }
    uint32_t flags = kRunFlagNotModule | (start ? kRunFlagStart : 0);
    flags |= (!kernel_task && first) ? kRunFlagFirst : kRunFlagOther;
    if ((e = SetTaskRunFlags(task, flags)) != Success) return e;
  }
  return Success;
}

Error AssignTaskObjectIndexes(const BootTable& t, int32_t filter) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  for (uint32_t k = 0; k < v.NumTasks; k++) {
    KickEvery16(k);
    uint8_t* r = v.Task(k);
    uint32_t number = Get(r, kTaskSpace);
    if (!Passes(filter, number)) continue;
    SpaceView s;
    if ((e = ViewSpace(t, v, number, &s)) != Success) return e;
    Object space = s.SpaceObject();
    if (!space) {
      if (s.Flags & kSpaceRelocatable) continue;
      return IllegalAddressSpaceNumber;
    }
    Object activity = Get(r, kTaskActivity);
    // A move that keeps failing is given a few fresh indices, then its error ends the walk.
    e = Failure;
    uint32_t index = 0;
    for (uint32_t attempt = 0; attempt < kActivityMoveAttempts && e != Success; attempt++) {
      if ((e = GetUnusedObjectIndex(space, &index)) != Success) break;
      e = MoveObjectToIndex(space, index, activity);
    }
    if (e != Success) return e;
    Put(r, kTaskActivity, index);
  }
  return Success;
}

Error StartBootTasks(const BootTable& t, int32_t filter) {
  if (&StartHold && StartHold) return Success;
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  for (uint32_t k = 0; k < v.NumTasks; k++) {
    uint8_t* r = v.Task(k);
    uint32_t number = Get(r, kTaskSpace);
    if (!Passes(filter, number)) continue;
    SpaceView s;
    if ((e = ViewSpace(t, v, number, &s)) != Success) return e;
    if (s.Flags & kSpaceNoStart) continue;
    Object task = Get(r, kTaskObject);
    uint32_t flags = 0;
    if ((e = GetTaskRunFlags(task, &flags)) != Success) return e;
    if (!(flags & kRunFlagFirst)) continue;
    // The first task starts alone (its flags name the single form for the moment); the flags
    // it was given come back for its own start of the other tasks of its AddressSpace.
    if ((e = SetTaskRunFlags(task, flags | kRunFlagOther)) != Success) return e;
    if ((e = HaltTask(task)) != Success || (e = RunTask(task)) != Success) return e;
    if ((e = SetTaskRunFlags(task, flags | kRunFlagStart)) != Success) return e;
  }
  return Success;
}
