// The shell's task-operation worker: the queue of one pending command, the kernel callback
// "RTOS_CreateTask" that runs it, and the callback that runs the object listings.  Both run
// at the kernel's next preemption point, under the reply channel the shell captured.
#include "kernel/scheduling/callback.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel_services/console/console.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "kernel_services/debug_agent/agent_text_commands.h"
#include "kernel_services/shell/kernel_shell.h"
#include "kernel_services/shell/shell_text.h"
#include "kernel_services/shell/shell_worker.h"

// The agent's line print, bound weakly: a shell without the agent has only other prints.
void AgentPrintLine(const char* text) __attribute__((weak));

void (*ShellWorkerTestHook)();

namespace {

// The pending command: a first byte 0 means none.
char CommandBuffer[kShellCommandBytes];
ShellPrint CommandPrint;
uint32_t CommandTransport;
uint32_t CommandIsRun;
KernelCallback CommandCallback;

char ListingName[kShellCommandBytes];
uint32_t ListingTransport;
KernelCallback ListingCallback;
bool CallbacksReady;

// Where a queued command's text goes.  The agent's line print routes by the agent's transport
// word; a line that came from the serial console gets its text back through the console's
// ring instead, which waits while the agent holds the line.  The worker must not take that
// word and put back what it read: by then the next console line may have given the line to
// the agent, and the agent's reply would be dropped byte by byte.
ShellPrint ReplyPrint(ShellPrint print, uint32_t transport) {
  if (print && &AgentPrintLine && print == AgentPrintLine && &AgentTransport && transport != kAgentTransportUdp)
    return ConsolePutLine;
  return print;
}

void EnsureCallbacks() {
  if (CallbacksReady) return;
  InitializeKernelCallback(&CommandCallback, RunWorkerCallback, "RTOS_CreateTask");
  InitializeKernelCallback(&ListingCallback, RunListingCallback, nullptr);
  CallbacksReady = true;
}

}  // namespace

void RunWorkerCallback(uint32_t code) {
  if (!CommandBuffer[0]) return;
  ShellPrint print = ReplyPrint(CommandPrint, CommandTransport);
  TaskRecord* saved_task = CurrentTaskRecord;
  // Library code the commands run (task creation, errno, sends) works on KernelSpace's first
  // task, whose TaskDataBlock it then uses.
  if (AllAddressSpaces && AllAddressSpaces->Tasks) CurrentTaskRecord = AllAddressSpaces->Tasks;
  if (ShellWorkerTestHook) ShellWorkerTestHook();
  const char* message = RunTaskOperation(code, CommandBuffer, print);
  CurrentTaskRecord = saved_task;
  // The message goes out on the channel the line came from.
  if (message && print) print(message);
  CommandBuffer[0] = 0;
}

void RunListingCallback(uint32_t argument) {
  ShellPrint print = ReplyPrint(reinterpret_cast<ShellPrint>(uintptr_t(argument)), ListingTransport);
  if (!print) return;
  AddressSpaceRecord* space = ListingName[0] ? FindAddressSpaceByName(ListingName) : nullptr;
  PrintObjectListing(space, ListingName[0] != 0, print);
}

bool ShellQueueCommand(const char* line, uint32_t code, ShellPrint print) {
  EnsureCallbacks();
  if (CommandBuffer[0]) return false;
  CopyBoundedString(CommandBuffer, line, sizeof CommandBuffer);
  CommandPrint = print;
  CommandTransport = &AgentTransport ? AgentTransport : 0;
  CommandIsRun = code == kQueueRunTask;
  PostKernelCallbackQuietly(&CommandCallback, code);
  return true;
}

bool ShellCommandPending() { return CommandBuffer[0] != 0; }

void ShellPostObjectListing(const char* space_name, ShellPrint print) {
  EnsureCallbacks();
  CopyBoundedString(ListingName, space_name, sizeof ListingName);
  ListingTransport = &AgentTransport ? AgentTransport : 0;
  PostKernelCallbackQuietly(&ListingCallback, uint32_t(uintptr_t(print)));
}

void ShellWorkerStart() { EnsureCallbacks(); }
