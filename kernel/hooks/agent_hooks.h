// The debug agent's hooks: its start, the word that says who owns the shared serial line, and
// the serial steps the board's serial layer hands it.  The agent includes this header when it
// defines them; until it is linked every one is null and its step is skipped.
#pragma once

#include <stdint.h>

struct AddressSpaceRecord;
struct TaskRecord;

#define AGENT_HOOK __attribute__((weak))

// Who owns the serial line the agent shares with the console.
enum AgentTransportValue : uint32_t {
  kAgentTransportUdp = 0,       // UDP or no transport: the console may use the line
  kAgentTransportSerial = 1,    // the agent owns the line (set by every received character)
  kAgentTransportHandBack = 2,  // hand the line back once the pending output has left
};
extern uint32_t AgentTransport AGENT_HOOK;

void AgentStart() AGENT_HOOK;
void AgentSerialReceiveChar(uint32_t c) AGENT_HOOK;
// The next byte the agent has for the line: 1 when one was handed to the port, 0 when it has
// nothing more to send.
uint32_t AgentSerialTransmitNext() AGENT_HOOK;
int32_t AgentHostSystemCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) AGENT_HOOK;
const char* AgentBannerText() AGENT_HOOK;

// The debug session's word (set while a debugger is attached).
extern uint32_t DebugSessionWord AGENT_HOOK;

// Tasks: the agent plants a task's breakpoints and tracepoints (and its AddressSpace's) before
// the task runs and takes them out after; with none kept for the task both return at once.
void AgentPostTaskEvent(TaskRecord* task, uint32_t event) AGENT_HOOK;
void AgentInsertBreakpoints(TaskRecord* task) AGENT_HOOK;
void AgentRemoveBreakpoints(TaskRecord* task) AGENT_HOOK;
void AgentWakeUp(uint32_t reason) AGENT_HOOK;
int AgentTaskAttached(TaskRecord* task) AGENT_HOOK;
// Whether the host debugger holds the task ("at"): the kernel then leaves running it to the host.
int AgentTaskHostAttached(TaskRecord* task) AGENT_HOOK;
void AgentAddTask(TaskRecord* task) AGENT_HOOK;
void AgentDeleteTaskTracepoints(TaskRecord* task) AGENT_HOOK;
void AgentClearTaskWatchpoints(TaskRecord* task) AGENT_HOOK;
void AgentRemovePendingTask(TaskRecord* task) AGENT_HOOK;
// Task close: drains the task's pending events until the agent lets it go.
void AgentProcessPendingEvent(TaskRecord* task) AGENT_HOOK;
// Single-step support.
void ArmStepBreakpoint(TaskRecord* task) AGENT_HOOK;
void DisarmStepBreakpoint(TaskRecord* task) AGENT_HOOK;
// 1 when the address is a breakpoint of the task, of its AddressSpace or an active tracepoint.
int AgentIsBreakpointAddress(TaskRecord* task, uint32_t address) AGENT_HOOK;
// Writes a code word for a step breakpoint; the replaced word goes to *saved.
void AgentWriteCodeWord(AddressSpaceRecord* space, uint32_t address, uint32_t word,
                        uint32_t* saved) AGENT_HOOK;
// After a single step: 1 when the agent consumed it.
int AgentStepCompleted(TaskRecord* task) AGENT_HOOK;
// After a step: 1 when watched pages were protected again and the task resumed.
int AgentReprotectWatchPages(TaskRecord* task, uint32_t flag) AGENT_HOOK;

// Exceptions: breakpoints and tracepoints hit, and an access fault on a page it watches.
void AgentBreakpointHit(uint32_t address, TaskRecord* task) AGENT_HOOK;
void AgentPostTracepointHit(uint32_t address) AGENT_HOOK;
int AgentHandleAccessFault(uint32_t address, uint32_t access) AGENT_HOOK;

// AddressSpaces as they come and go, and their watched pages.  A watched page's mapping is
// recorded by the agent instead of made, or forgotten (1 when the page is watched); a fault
// on a page it unmapped for a watchpoint is translated (0 and *physical when the address lies
// in a watched page, 1 otherwise).  Without the agent no page is watched.
void AgentAddAddressSpace(AddressSpaceRecord* record) AGENT_HOOK;
void AgentRemoveAddressSpace(AddressSpaceRecord* record) AGENT_HOOK;
int AgentWatchPageMapped(AddressSpaceRecord* space, uint32_t address, uint32_t physical,
                         uint32_t size, uint32_t attributes) AGENT_HOOK;
int AgentWatchPageUnmapped(AddressSpaceRecord* space, uint32_t page) AGENT_HOOK;
int AgentTranslateWatchedAddress(AddressSpaceRecord* space, uint32_t address, uint32_t* physical)
    AGENT_HOOK;
