// The debug agent's shared vocabulary: its per-task and per-AddressSpace records, the table of
// target operations the monitor rows reach, and every routine that table names.
//
// Who defines what (the rest of the agent and the kernel build against this one header):
//   agent link, monitor, target operations, start and transports: agent_link.*, agent_monitor.*,
//     agent_target.*, agent_watch.*, agent_start.*, agent_identity.* (the version, notice and
//     banner texts);
//   host calls, profiling, loader and text commands: agent_host_calls.*, agent_profile.*,
//     agent_text_commands.*;
//   event log and tracepoints: agent_event_log.*.
// Routines of the second and third group are referenced weakly from the first, so an agent
// built without them still links: their table entries are then empty and the rows that need
// them answer " Failed".
#pragma once

#include <stdint.h>

#include "kernel/hooks/agent_hooks.h"
#include "kernel/memory/address_space.h"
#include "kernel/tasks/task.h"

// --- Sizes ----------------------------------------------------------------------------------

constexpr uint32_t kAgentBreakpoints = 16;       // per task and per AddressSpace
constexpr uint32_t kAgentWatchpoints = 16;       // per task
constexpr uint32_t kAgentWatchedPages = 16;      // per AddressSpace
constexpr uint32_t kAgentTracepoints = 4;        // per task
constexpr uint32_t kAgentProfileEntries = 43;    // per profile buffer
constexpr uint32_t kAgentWatchPageSize = 0x4000;
constexpr uint32_t kAgentReplyBufferSize = 256;
constexpr uint32_t kAgentBreakpointWord = 1;     // an illegal instruction word
constexpr uint32_t kAgentOperationsVersion = 2;
constexpr uint32_t kAgentOperationEntries = 46;

// Event bits of PendingEvents.
constexpr uint32_t kAgentEventStatus = 0x001;
constexpr uint32_t kAgentEventProfileFull = 0x002;
constexpr uint32_t kAgentEventPriority = 0x004;
constexpr uint32_t kAgentEventTaskAdded = 0x008;
constexpr uint32_t kAgentEventSystemCall = 0x010;
constexpr uint32_t kAgentEventNewProcess = 0x020;
constexpr uint32_t kAgentEventReason = 0x040;
constexpr uint32_t kAgentEventSystemHalted = 0x080;
constexpr uint32_t kAgentEventGroupHalt = 0x100;
constexpr uint32_t kAgentEventSystemResumed = 0x200;

// Run-control flag bits the agent uses (the kernel's own are in kernel/tasks/task.h).
constexpr uint32_t kRunStepOverBreakpoint = 0x10;
constexpr uint32_t kRunUserStep = 0x20;

// --- Records --------------------------------------------------------------------------------

struct AgentBreakpoint {
  uint32_t Address;
  uint32_t SavedWord;   // the instruction word displaced while planted
  uint32_t HaltGroup;   // 0: none
};
static_assert(sizeof(AgentBreakpoint) == 12);

struct TracepointRecord {
  uint32_t Task;          // task ID
  uint32_t Address;
  uint32_t Type;          // as the host sent it
  uint32_t State;         // kTracepoint* bits
  uint32_t ActionLength;
  uint8_t* Actions;       // the agent's copy of the action bytes
  uint32_t Window;        // counting window in time-base units; 0: none
  uint32_t CountLimit;    // 0: none
  uint32_t Hits;
  uint32_t WindowStart[2];  // high, low
  TracepointRecord* Next;
  TracepointRecord* Previous;
};
static_assert(sizeof(TracepointRecord) == 52);

constexpr uint32_t kTracepointCountReached = 0x01;
constexpr uint32_t kTracepointDisabled = 0x02;     // not planted
constexpr uint32_t kTracepointBudgetStop = 0x04;
constexpr uint32_t kTracepointWasHit = 0x08;
constexpr uint32_t kTracepointBadOpcode = 0x10;

// One of a task's four tracepoint slots: the record, then the word displaced while planted.
struct TracepointSlot {
  TracepointRecord Record;
  uint32_t SavedWord;
};

