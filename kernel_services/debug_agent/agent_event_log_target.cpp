// Tracepoints on the target: the four slots of every attached task, the hit that the
// breakpoint trap reports (handled in the "Tracepoint callback", then one step over the
// instruction), the slots freed at task close, and the monitor rows "st", "gt", "tc", "gf",
// "cf" and "tv" over the engine of agent_event_log.cpp.
#include "kernel_services/debug_agent/agent_event_log.h"

#include <string.h>

#include "kernel/hooks/console_hooks.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/callback.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_target.h"

namespace {

KernelCallback TracepointCallback;
bool TracepointCallbackReady;

// A reply of a status byte, a count word and the array holds at most the link's payload: the
// array gets what is left of it (a longer one would not go out whole).
constexpr uint32_t kReplyArrayRoom = kLinkMaxPayload - 1 - 4;
static_assert(kReplyArrayRoom <= kAgentReplyBufferSize, "the reply buffer holds it");

uint32_t U4(void* slot) { return *static_cast<uint32_t*>(slot); }
uint32_t* W(void* slot) { return static_cast<uint32_t*>(slot); }
const void** A(void* slot) { return static_cast<const void**>(slot); }

// The slot a record sits in, and its index; 0 when the record is no slot of its task.
AgentTaskRecord* SlotOwner(TracepointRecord* record, uint32_t* index) {
  AgentTaskRecord* r = AgentTaskOf(AgentAttachedTask(record->Task));
  if (!r) return nullptr;
  for (uint32_t i = 0; i < kAgentTracepoints; i++) {
    if (&r->Tracepoints[i].Record == record) {
      *index = i;
      return r;
    }
  }
  return nullptr;
}

bool ListHas(const AgentBreakpoint* list, uint32_t count, uint32_t address) {
  for (uint32_t i = 0; i < count && i < kAgentBreakpoints; i++)
    if (list[i].Address == address) return true;
  return false;
}

// A breakpoint of the task or of its AddressSpace at address takes precedence over a
// tracepoint there.
bool BreakpointAt(TaskRecord* task, uint32_t address) {
  AgentTaskRecord* r = AgentTaskOf(task);
  if (ListHas(r->Breakpoints, r->BreakpointCount, address)) return true;
  AgentSpaceRecord* s = task->Space && task->Space->Virtual ? AgentSpaceOf(task->Space) : nullptr;
  return s && ListHas(s->Breakpoints, s->BreakpointCount, address);
}

void TracepointCallbackRoutine(uint32_t address) { AgentTracepointCallback(address); }

}  // namespace

// --- Slots ----------------------------------------------------------------------------------

TracepointRecord* AgentAllocTracepoint(uint32_t id, uint32_t address) {
  AgentTaskRecord* r = AgentTaskOf(AgentAttachedTask(id));
  if (!r || AgentFindTracepoint(id, address)) return nullptr;
  for (uint32_t i = 0; i < kAgentTracepoints; i++) {
    if (r->TracepointMask & (1u << i)) continue;
    // A slot let go without its record leaving the engine (the end of a session clears the
    // slots) is taken out of the list, and its action copy given back, before it is reused.
    TracepointRecord* stale = &r->Tracepoints[i].Record;
    RemoveTracepointRecord(stale);
    if (stale->Actions) AgentFreeActions(stale->Actions);
    r->TracepointMask |= 1u << i;
    memset(&r->Tracepoints[i], 0, sizeof r->Tracepoints[i]);
    return &r->Tracepoints[i].Record;
  }
  return nullptr;
}

TracepointRecord* AgentFindTracepoint(uint32_t id, uint32_t address) {
  AgentTaskRecord* r = AgentTaskOf(AgentAttachedTask(id));
  if (!r) return nullptr;
  for (uint32_t i = 0; i < kAgentTracepoints; i++)
    if ((r->TracepointMask & (1u << i)) && r->Tracepoints[i].Record.Address == address)
      return &r->Tracepoints[i].Record;
  return nullptr;
}

void AgentFreeTracepoint(TracepointRecord* record) {
  uint32_t index;
  if (AgentTaskRecord* r = SlotOwner(record, &index)) r->TracepointMask &= ~(1u << index);
}

void AgentTimestamp(uint32_t time[2]) {
  uint64_t now = ReadTimeBase();
  time[0] = uint32_t(now >> 32);
  time[1] = uint32_t(now);
}

