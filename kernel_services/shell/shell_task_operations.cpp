// The worker's task operations (shell_worker.h): "crt", "rt", "kt", "clt", "sm", "tps" and
// "tpc" as the shell queued them.
#include "kernel_services/shell/kernel_shell.h"
#include "kernel_services/shell/shell_text.h"
#include "kernel_services/shell/shell_worker.h"

namespace {

struct Usage {
  uint32_t Code;
  const char* Text;
};
constexpr Usage kUsages[] = {
    {kQueueCreateTask, "Usage: crt ASName TaskName EntryPoint [StackSize] [Priority] [Weight]."},
    {kQueueRunTask, "Usage: rt ASName TaskName [EntryPoint]."},
    {kQueueKillTask, "Usage: kt ASName TaskName."},
    {kQueueCloseTask, "Usage: clt ASName TaskName."},
    {kQueueSendMessage, "Usage: sm ASName <object number> \"<data>\"."},
    {kQueueSetTracepoint,
     "Usage: tps ASName TaskName TracePointAddress <type of data to collect, 1==register, "
     "2==memory> <register number|memory location>."},
    {kQueueClearTracepoint, "Usage: tpc ASName TaskName TracePointAddress."},
};

const char* UsageOf(uint32_t code) {
  for (const Usage& u : kUsages)
    if (u.Code == code) return u.Text;
  return nullptr;
}

}  // namespace

const char* RunTaskOperation(uint32_t code, const char* line, ShellPrint) {
  const char* usage = UsageOf(code);
  if (!usage) return "Invalid command";
  const char* at = line;
  char word[kShellCommandBytes], space_name[kShellCommandBytes], second[kShellCommandBytes];
  ShellToken(&at, word, sizeof word);
  if (!ShellToken(&at, space_name, sizeof space_name) || !ShellToken(&at, second, sizeof second))
    return usage;
  if (!FindAddressSpaceByName(space_name)) return "Failure: invalid AddressSpace.";
  return "Failure: cannot create the task.";
}

void ShellWorkerStep() {}