struct ProfileRecord {
  uint32_t Rate;      // achieved samples per second; 0: off
  uint8_t IndexA;
  uint8_t IndexB;
  uint8_t Divider;    // one sample every Divider ticks
  uint8_t Counter;
  uint8_t ActiveB;    // 0: BufferA is being filled
  uint32_t BufferA[kAgentProfileEntries];
  uint32_t BufferB[kAgentProfileEntries];
};
static_assert(sizeof(ProfileRecord) == 12 + 2 * 4 * kAgentProfileEntries);

struct AgentWatchpoint {
  uint32_t Address;
  uint32_t Access;   // bits 1 and 2 data accesses, 4 instruction fetch
  uint32_t Size;
  uint32_t Mask;
  uint32_t Count;
};

struct AgentWatchedPage {
  uint32_t PageAddress;      // 16 KB aligned
  uint32_t PhysicalAddress;  // 0xffffffff: none
  uint32_t Size;
  uint32_t Attributes;
  uint32_t Watchpoints;      // how many watchpoints use the page
  uint32_t State;            // 1 mapped, 2 protected
};
constexpr uint32_t kWatchedPageMapped = 1;
constexpr uint32_t kWatchedPageProtected = 2;

// The agent's fields of a task, in their order.  The record lives in agent memory; the task
// record's agent word kAgentRecordWord points at it while the task is known to the agent.
struct AgentTaskRecord {
  TaskRecord* RingPrevious;        // attached-task ring
  TaskRecord* RingNext;
  TaskRecord* PendingNext;         // pending-event list; 0 at the tail
  uint32_t Attachment;             // the task's own ID while attached, else 0
  uint32_t PendingEvents;
  uint32_t HostCallCode;
  uint32_t HostCallArguments[3];
  uint32_t HostAttached;           // 1 after "at", 0 after "de" and at every "in"
  uint32_t HostCallArgumentCount;  // 1..4
  uint32_t BreakpointCount;
  AgentBreakpoint Breakpoints[kAgentBreakpoints];
  uint32_t TracepointMask;         // used slots, bit per slot
  uint32_t TracepointStepAddress;
  TracepointSlot Tracepoints[kAgentTracepoints];
  ProfileRecord Profile;
  uint32_t UsageCount;
  uint32_t HostCallReason;         // reported with event 0x040
  uint32_t NotifyStamps;           // high half: last priority report; low half: last status
  uint32_t GroupMask;              // bit (group - 0x20) for groups 0x20..0x3f
  uint32_t FreeWatchpoints;        // bit per free slot; 0xFFFF: all free
  AgentWatchpoint Watchpoints[kAgentWatchpoints];
  TaskRecord* Closer;              // waits for this task to be detached
  uint32_t HaltReason;
  uint32_t HaltPc;
  uint32_t HaltWatchpoint;
  uint32_t HaltAccess;
  uint32_t PicRegister;            // reported by "pi" instead of the defaults when not 0
  uint32_t PidRegister;
  TaskRecord* Task;                // back link to the task record (not reported)
};

// The agent's fields of an AddressSpace, in their order, kept in the record's agent words.
struct AgentSpaceRecord {
  AddressSpaceRecord* RingPrevious;
  AddressSpaceRecord* RingNext;
  uint32_t Attachment;
  uint32_t BreakpointCount;
  AgentBreakpoint Breakpoints[kAgentBreakpoints];
  ProfileRecord Profile;
  TaskRecord* ProfiledTask;
  uint32_t WatchedPageCount;
  AgentWatchedPage WatchedPages[kAgentWatchedPages];
  uint32_t DataStepAddress;
  uint32_t DataStepPage;
  uint32_t FetchStepAddress;
  uint32_t FetchStepPage;
  uint32_t FetchStepPending;
  uint32_t DataStepSavedStatus;
  uint32_t FetchStepSavedStatus;
};
static_assert(sizeof(AgentSpaceRecord) <= sizeof(AddressSpaceRecord::AgentWords),
              "the agent's fields fit the AddressSpace record's agent words");

