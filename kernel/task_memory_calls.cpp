// The debugger's access to a task: its saved stack pointer and program counter, and its
// AddressSpace's memory (guarded single values and restartable copies and fills).
#include "kernel/address_space.h"
#include "kernel/call_table.h"
#include "kernel/exception.h"
#include "kernel/scheduler.h"
#include "kernel/task.h"
#include "kernel/user_memory.h"

namespace {

// A live access needs a task other than the caller; otherwise the task must be stopped (a
// read also accepts a task that has exited, was terminated or is being closed).
Error CheckRegisterAccess(TaskRecord* task, uint32_t live, bool write) {
  // With live non-zero the task's status is not looked at, so even a running task passes; only the
  // caller itself is refused.
  if (live) return task == CurrentTaskRecord ? TaskMustNotBeCurrentTask : Success;
  Error can = CheckTaskCanRun(task);
  // A write needs a task that can still run, so it takes the status check's answer as it stands.
  if (can == Success || write) return can;
  uint32_t s = task->Status;
  // For status 5 (exited) CheckTaskCanRun answers TaskCanNoLongerBeRun: a read turns that into
  // Success, a write has already returned it. A running task (status 0) keeps TaskIsNotStopped.
  return (s == kTaskExited || s == kTaskTerminated || s == kTaskNoProcess) ? Success : can;
}

// The space is stored even when the answer is an error, so callers must test the answer before
// they use it.
Error TaskSpace(TaskRecord* task, AddressSpaceRecord** space) {
  *space = task->Space;
  return AddressSpaceIsUsable(task->Space) ? Success : AddressSpaceIsUseless;
}

}  // namespace

Error ReadTaskStackPointer(KernelObject* task_object, uint32_t* value, uint32_t live) {
  TaskRecord* task = TaskOfObject(task_object);
  Error e = CheckRegisterAccess(task, live, false);
  // A null value pointer skips only the store; the caller still learns whether the access would be
  // allowed.
  if (e == Success && value) *value = GetTaskStackPointer(task);
  return e;
}

Error WriteTaskStackPointer(KernelObject* task_object, uint32_t value, uint32_t live) {
  TaskRecord* task = TaskOfObject(task_object);
  Error e = CheckRegisterAccess(task, live, true);
  if (e == Success) SetTaskStackPointer(task, value);
  return e;
}

Error ReadTaskProgramCounter(KernelObject* task_object, uint32_t* value, uint32_t live) {
  TaskRecord* task = TaskOfObject(task_object);
  Error e = CheckRegisterAccess(task, live, false);
  if (e == Success && value) *value = GetTaskProgramCounter(task);
  return e;
}

Error WriteTaskProgramCounter(KernelObject* task_object, uint32_t value, uint32_t live) {
  TaskRecord* task = TaskOfObject(task_object);
  Error e = CheckRegisterAccess(task, live, true);
  if (e == Success) SetTaskProgramCounter(task, value);
  return e;
}

Error ReadTaskMemoryValue(KernelObject* task_object, uint32_t address, uint32_t size,
                          uint32_t* value) {
  // This must come before the copy, which writes size bytes into one four-byte local: a larger
  // size would overrun it.
  if (size != 1 && size != 2 && size != 4) return IllegalSizeForRead;
  AddressSpaceRecord* space;
  Error e = TaskSpace(TaskOfObject(task_object), &space);
  if (e != Success) return e;
  // The word starts at zero because a copy of 1 or 2 bytes fills only its lowest-addressed bytes;
  // the others would otherwise hold stack leftovers.
  uint32_t word = 0, at = address;
  e = CopyFromAddressSpace(space, &at, &word, size, kAccessRead, nullptr);
  // A failed copy leaves the caller's word unchanged, so a partly read value is not handed out.
  if (e == Success && value) *value = word;
  return e;
}

Error WriteTaskMemoryValue(KernelObject* task_object, uint32_t address, uint32_t size,
                           uint32_t value) {
  if (size != 1 && size != 2 && size != 4) return IllegalSizeForWrite;
  AddressSpaceRecord* space;
  Error e = TaskSpace(TaskOfObject(task_object), &space);
  if (e != Success) return e;
  uint32_t at = address;
  // The bytes are taken from the lowest address of value, matching where ReadTaskMemoryValue puts
  // them, so a value read with one size can be written back with the same size.
  return CopyToAddressSpace(space, &at, &value, size, nullptr);
}

namespace calls {

Error ReadTaskStackPointer(CallFrame& f) {
  // The leading :: is needed: inside this namespace the plain name finds the CallFrame form. Live
  // is V(0) here, but V(1) in the write form, where the new value comes first.
  return ::ReadTaskStackPointer(f.Self, f.OutWord[0], f.V(0));
}
Error WriteTaskStackPointer(CallFrame& f) {
  return ::WriteTaskStackPointer(f.Self, f.V(0), f.V(1));
}
Error ReadTaskProgramCounter(CallFrame& f) {
  return ::ReadTaskProgramCounter(f.Self, f.OutWord[0], f.V(0));
}
Error WriteTaskProgramCounter(CallFrame& f) {
  return ::WriteTaskProgramCounter(f.Self, f.V(0), f.V(1));
}
Error ReadTaskMemoryValue(CallFrame& f) {
  return ::ReadTaskMemoryValue(f.Self, f.V(0), f.V(1), f.OutWord[0]);
}
Error WriteTaskMemoryValue(CallFrame& f) {
  return ::WriteTaskMemoryValue(f.Self, f.V(0), f.V(1), f.V(2));
}

// No task status is checked for memory, unlike the registers, so the task may be running. The
// address and length are passed as the frame's own words; locals would be gone when a restartable
// fill is run again. The fill value is cut to one byte: 0x1FF fills with 0xFF.
Error FillTaskMemory(CallFrame& f) {
  AddressSpaceRecord* space;
  Error e = TaskSpace(TaskOfObject(f.Self), &space);
  if (e != Success) return e;
  return FillAddressSpaceMemory(space, f.InWord(0), f.InWord(1), uint8_t(f.V(2)),
                                kCopyRestartable, nullptr);
}

Error ReadTaskMemory(CallFrame& f) {
  AddressSpaceRecord* space;
  Error e = TaskSpace(TaskOfObject(f.Self), &space);
  if (e != Success) return e;
  MessageBuffer* buffer = f.Out[0];
  // The task's space is the source and the caller's buffer the destination; the length comes from
  // the buffer descriptor, whose fields are passed by address.
  return CopyBetweenAddressSpaces(space, f.InWord(0), f.Caller, &buffer->Address,
                                  &buffer->Length, kCopyRestartable, nullptr);
}

Error WriteTaskMemory(CallFrame& f) {
  AddressSpaceRecord* space;
  Error e = TaskSpace(TaskOfObject(f.Self), &space);
  if (e != Success) return e;
  // The buffer is the second input, after the task address in word 0, and source and destination
  // swap places compared with ReadTaskMemory.
  MessageBuffer* buffer = f.In[1];
  return CopyBetweenAddressSpaces(f.Caller, &buffer->Address, space, f.InWord(0),
                                  &buffer->Length, kCopyRestartable, nullptr);
}

}  // namespace calls
