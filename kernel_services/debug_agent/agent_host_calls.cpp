// Host system calls (agent_host_calls.h).
#include "kernel_services/debug_agent/agent_host_calls.h"

#include "kernel/processor/exception.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/debug_agent/agent_target.h"

// The loader's word while a debugger-started load runs (kernel_services/loader).
extern volatile uint8_t LoaderBusy __attribute__((weak));

int32_t AgentHostSystemCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  TaskRecord* task = CurrentTaskRecord;
  AgentTaskRecord* r = task && AgentIsAttached(task) ? AgentTaskOf(task) : nullptr;
  if (!r) return -1;
  // The host learns that the host I/O it is about to see is a load it started.
  if (&LoaderBusy && LoaderBusy) {
    // Through the task's reason word, as the kernel call that hands the host a reason does:
    // posting the event takes the reason from there.
    task->AgentWords[kAgentHostCallReasonWord] = kHostCallReasonLoader;
    AgentPostTaskEvent(task, kAgentEventReason);
  }
  uint32_t count = code >> 16;
  if (!DebugSessionWord || count < 1 || count > 4) return -1;
  r->HostCallArgumentCount = count;
  r->HostCallCode = code;
  r->HostCallArguments[0] = a1;
  r->HostCallArguments[1] = a2;
  r->HostCallArguments[2] = a3;
  // The set-status code reports the call (event 0x010) and wakes the agent.
  StopTask(task, kTaskInSystemCall);
  return 0;
}

uint32_t AgentAnswerSystemCall(uint32_t id, uint32_t err, uint32_t ret) {
  TaskRecord* task = AgentAttachedTask(id);
  // Only a task that waits for the host takes an answer: anything else would have its result
  // register overwritten under it.
  if (!task || task->Status != kTaskInSystemCall) return 0;
  SetTaskCallResult(task, ret, err & kHostAnswerFailed);
  AgentTaskOf(task)->HostCallArgumentCount = 0;
  if (err & kHostAnswerStep) {
    StopTask(task, kTaskStepped);
  } else {
    task->Status = kTaskRunning;
    EnqueueReadyTask(task, 0);
  }
  if (AgentWakeUp) AgentWakeUp(2);
  return 1;
}