// The task record's agent word that points at its AgentTaskRecord (0: none).
constexpr uint32_t kAgentRecordWord = 0;

inline AgentTaskRecord* AgentTaskOf(TaskRecord* task) {
  return task ? reinterpret_cast<AgentTaskRecord*>(uintptr_t(task->AgentWords[kAgentRecordWord]))
              : nullptr;
}
inline AgentSpaceRecord* AgentSpaceOf(AddressSpaceRecord* space) {
  return space ? reinterpret_cast<AgentSpaceRecord*>(space->AgentWords) : nullptr;
}

// Task and AddressSpace IDs are the records' addresses; only attached ones are answered.
inline uint32_t AgentTaskId(TaskRecord* task) { return uint32_t(uintptr_t(task)); }
inline uint32_t AgentSpaceId(AddressSpaceRecord* space) { return uint32_t(uintptr_t(space)); }
TaskRecord* AgentAttachedTask(uint32_t id);                 // 0 unless attached
AddressSpaceRecord* AgentAttachedSpace(uint32_t id);       // 0 unless attached

// --- Agent globals --------------------------------------------------------------------------

extern TaskRecord AgentSystemTask;      // the "System" pseudo task, attached at start
// SystemHalted is the kernel's word (kernel/scheduling/scheduler.h).
extern uint32_t AgentActionBudget;      // tracepoint action budget; the agent tick counts it down
extern uint32_t AgentMemoryAccessActive;  // set around the agent's own target accesses
extern uint8_t AgentReplyBuffer[kAgentReplyBufferSize];  // array replies ("rb", "gf", "gp")
extern uint32_t AgentResumeOnSystemResume;  // the kernel shell's switch

// --- The operations table -------------------------------------------------------------------
//
// Results are 1 for success and 0 for failure unless stated.  A reply array is given back by
// storing the array's address in the word its pointer names.

