// The debugger's access to a task: its saved stack pointer and program counter, and its
// AddressSpace's memory (guarded single values and restartable copies and fills).  Its
// registers by number are kernel/tasks/task_registers.cpp.
#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/calls/call_table.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/memory/user_memory.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"

// Decides whether a task's saved registers or memory may be reached, then reads or changes them.
// Register access passes CheckRegisterAccess first, while memory access asks only TaskSpace
// whether the task's space is usable and does not look at the task's status. The functions on a
// KernelObject* hold the checks, and most of those in namespace calls just unpack a CallFrame for
// them. Block copies and fills get pointers to the frame's own words, so a repeated call finds its
// progress there.
Error CheckRegisterAccess(TaskRecord* task, uint32_t live, bool write) {
  // A nonzero live skips CheckTaskCanRun and refuses only the current task.
  if (live) return task == CurrentTaskRecord ? TaskMustNotBeCurrentTask : Success;
  Error can = CheckTaskCanRun(task);
  // For a write the answer of CheckTaskCanRun is final; a refused read gets a second chance below.
  if (can == Success || write) return can;
  uint32_t s = task->Status;
  // A task that has ended can still have its registers read, for instance after kTaskExited, while
  // a write to it gets the error in can.
  return (s == kTaskExited || s == kTaskTerminated || s == kTaskNoProcess) ? Success : can;
}

namespace {

// Stores the space even when it answers AddressSpaceIsUseless, so callers must test the error
// before using it.
Error TaskSpace(TaskRecord* task, AddressSpaceRecord** space) {
  *space = task->Space;
  return AddressSpaceIsUsable(task->Space) ? Success : AddressSpaceIsUseless;
}

}  // namespace

Error ReadTaskStackPointer(KernelObject* task_object, uint32_t* value, uint32_t live) {
  TaskRecord* task = TaskOfObject(task_object);
  Error e = CheckRegisterAccess(task, live, false);
  // A null value makes the call a pure access check.
  if (e == Success && value) *value = GetTaskStackPointer(task);
  return e;
}

Error WriteTaskStackPointer(KernelObject* task_object, uint32_t value, uint32_t live) {
  TaskRecord* task = TaskOfObject(task_object);
  // Passing true for write drops the exception for ended tasks.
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
  // Tested before the space is looked up, so a size such as 3 answers IllegalSizeForRead whatever
  // state the space is in.
  if (size != 1 && size != 2 && size != 4) return IllegalSizeForRead;
  AddressSpaceRecord* space;
  Error e = TaskSpace(TaskOfObject(task_object), &space);
  if (e != Success) return e;
  // The address is the debugger's choice: a guarded access answers an error for one that
  // nothing backs instead of faulting the kernel (a KernelSpace address is used as it stands).
  uint32_t word = 0;
  e = SafeReadMemory(space, address, size, 0, &word);
  // The read went into a local word, so a failed access leaves the caller's value untouched.
  if (e == Success && value) *value = word;
  return e;
}

Error WriteTaskMemoryValue(KernelObject* task_object, uint32_t address, uint32_t size,
                           uint32_t value) {
  if (size != 1 && size != 2 && size != 4) return IllegalSizeForWrite;
  AddressSpaceRecord* space;
  Error e = TaskSpace(TaskOfObject(task_object), &space);
  if (e != Success) return e;
  // The guarded write's own error goes straight back, since there is no output to protect.
  return SafeWriteMemory(space, address, size, 0, value);
}

Error WriteTaskMemory(KernelObject* task_object, AddressSpaceRecord* caller, uint32_t* address,
                      uint32_t* buffer, uint32_t* length) {
  AddressSpaceRecord* space;
  Error e = TaskSpace(TaskOfObject(task_object), &space);
  if (e != Success) return e;
  // The caller's buffer is the source and the task's address the destination. Both addresses and
  // length are passed by pointer so that the copy can advance them.
  return CopyBetweenAddressSpaces(caller, buffer, space, address, length, kCopyRestartable,
                                  nullptr);
}

namespace calls {

Error ReadTaskStackPointer(CallFrame& f) {
  // The :: is needed because the plain name finds the CallFrame& function of this namespace first.
  // A read's result goes to an output word, so live is argument 0 here but argument 1 in the write
  // below.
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

Error FillTaskMemory(CallFrame& f) {
  AddressSpaceRecord* space;
  Error e = TaskSpace(TaskOfObject(f.Self), &space);
  if (e != Success) return e;
  // Address and length go in as pointers to be advanced, but the fill value is cut to its low
  // byte: 0x1234 fills with 0x34.
  return FillAddressSpaceMemory(space, f.InWord(0), f.InWord(1), uint8_t(f.V(2)),
                                kCopyRestartable, nullptr);
}

Error ReadTaskMemory(CallFrame& f) {
  AddressSpaceRecord* space;
  Error e = TaskSpace(TaskOfObject(f.Self), &space);
  if (e != Success) return e;
  MessageBuffer* buffer = f.Out[0];
  // The roles are the reverse of WriteTaskMemory: the task's space is the source and the caller's
  // output buffer the destination. Address and Length of that buffer are advanced in place, so
  // they no longer describe the original buffer once bytes have been copied.
  return CopyBetweenAddressSpaces(space, f.InWord(0), f.Caller, &buffer->Address,
                                  &buffer->Length, kCopyRestartable, nullptr);
}

Error WriteTaskMemory(CallFrame& f) {
  // The bytes to write come from the second input buffer; the target address is input word 0.
  MessageBuffer* buffer = f.In[1];
  return ::WriteTaskMemory(f.Self, f.Caller, f.InWord(0), &buffer->Address, &buffer->Length);
}

}  // namespace calls
