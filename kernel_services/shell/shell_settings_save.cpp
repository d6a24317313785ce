// "nc s" in the kernel: the save of the network settings runs on a short-lived kernel task
// "NetSaveTask", since the EEPROM's bus lock (the supervisor's "i2c_mutex") is procured and
// waited for as a task does, and the shell runs in the debug agent's service step.
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel_services/console/console.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "kernel_services/shell/network_commands.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"

namespace {

constexpr uint32_t kSavePriority = 200, kSaveStackBytes = 8192;
alignas(16) uint8_t SaveStack[kSaveStackBytes];
ShellPrint SavePrint;
uint32_t SaveTransport;  // the agent's reply channel when the line came
TaskRecord* SaveTask;
volatile uint32_t SaveRunning;

// Ten milliseconds of the board's time.
void Nap(Object clock) {
  const Time tick = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  SetClockAlarm(clock, 0, nullptr, &tick);
  SynchronousReceive(clock, nullptr);
}

void SaveEntry(uint32_t) {
  uint32_t saved = BSP_SaveNetworkSettings() == 0;
  // The reply to the line that asked for the save leaves first: while it is on its way the
  // agent holds the serial line, and lines printed into it then would be lost.
  Object clock = 0;
  if (&AgentTransport && DuplicateClock(StandardTickClock, 7, &clock) == Success) {
    for (uint32_t i = 0; i < 500 && AgentTransport != kAgentTransportUdp; i++) Nap(clock);
    CloseObject(clock);
  }
  if (SavePrint) {
    // The outcome goes where the line came from.  A line from the console goes back through
    // the console's ring, which waits while the agent holds the line: this task must not take
    // the agent's transport word and put back what it read, since by then the next console
    // line may have given the line to the agent, whose reply would be dropped.
    if (&AgentTransport && SaveTransport != kAgentTransportUdp) PrintSaveOutcome(saved, ConsolePutLine);
    else PrintSaveOutcome(saved, SavePrint);
  }
  SaveRunning = 0;
  HaltTask(Object(uintptr_t(CurrentTaskRecord->TaskObject)));
}

}  // namespace

void SaveNetworkSettingsFor(ShellPrint print) {
  // One save at a time: a second while the first runs is not made.
  if (SaveRunning) {
    PrintSaveOutcome(0, print);
    return;
  }
  if (SaveTask && SaveTask->TaskObject) {
    Object old = Object(uintptr_t(SaveTask->TaskObject));
    SaveTask->Status = kTaskNoProcess;
    if (AgentRemovePendingTask) AgentRemovePendingTask(SaveTask);
    if (AgentDetachFromTask) AgentDetachFromTask(SaveTask, 0);
    while (CloseObject(old) == Preempted) {
    }
  }
  SaveTask = nullptr;
  SavePrint = print;
  SaveTransport = &AgentTransport ? AgentTransport : 0;
  TaskRecord* task = nullptr;
  uint32_t low = uint32_t(uintptr_t(SaveStack));
  Time slice = {0, 1};
  if (CreateKernelTask("NetSaveTask", uint32_t(uintptr_t(&SaveEntry)), 0, kSavePriority, 1, &slice,
                       low, low + kSaveStackBytes, &task) != Success) {
    PrintSaveOutcome(0, print);
    return;
  }
  // The library code of the save (the heap, errno, the bus lock) runs on KernelSpace's first
  // task's block.
  if (AllAddressSpaces && AllAddressSpaces->Tasks)
    task->Context.R14 = AllAddressSpaces->Tasks->Context.R14;
  SaveTask = task;
  SaveRunning = 1;
  KernelRunTask(task);
}