struct AgentOperations {
  uint32_t Version;  // kAgentOperationsVersion
  const char* (*VersionText)();                                                        // 1
  const char* (*BoardName)();                                                          // 2
  const char* (*NoticeText)();                                                         // 3
  void (*Empty4)();                                                                    // 4
  uint32_t (*Connect)(uint32_t task, uint32_t* tid, uint32_t* flags, uint32_t* id,
                      uint32_t* version, uint32_t* count, const void** name,
                      uint32_t* size);                                                 // 5
  uint32_t (*Quit)(uint32_t task);                                                     // 6
  void (*Panic)(const char* name, uint32_t line);                                      // 7
  uint32_t (*ProduceNotification)();                                                   // 8
  void (*ProcessPendingEvent)(TaskRecord* task);                                       // 9
  uint32_t (*AnswerSystemCall)(uint32_t task, uint32_t err, uint32_t ret);             // 10
  uint32_t (*TextCommand)();                                                           // 11
  uint32_t (*TextHelp)();                                                              // 12
  uint32_t (*ProcessInfo)(uint32_t task, uint32_t* big, uint32_t* type, uint32_t* flags,
                          uint32_t* gid, uint32_t* id, uint32_t* pc, uint32_t* sp,
                          uint32_t* pic, uint32_t* pid, uint32_t* count, const void** name,
                          uint32_t* exec_length, const void** exec_name);              // 13
  uint32_t (*AttachTask)(uint32_t task, uint32_t halt);                                // 14
  uint32_t (*DetachTask)(uint32_t task, uint32_t resume);                              // 15
  uint32_t (*Unsupported)(uint32_t task);                                              // 16
  uint32_t (*LoaderCommand)(uint32_t task, const char* name, const char* command);     // 17
  uint32_t (*SetAttribute)(uint32_t task, uint32_t type, uint32_t att, uint32_t address,
                           uint32_t value);                                            // 18
  uint32_t (*TerminateTask)(uint32_t task);                                            // 19
  uint32_t (*StepTask)(uint32_t task, uint32_t type);                                  // 20
  uint32_t (*GoTask)(uint32_t task, uint32_t in_step, uint32_t type);                  // 21
  uint32_t (*HaltTask)(uint32_t task, uint32_t type, uint32_t* halted_at,
                       uint32_t* changed, const void** registers);                     // 22
  uint32_t (*Unsupported2)(uint32_t task);                                             // 23
  uint32_t (*SetBreakpoint)(uint32_t task, uint32_t address, uint32_t type, uint32_t action,
                            uint32_t count);                                           // 24
  uint32_t (*ClearBreakpoint)(uint32_t task, uint32_t address, uint32_t type);         // 25
  uint32_t (*SetWatchpoint)(uint32_t task, uint32_t type, uint32_t start, uint32_t size,
                            uint32_t mask, uint32_t count, uint32_t* id);              // 26
  uint32_t (*ClearWatchpoint)(uint32_t task, uint32_t id);                             // 27
  uint32_t (*ReadRegister)(uint32_t task, uint32_t number, uint32_t* value);           // 28
  uint32_t (*WriteRegister)(uint32_t task, uint32_t number, uint32_t value);           // 29
  uint32_t (*ReadMemory)(uint32_t task, uint32_t space, uint32_t address, uint32_t* value,
                         uint32_t size);                                               // 30
  uint32_t (*WriteMemory)(uint32_t task, uint32_t space, uint32_t address, uint32_t value,
                          uint32_t size);                                              // 31
  uint32_t (*WriteVerified)(uint32_t task, uint32_t space, uint32_t address, uint32_t value,
                            uint32_t size);                                            // 32
  uint32_t (*FillMemory)(uint32_t task, uint32_t size, uint32_t address, uint32_t value,
                         uint32_t count);                                              // 33
  void (*MemoryWritten)(uint32_t task, uint32_t address, uint32_t size);               // 34
  uint32_t (*BufferQuery0)(uint32_t task, uint32_t bits);                              // 35
  uint32_t (*BufferQuery1)(uint32_t task, uint32_t bits);                              // 36
  uint32_t (*ProfileRate)(uint32_t task, int32_t hz, uint32_t* achieved);              // 37
  uint32_t (*FlushProfile)(uint32_t task, uint32_t* count, const void** pcs);          // 38
  TracepointRecord* (*AllocTracepoint)(uint32_t task, uint32_t address);               // 39
  TracepointRecord* (*FindTracepoint)(uint32_t task, uint32_t address);                // 40
  void (*FreeTracepoint)(TracepointRecord* record);                                    // 41
  void (*Timestamp)(uint32_t time[2]);                                                 // 42
  void (*SetActionBudget)(TracepointRecord* record, uint32_t budget);                  // 43
  void* (*AllocActions)(uint32_t length, const uint8_t* bytes);                        // 44
  void (*FreeActions)(void* copy);                                                     // 45
  void (*StateChanged)(TracepointRecord* record, uint32_t state);                      // 46
};
static_assert(sizeof(AgentOperations) == 4 * (1 + kAgentOperationEntries),
              "a version word and the routine words");

extern AgentOperations AgentBuiltinOperations;
extern const AgentOperations* AgentActiveOperations;  // the table the monitor was built on
void AgentFillOperations(AgentOperations* table);
uint32_t BuildMonitorTable(const AgentOperations* table);
void InitializeMonitor(const AgentOperations* table);

// --- Target operations (agent_target, agent_watch) -------------------------------------------

uint32_t AgentReadRegister(uint32_t task, uint32_t number, uint32_t* value);
uint32_t AgentWriteRegister(uint32_t task, uint32_t number, uint32_t value);
uint32_t AgentReadMemory(uint32_t task, uint32_t space, uint32_t address, uint32_t* value,
                         uint32_t size);
uint32_t AgentWriteMemory(uint32_t task, uint32_t space, uint32_t address, uint32_t value,
                          uint32_t size);
