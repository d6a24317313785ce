// The worker's message injection ("sm"): a short-lived kernel task "InjectTask" sends one data
// entry to an object of an AddressSpace and halts itself.
#include "kernel/activities/activity.h"
#include "kernel/objects/object_table.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel_services/console/console.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "kernel_services/shell/kernel_shell.h"
#include "kernel_services/shell/shell_text.h"
#include "kernel_services/shell/shell_worker.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"

namespace {

// Sends a typed text to a kernel object picked by AddressSpace name and table index.
// ShellInjectMessage checks the line and resolves the object in the shell's own context, then
// leaves target and text in file-level storage, where the task started by StartInjectTask finds
// them. There is one request, one text buffer and one stack, so a new start first removes the
// previous task.
constexpr uint32_t kInjectPriority = 254, kInjectStackBytes = 2048;
enum InjectState : uint32_t { kInjectNone = 0, kInjectSend = 1 };

struct InjectRequest {
  Object Target;
  MessageBuffer Data[1];
  uint32_t State;
};
InjectRequest Request;
char Text[kShellCommandBytes];
alignas(16) uint8_t InjectStack[kInjectStackBytes];
TaskRecord* InjectTask;
// The deferred start on the agent's tick: 1 asks for it, 2 once started.  Nothing here asks.
uint32_t DeferredStart;

// Clearing Request drops the target and the state once the send has returned. The task halts
// itself but does not close its own object: InjectTask still refers to it, and StopPreviousTask
// closes it at the next start.
void InjectEntry(uint32_t) {
  if (Request.State == kInjectSend) {
    if (SynchronousSend(Request.Target, Request.Data) != 0)
      KernelPrintf("message injection failed\n");
  }
  Request = {};
  HaltTask(Object(uintptr_t(CurrentTaskRecord->TaskObject)));
}

// A previous InjectTask still there is stopped and its objects closed.
void StopPreviousTask() {
  TaskRecord* task = InjectTask;
  InjectTask = nullptr;
  if (!task) return;
  task->Status = kTaskNoProcess;
  if (AgentRemovePendingTask) AgentRemovePendingTask(task);
  if (AgentDetachFromTask) AgentDetachFromTask(task, 0);
  if (task->TaskObject) {
    Object handle = Object(uintptr_t(task->TaskObject));
    // Preempted means the close was interrupted before it finished, so the call is repeated until
    // it gives another result.
    while (CloseObject(handle) == Preempted) {
    }
  }
}

void StartInjectTask() {
  StopPreviousTask();
  TaskRecord* task = nullptr;
  uint32_t low = uint32_t(uintptr_t(InjectStack));
  Time slice = {0, 0};
  if (CreateKernelTask("InjectTask", uint32_t(uintptr_t(&InjectEntry)), 0, kInjectPriority, 1,
                       &slice, low, low + kInjectStackBytes, &task) != Success) {
    KernelPrintf("not enough memory for inject request\n");
    Request = {};
    return;
  }
  // Library code the task runs (the send, errno) uses KernelSpace's first task's block.
  if (AllAddressSpaces && AllAddressSpaces->Tasks)
    task->Context.R14 = AllAddressSpaces->Tasks->Context.R14;
  InjectTask = task;
  KernelRunTask(task);
}

}  // namespace

const char* ShellInjectMessage(const char* line, const char* usage, ShellPrint) {
  char word[kShellCommandBytes], space_name[kShellCommandBytes], index_text[kShellCommandBytes];
  const char* at = line;
  ShellToken(&at, word, sizeof word);
  if (!ShellToken(&at, space_name, sizeof space_name) ||
      !ShellToken(&at, index_text, sizeof index_text))
    return usage;
  while (*at == ' ') at++;
  if (*at != '"') return usage;
  ShellToken(&at, Text, sizeof Text);
  uint32_t index = 0;
  if (!ParseShellNumber(index_text, &index)) return usage;
  AddressSpaceRecord* space = FindAddressSpaceByName(space_name);
  if (!space) return "Failure: invalid AddressSpace.";
  // Valid indices run from 1 to TableSize inclusive; 0 is refused before the lookup.
  KernelObject* target = index && index <= space->TableSize ? LookupObjectIndex(space, index)
                                                             : nullptr;
  if (!target || !target->Class) return "Failure: invalid object index.";
  Request.Target = Object(uintptr_t(target));
  // The entry carries the address of Text, not its characters, which is why Text is static and not
  // a local like the other words.
  Request.Data[0] = {0x81, uint32_t(uintptr_t(Text)), TextLength(Text), 0};
  Request.State = kInjectSend;
  StartInjectTask();
  // Null here does not report delivery: a failed send or task creation is printed to the console
  // instead.
  return nullptr;
}

void ShellWorkerStep() {
  if (DeferredStart == 1 && !SystemHalted) {
    StartInjectTask();
    DeferredStart = 2;
  }
}
