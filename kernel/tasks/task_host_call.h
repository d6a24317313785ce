// A kernel task's wait for the host debugger's answer to a builtin host call.  The wait parks
// the task at the preemption point, so it belongs to the processor's side of the kernel; the
// call interface binds it weakly (host builds of the core have no tasks to park).
#pragma once

#include <stdint.h>

#include "kernel/calls/call_interface.h"

struct TaskRecord;

// The kernel task whose code runs now, or 0 when the code runs outside a task (start-up before
// the first task, the main loop, its callbacks, an exception handler): only a task can wait.
TaskRecord* RunningKernelTask() __attribute__((weak));
// The task was stopped in TaskStatus 13 by the agent: it stays parked until the host answers
// (or the session ends), and the answer is read from the task's own registers, where the
// agent's answer put it: {value, 0} on success, {-1, errno} on failure.
BuiltinResult AwaitHostAnswer(TaskRecord* task) __attribute__((weak));