uint32_t AgentWriteVerified(uint32_t task, uint32_t space, uint32_t address, uint32_t value,
                            uint32_t size);
uint32_t AgentFillMemory(uint32_t task, uint32_t size, uint32_t address, uint32_t value,
                         uint32_t count);
void AgentMemoryWritten(uint32_t task, uint32_t address, uint32_t size);
uint32_t AgentStepTask(uint32_t task, uint32_t type);
uint32_t AgentGoTask(uint32_t task, uint32_t in_step, uint32_t type);
uint32_t AgentHaltTask(uint32_t task, uint32_t type, uint32_t* halted_at, uint32_t* changed,
                       const void** registers);
uint32_t AgentTerminateTask(uint32_t task);
uint32_t AgentAttachTask(uint32_t task, uint32_t halt);
uint32_t AgentDetachTask(uint32_t task, uint32_t resume);
uint32_t AgentConnect(uint32_t task, uint32_t* tid, uint32_t* flags, uint32_t* id,
                      uint32_t* version, uint32_t* count, const void** name, uint32_t* size);
uint32_t AgentQuit(uint32_t task);
uint32_t AgentProcessInfo(uint32_t task, uint32_t* big, uint32_t* type, uint32_t* flags,
                          uint32_t* gid, uint32_t* id, uint32_t* pc, uint32_t* sp,
                          uint32_t* pic, uint32_t* pid, uint32_t* count, const void** name,
                          uint32_t* exec_length, const void** exec_name);
uint32_t AgentSetBreakpoint(uint32_t task, uint32_t address, uint32_t type, uint32_t action,
                            uint32_t count);
uint32_t AgentClearBreakpoint(uint32_t task, uint32_t address, uint32_t type);
uint32_t AgentSetWatchpoint(uint32_t task, uint32_t type, uint32_t start, uint32_t size,
                            uint32_t mask, uint32_t count, uint32_t* id);
uint32_t AgentClearWatchpoint(uint32_t task, uint32_t id);
uint32_t AgentGroupMembership(uint32_t task, uint32_t operation, uint32_t group,
                              uint32_t count, const uint32_t* tasks);
uint32_t AgentGroupAction(uint32_t task, uint32_t operation, uint32_t group,
                          uint32_t halt_group, uint32_t address);
uint32_t AgentSetAttribute(uint32_t task, uint32_t type, uint32_t att, uint32_t address,
                           uint32_t value);
uint32_t AgentProduceNotification();
void AgentProcessPendingEvent(TaskRecord* task);  // also a kernel hook (task close)
[[noreturn]] void AgentPanic(const char* name, uint32_t line);
uint32_t AgentUnsupported(uint32_t task);
uint32_t AgentBufferQuery0(uint32_t task, uint32_t bits);
uint32_t AgentBufferQuery1(uint32_t task, uint32_t bits);

// The link's reset outside a host session: every attached task's breakpoints, tracepoint
// mask and watchpoints go.
void AgentForgetTaskBreakpoints() AGENT_HOOK;

// Helpers the other agent parts use.
uint32_t AgentResumeTask(TaskRecord* task, uint32_t step);   // 1 on success
void AgentDetachFromTask(TaskRecord* task, uint32_t keep_running);
void AgentHaltSystem(uint32_t except_current);
void AgentResumeSystem();
int AgentIsBreakpointAddress(TaskRecord* task, uint32_t address);
int AgentStepCompleted(TaskRecord* task);
int AgentReprotectWatchPages(TaskRecord* task, uint32_t flag);
void AgentWriteCodeWord(AddressSpaceRecord* space, uint32_t address, uint32_t word,
                        uint32_t* saved);

// --- Link (agent_link) ----------------------------------------------------------------------

void AgentPrintLine(const char* text);  // one console line to the host
// The console line being served (its bytes and length), for the text-command handler.
const uint8_t* AgentTextLine(uint32_t* length);

// --- Identification texts (agent_identity) ---------------------------------------------------

const char* AgentVersionText();
const char* AgentNoticeText();

