// The kernel main loop: runs the posted callbacks and the ticks that arrived, picks the most
// urgent eligible ready task and enters it; it gets control back when the task leaves the
// processor at a point where it may be preempted.
#include "kernel/board/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/scheduling/callback.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"

void RunSchedulerLoop() {
  for (;;) {
    RescheduleRequested = 0;
    if (PendingCallbacks) RunKernelCallbacks();
    while (TicksProcessed != TicksCounted) ProcessTick();
    if (RescheduleRequested) continue;

    TaskRecord* task = PickNextTask();
    if (!task) {
      SetInterruptLevel(0);
      // The board delivers interrupts only at its operations, so the loop's idle pass is the
      // processor's wait: it returns into the interrupt that brings new work.  Nothing can
      // arrive between the test and the wait, which is itself the next operation.
      if (!RescheduleRequested && !PendingCallbacks && TicksProcessed == TicksCounted)
        WaitForInterrupt();
      continue;
    }
    if (!AddressSpaceIsUsable(task->Space)) {
      DequeueReadyTask(task);
      continue;
    }
    if (CurrentTaskRecord && CurrentTaskRecord != task) CurrentTaskRecord->Running = 0;
    CurrentTaskRecord = task;
    task->Running = 1;
    if (task->Callbacks) {
      RunTaskCallbacks(task);
      if (RescheduleRequested) continue;
    }
    if (PrepareTaskActivity && !PrepareTaskActivity(task)) continue;
    // A task that ran its synchronous calls only has left the ready queue again.
    if (!TaskIsQueued(task)) continue;

    if (CurrentAddressSpace != task->Space) {
      CurrentAddressSpace = task->Space;
      if (ActivateAddressSpace) ActivateAddressSpace(task->Space);
    }
    if (task->Status == kTaskStepping && ArmStepBreakpoint) ArmStepBreakpoint(task);
    if (AgentInsertBreakpoints) AgentInsertBreakpoints(task);
    SetInterruptLevel(task->BasePriority);
    SwitchToTask(task);

    if ((task->Status == kTaskStepping || task->Status == kTaskStepped) && DisarmStepBreakpoint)
      DisarmStepBreakpoint(task);
    if (AgentRemoveBreakpoints) AgentRemoveBreakpoints(task);
  }
}
