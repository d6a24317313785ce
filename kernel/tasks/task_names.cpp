// The names of a task: its name and its executable file name, each a buffer in the rest of the
// task's page with a capacity fixed at creation (no buffer: the task cannot have that name),
// and the display names of TaskStatus values.
//
// A name is copied between the caller's memory and its buffer in restartable pieces: the
// caller's address and length words advance in place and the progress word counts the bytes
// done, so a call cut short by a due reschedule goes on from the first byte not yet copied.
#include <stdint.h>

#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel/memory/user_memory.h"

const char* const TaskStatusNames[kTaskStatusNames + 1] = {
    "running         ", "stopped by brk  ", "stepped         ", "stopped by exc  ",
    "halted          ", "exited          ", "terminated      ", "no process      ",
    "need input  (8) ", "need dir cmd(9) ", "stopped by hwbp ", "failure    (11) ",
    "exec done       ", "in system call  ", "new process     ", "poll again (15) ",
    "stepping        ", "profile full    ", "target reset    ", "internal error  ",
    "new priority    ", "pending         ", "group halted    ", "BAD",
};

const char* TaskStatusName(uint32_t status) {
  return TaskStatusNames[status < kTaskStatusNames ? status : kTaskStatusNames];
}

namespace {

// One of the two names of a record.
struct NameSlot {
  char* Buffer;
  uint32_t Capacity;
  uint32_t* Length;
};

NameSlot TaskNameSlot(TaskRecord* task) {
  return {task->NameBuffer, task->NameCapacity, &task->NameLength};
}

NameSlot ExecutableSlot(TaskRecord* task) {
  return {task->ExecutableBuffer, task->ExecutableCapacity, &task->ExecutableLength};
}

// A caller range that would run past the top of the address space.
bool RangeWraps(uint32_t address, uint32_t length) {
  return length != 0 && address + (length - 1) < address;
}

uint32_t AddressOf(const char* p) { return uint32_t(uintptr_t(p)); }

Error SetName(const NameSlot& name, Error cannot_have, AddressSpaceRecord* caller,
              uint32_t* address, uint32_t* length, uint32_t* progress) {
  if (!name.Buffer) return cannot_have;
  if (*progress > name.Capacity) return ArgumentError;
  if (!AddressSpaceIsUsable(caller)) return AddressSpaceIsUseless;
  // progress <= capacity, so the difference cannot wrap; comparing against it keeps
  // length + progress from wrapping as well.
  if (*length > name.Capacity - *progress) return LengthTooLarge;
  if (RangeWraps(*address, *length)) return ArgumentError;
  uint32_t to = AddressOf(name.Buffer) + *progress;
  uint32_t before = *length;
  Error error = CopyBetweenAddressSpaces(caller, address, KernelSpace, &to, length,
                                         kCopyRestartable, nullptr);
  *progress += before - *length;
  if (error != Success) return error;
  // The buffer holds capacity + 1 bytes, so the terminator always fits.
  name.Buffer[*progress] = 0;
  *name.Length = *progress;
  return Success;
}

Error GetName(const NameSlot& name, Error has_none, AddressSpaceRecord* caller,
              uint32_t* address, uint32_t* length, uint32_t* progress) {
  if (!name.Buffer || *name.Length == 0) return has_none;
  if (*progress > *name.Length) return ArgumentError;
  uint32_t left = *name.Length - *progress;
  if (*length > left) *length = left;
  if (RangeWraps(*address, *length)) return ArgumentError;
  uint32_t from = AddressOf(name.Buffer) + *progress;
  uint32_t before = *length;
  Error error = CopyBetweenAddressSpaces(KernelSpace, &from, caller, address, length,
                                         kCopyRestartable, nullptr);
  *progress += before - *length;
  if (error != Success) return error;
  // The caller learns the whole name's length, also when its buffer took only a part.
  *progress = *name.Length;
  return Success;
}

}  // namespace

Error SetTaskName(KernelObject* task_object, AddressSpaceRecord* caller, uint32_t* address,
                  uint32_t* length, uint32_t* progress) {
  return SetName(TaskNameSlot(TaskOfObject(task_object)), TaskCantHaveAName, caller, address,
                 length, progress);
}

Error GetTaskName(KernelObject* task_object, AddressSpaceRecord* caller, uint32_t* address,
                  uint32_t* length, uint32_t* progress) {
  return GetName(TaskNameSlot(TaskOfObject(task_object)), TaskHasNoName, caller, address, length,
                 progress);
}

Error SetTaskExecutableFile(KernelObject* task_object, AddressSpaceRecord* caller,
                            uint32_t* address, uint32_t* length, uint32_t* progress) {
  return SetName(ExecutableSlot(TaskOfObject(task_object)), TaskCantHaveAnExecutableFile, caller,
                 address, length, progress);
}

Error GetTaskExecutableFile(KernelObject* task_object, AddressSpaceRecord* caller,
                            uint32_t* address, uint32_t* length, uint32_t* progress) {
  return GetName(ExecutableSlot(TaskOfObject(task_object)), ExecutableFileUnknown, caller,
                 address, length, progress);
}
