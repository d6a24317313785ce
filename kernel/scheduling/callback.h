// Kernel callbacks: named, statically allocated deferred calls.  Interrupt handlers and kernel
// code post one instead of changing kernel objects themselves; the main loop runs it later.
// The same record serves the pending list, the tick list, a task's list of synchronous calls
// and the tick routine list.
#pragma once

#include <stdint.h>

struct TaskRecord;

struct KernelCallback {
  uint32_t State;                   // 0 idle, 1 posted (a tick routine node: active)
  uint32_t Argument;
  KernelCallback* Next;             // meaningful only while posted
  void (*Routine)(uint32_t argument);
  const char* Name;                 // for people; the kernel never reads it
};
static_assert(sizeof(KernelCallback) == 20, "KernelCallback has five words");

extern KernelCallback* PendingCallbacks;
extern KernelCallback* TickCallbacks;
// The tick routines, run in order on every processed tick and never consumed.
extern KernelCallback* TickRoutines;

void InitializeKernelCallback(KernelCallback* callback, void (*routine)(uint32_t),
                              const char* name);
int PostKernelCallback(KernelCallback* callback, uint32_t argument);
int PostKernelCallbackQuietly(KernelCallback* callback, uint32_t argument);
int PostKernelCallbackAtTick(KernelCallback* callback, uint32_t argument);
int PostTaskCallback(TaskRecord* task, KernelCallback* callback, uint32_t argument);
void RunKernelCallbacks();
void RunTickCallbacks();
void RunTaskCallbacks(TaskRecord* task);
// Appends an active node to the tick routine list.
void AddTickRoutine(KernelCallback* node, void (*routine)(uint32_t), uint32_t argument,
                    const char* name);
void RunTickRoutines();

// The routine of every task's "TaskScheduleSynchronousCalls callback".
void ScheduleSynchronousCalls(uint32_t task);