void AgentDeleteTaskTracepoints(TaskRecord* task) {
  AgentTaskRecord* r = AgentTaskOf(task);
  if (!r) return;
  for (uint32_t i = 0; i < kAgentTracepoints; i++) {
    if (!(r->TracepointMask & (1u << i))) continue;
    ControlTracepoint(&r->Tracepoints[i].Record, kTraceDelete);
    r->TracepointMask &= ~(1u << i);
  }
  r->TracepointStepAddress = 0;
}

// --- Hits -----------------------------------------------------------------------------------

void AgentInitTracepointCallback() {
  InitializeKernelCallback(&TracepointCallback, TracepointCallbackRoutine, "Tracepoint callback");
  TracepointCallbackReady = true;
}

void AgentPostTracepointHit(uint32_t address) {
  // Posted once: a hit while one is pending is the same task's stop, handled by that one.
  if (TracepointCallbackReady) PostKernelCallback(&TracepointCallback, address);
}

void AgentTracepointCallback(uint32_t address) {
  TaskRecord* task = CurrentTaskRecord;
  if (!task || !AgentIsAttached(task) || BreakpointAt(task, address)) return;
  AgentTaskRecord* r = AgentTaskOf(task);
  for (uint32_t i = 0; i < kAgentTracepoints; i++) {
    TracepointRecord* record = &r->Tracepoints[i].Record;
    if (!(r->TracepointMask & (1u << i)) || record->Address != address) continue;
    // Not planted while it is handled: the step runs the instruction it stands on.
    record->State |= kTracepointDisabled;
    if (ConsolePutNamedHex) ConsolePutNamedHex("Trace point hit at address", address);
    if (TracepointHit(record) == kTraceOk) {
      if (AgentResumeTask(task, 1)) r->TracepointStepAddress = address;
    } else {
      AgentResumeTask(task, 0);
    }
  }
}

void AgentTracepointStepDone(TaskRecord* task) {
  AgentTaskRecord* r = AgentTaskOf(task);
  if (!r) return;
  if (TracepointRecord* record = AgentFindTracepoint(AgentTaskId(task), r->TracepointStepAddress))
    record->State = 0;
  r->TracepointStepAddress = 0;
  AgentResumeTask(task, 0);
}

// --- Monitor rows ---------------------------------------------------------------------------

uint32_t MonitorSetTracepoint(uint32_t task, void* const* s) {
  uint32_t address = U4(s[0]), length = U4(s[4]);
  TracepointRecord* record = AgentAllocTracepoint(task, address);
  if (!record) return 0;
  if (AddTracepointRecord(record, task, address, U4(s[1]), U4(s[2]), U4(s[3]), length,
                          static_cast<const uint8_t*>(s[5])) != kTraceOk) {
    AgentFreeTracepoint(record);
    return 0;
  }
  return 1;
}

uint32_t MonitorGetTracepoint(uint32_t task, void* const* s) {
  // Only the task's own, and only those still in a slot (a session's end may have let them go).
  TracepointRecord* record = NextTracepointRecord(U4(s[0]));
  while (record && (record->Task != task || AgentFindTracepoint(task, record->Address) != record))
    record = NextTracepointRecord(0);
  if (!record) return 0;
  *W(s[1]) = record->State;
  *W(s[2]) = record->Address;
  *W(s[3]) = record->Type;
  *W(s[4]) = record->Window;
  *W(s[5]) = record->CountLimit;
  *W(s[6]) = record->ActionLength;
  *A(s[7]) = record->Actions;
  return 1;
}

uint32_t MonitorControlTracepoint(uint32_t task, void* const* s) {
  TracepointRecord* record = AgentFindTracepoint(task, U4(s[0]));
  uint32_t control = U4(s[1]);
  if (!record || ControlTracepoint(record, control) != kTraceOk) return 0;
  if (control == kTraceDelete) AgentFreeTracepoint(record);
  return 1;
}

uint32_t MonitorReadLog(uint32_t, void* const* s) {
  uint32_t bytes = U4(s[1]);
  if (bytes > kReplyArrayRoom) bytes = kReplyArrayRoom;
  *W(s[2]) = LogRead(AgentReplyBuffer, U4(s[0]), bytes);
  *A(s[3]) = AgentReplyBuffer;
  return 1;
}

uint32_t MonitorControlLog(uint32_t, void* const* s) {
  uint32_t control = U4(s[0]);
  *W(s[4]) = LogSize();
  if (control == 0) return 1;
  if (control != 1) return 0;
  LogConsume(U4(s[2]));
  return 1;
}

uint32_t MonitorTraceVersion(uint32_t, void* const* s) {
  *W(s[0]) = 1;
  *W(s[1]) = 0;
  return 1;
}
