// What the scenarios that run tasks of a virtual AddressSpace share: the embedded program's
// space and its tasks, a task's handle, whether it has stopped, the register calls as a
// KernelSpace caller makes them through their CallBlocks, and a wait on a Task object for its
// next status change.
#pragma once

#include <stdint.h>
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/calls/call_interface.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"
#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario.h"

inline Object TaskHandle(const TaskRecord* t) { return Object(uintptr_t(t->TaskObject)); }

// Neither running nor about to: the task is halted, stepped, stopped by an exception...
inline bool Stopped(const TaskRecord* t) {
  return t->Status != kTaskRunning && t->Status != kTaskStepping && t->Status != kTaskPending;
}

// Makes the call of `block` on the task; answers the trap's error, else the call's own (the
// CallBlock's entry error_entry).
inline Error CallTask(TaskRecord* t, MessageBuffer* block, uint32_t error_entry) {
  Object word = TaskHandle(t);
  int32_t trap = ExecuteKernelCall(t->TaskObject, uint32_t(uintptr_t(block)), &word);
  if (trap != Success) return Error(trap);
  return Error(block[error_entry].Address);
}

inline Error ReadRegisterCall(TaskRecord* t, uint32_t number, uint32_t* value) {
  MessageBuffer block[kCallBlockEntries] = {};
  block[0] = {0, 0x33, 0, 0};
  block[1] = {0, 1, 0, 0};
  block[2] = {kBufferObjectByHandle, TaskHandle(t), 0, 0};
  block[3] = {0, number, 0, 0};
  block[4] = {0, 0xdddd, 0, 0};
  block[5] = {kBufferLastInput, 0, 0, 0};
  block[6] = {kBufferLast, 0xeeee, 0, 0};
  Error e = CallTask(t, block, 6);
  *value = block[4].Address;
  return e;
}

inline Error WriteRegisterCall(TaskRecord* t, uint32_t number, uint32_t value) {
  MessageBuffer block[kCallBlockEntries] = {};
  block[0] = {0, 0x34, 0, 0};
  block[1] = {kBufferObjectByHandle, TaskHandle(t), 0, 0};
  block[2] = {0, number, 0, 0};
  block[3] = {0, value, 0, 0};
  block[4] = {kBufferLastInput, 0, 0, 0};
  block[5] = {kBufferLast, 0xeeee, 0, 0};
  return CallTask(t, block, 5);
}

// Waits on the Task object for the task's next status change; answers the wait's status.
inline Error WaitForStatusChange(Object self, TaskRecord* task) {
  Object watch = 0;
  if (CreateActivity(self, 5, 0, 'N', &watch) != Success) return Error(1);
  task->NotificationCount = 0;
  Error e = AsynchronousReceive(watch, TaskHandle(task), 0);
  if (e != Success) return e;
  uint32_t user = 0, status = 0;
  e = WaitForActivity(self, &user, &status);
  return e != Success ? e : user == 'N' ? Error(status) : Error(1);
}

// The scenario's embedded program (UserProgramImage) in a hand-built space: its code page at
// 0x10000 and a stack page at 0x20000; the scenario maps any further pages itself.  The
// program keeps a table of its addresses right after its first jump (at 8).
extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

constexpr uint32_t kProgramCodeVa = 0x10000, kProgramStackVa = 0x20000;
constexpr uint32_t kProgramStackTop = kProgramStackVa + kPageSize - 16;

struct ProgramSpace {
  AddressSpaceRecord* record;
  Object handle;
  uint8_t* code;
  uint8_t* stack;

  uint32_t At(uint32_t label) const { return reinterpret_cast<const uint32_t*>(code + 8)[label]; }
  uint32_t Result(uint32_t offset) const { return *reinterpret_cast<uint32_t*>(stack + offset); }
};

inline bool MapProgramPage(ProgramSpace* s, uint32_t va, uint8_t* page, uint32_t rights) {
  return MapPages(s->record, va, uint32_t(uintptr_t(page)), kPageSize, rights) == Success;
}

inline void MakeProgramSpace(ProgramSpace* s, uint32_t free_pages,
                             uint32_t code_rights = kRegionRead | kRegionWrite | kRegionExecute) {
  s->record = NewHandBuiltSpace(20, free_pages, &s->handle);
  s->code = NewKernelPage();
  s->stack = NewKernelPage();
  uint32_t size = uint32_t(UserProgramImageEnd - UserProgramImage);
  Check(size <= kPageSize, "the program fits its page", size);
  memcpy(s->code, UserProgramImage, size);
  Check(MapProgramPage(s, kProgramCodeVa, s->code, code_rights) &&
            MapProgramPage(s, kProgramStackVa, s->stack, kRegionRead | kRegionWrite),
        "the space's pages are mapped");
}

// A task of the space running the program from its entry, halted, with eax (the program's
// case) given.
inline TaskRecord* NewProgramTask(const ProgramSpace& s, uint32_t eax, uint32_t priority = 100) {
  Object task = 0, primary = 0;
  Check(CreateTask(s.handle, kProgramCodeVa, 8, 0, &task, &primary) == Success, "CreateTask", eax);
  TaskRecord* t = PrepareSpaceTask(task, kProgramStackTop, priority);
  t->Context.Frame.R3 = eax;
  return t;
}
