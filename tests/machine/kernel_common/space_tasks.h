// What the scenarios that run tasks of a virtual AddressSpace share: a task's handle, whether
// it has stopped, the register calls as a KernelSpace caller makes them through their
// CallBlocks, and a wait on a Task object for its next status change.
#pragma once

#include <stdint.h>

#include "kernel/activities/activity.h"
#include "kernel/calls/call_interface.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/tasks/task.h"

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