// --- Host calls, profiling, loader and text commands (weak here) -----------------------------

uint32_t AgentAnswerSystemCall(uint32_t task, uint32_t err, uint32_t ret) AGENT_HOOK;
uint32_t AgentTextCommand() AGENT_HOOK;
uint32_t AgentTextHelp() AGENT_HOOK;
uint32_t AgentLoaderCommand(uint32_t task, const char* name, const char* command) AGENT_HOOK;
uint32_t AgentProfileRate(uint32_t task, int32_t hz, uint32_t* achieved) AGENT_HOOK;
uint32_t AgentFlushProfile(uint32_t task, uint32_t* count, const void** pcs) AGENT_HOOK;
void AgentProfileSample(TaskRecord* task, uint32_t pc) AGENT_HOOK;

// --- Event log and tracepoints (weak here) ----------------------------------------------------

TracepointRecord* AgentAllocTracepoint(uint32_t task, uint32_t address) AGENT_HOOK;
TracepointRecord* AgentFindTracepoint(uint32_t task, uint32_t address) AGENT_HOOK;
void AgentFreeTracepoint(TracepointRecord* record) AGENT_HOOK;
void AgentTimestamp(uint32_t time[2]) AGENT_HOOK;
void AgentSetActionBudget(TracepointRecord* record, uint32_t budget) AGENT_HOOK;
void* AgentAllocActions(uint32_t length, const uint8_t* bytes) AGENT_HOOK;
void AgentFreeActions(void* copy) AGENT_HOOK;
void AgentTracepointStepDone(TaskRecord* task) AGENT_HOOK;
// Sets up the "Tracepoint callback" at every "in".
void AgentInitTracepointCallback() AGENT_HOOK;

// The engine's view of the agent, filled by the monitor build before the log is set up.
struct TraceEngineInterface {
  uint32_t (*ReadRegister)(uint32_t task, uint32_t number, uint32_t* value);  // 0 or 5
  uint32_t (*ReadMemory)(uint32_t task, uint32_t address, uint32_t space, uint32_t size,
                         uint32_t* value);                                      // 0 or 5
  void (*Timestamp)(uint32_t time[2]);
  void (*SetBudget)(TracepointRecord* record, uint32_t budget);
  void* (*Allocate)(uint32_t length, const uint8_t* bytes);
  void (*Free)(void* copy);
  void (*StateChanged)(TracepointRecord* record, uint32_t state);  // or none
  uint8_t* Buffer;
  uint32_t BufferSize;
};
extern TraceEngineInterface AgentTraceInterface;
uint32_t LogInitialize(TraceEngineInterface* engine, uint32_t flags) AGENT_HOOK;

// --- Monitor rows served outside the monitor (weak here) -------------------------------------
//
// A row handler gets the task ID and the 16 argument slots.  A request field's slot points at
// its value stored at its natural size (a byte for kinds 1 and C, 16 bits for 2, 32 bits for 4,
// A and I), an array's at its elements (character arrays are NUL-terminated); the slots after
// the request's are 4-byte reply words, and a reply array is given by storing its address in
// its word.  Non-zero is success.
using MonitorHandler = uint32_t (*)(uint32_t task, void* const* slots);

uint32_t MonitorSetTracepoint(uint32_t task, void* const* slots) AGENT_HOOK;      // "st"
uint32_t MonitorGetTracepoint(uint32_t task, void* const* slots) AGENT_HOOK;      // "gt"
uint32_t MonitorControlTracepoint(uint32_t task, void* const* slots) AGENT_HOOK;  // "tc"
uint32_t MonitorReadLog(uint32_t task, void* const* slots) AGENT_HOOK;            // "gf"
uint32_t MonitorControlLog(uint32_t task, void* const* slots) AGENT_HOOK;         // "cf"
uint32_t MonitorTraceVersion(uint32_t task, void* const* slots) AGENT_HOOK;       // "tv"
uint32_t MonitorUsage(uint32_t task, void* const* slots) AGENT_HOOK;              // "gp"
