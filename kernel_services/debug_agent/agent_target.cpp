// The agent's hold on the target: attachment, event bits and the notifications made of them,
// task control, system halts and groups, breakpoints, registers and memory, and the kernel's
// hooks for tasks.
#include "kernel_services/debug_agent/agent_target.h"

#include "kernel/clocks/clock.h"
#include "kernel/memory/memory_region.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_monitor.h"

// Holds the tasks attached to the debug agent and carries out on them what the host asks.
// AgentAddTask gives a task a record and links it into a ring, where commands look it up by ID.
// Events are posted as bits in the record, which queue the task on a pending list;
// AgentProduceNotification takes the head, sends one message and queues the task again while bits
// remain. Breakpoints are kept as address lists, written into code by AgentInsertBreakpoints and
// taken out by AgentRemoveBreakpoints.
TaskRecord* AgentTaskRing;
AddressSpaceRecord* AgentSpaceRing;
TaskRecord* AgentPendingHead;
TaskRecord* AgentPendingTail;
// Sets the interval between routine reports about one task: AgentProduceNotification shifts the
// tick rate left by it, so at 100 ticks a second a shift of 1 gives 200 ticks, or two seconds.
uint32_t NotifyIntervalShift;
uint32_t AgentStepping;
uint32_t AgentMemoryAccessActive;
// When nonzero, AgentResumeSystem also restarts tasks stopped at a breakpoint or watchpoint; when
// 0 those stay stopped while the system goes on.
uint32_t AgentResumeOnSystemResume;
// A pseudo task in the ring beside the real ones. The control methods test for it before they
// halt, step or resume, the profile-full event is the one post it accepts, and it keeps its record
// after a detach.
TaskRecord AgentSystemTask;

// The loader's words the agent sets (absent in images without the loader).
extern volatile uint32_t ImageAddress __attribute__((weak));
extern volatile uint8_t NoNetworkLoad __attribute__((weak));
// The kernel shell's flag command (absent until the shell is linked): 0 on success.
uint32_t ShellSetFlag(uint32_t property, uint32_t id, uint32_t value) __attribute__((weak));
// The bounds of the download region, as the kernel service found it (0 until then).
extern uint32_t DownloadRegionStart __attribute__((weak));
extern uint32_t DownloadRegionEnd __attribute__((weak));

namespace {

constexpr uint32_t kNoProcess = kTaskNoProcess;
// A saved code byte is at most 0xFF, so this value cannot be mistaken for one.
// AgentInsertBreakpoints also uses it to say that no address is to be skipped.
constexpr uint32_t kNotPlanted = 0xFFFFFFFF;
constexpr uint32_t kMaxFrameWords = 20;
constexpr uint32_t kProcessorId = 0x41007;
constexpr uint32_t kCapabilities = 0x1382278;
// The x86 breakpoint instruction is one byte long, so it fits over the start of an instruction of
// whatever length without touching the next.
constexpr uint8_t kInt3 = 0xCC;

// --- Agent records ----------------------------------------------------------------------------

// Records come from a pool in agent memory, grown by KernelSpace pages when it runs dry; a
// detached task's record goes back to it.
constexpr uint32_t kStaticRecords = 24;
AgentTaskRecord StaticRecords[kStaticRecords];
AgentTaskRecord* FreeRecords;
bool PoolStarted;

// The free list reuses RingNext as its link, so a record must be out of the task ring before it
// comes here.
void FreeRecord(AgentTaskRecord* r) {
  r->RingNext = reinterpret_cast<TaskRecord*>(FreeRecords);
  FreeRecords = r;
}

AgentTaskRecord* TakeRecord() {
  // The static array goes onto the free list at the first request, so the first 24 records need no
  // page.
  if (!PoolStarted) {
    PoolStarted = true;
    for (AgentTaskRecord& r : StaticRecords) FreeRecord(&r);
  }
  if (!FreeRecords) {
    uint8_t* page = static_cast<uint8_t*>(TakePageFromAddressSpace(KernelSpace));
    if (!page) return nullptr;
    // Cuts the page into whole records; bytes at its end too few for another record stay unused.
    for (uint32_t i = 0; i + sizeof(AgentTaskRecord) <= kPageSize; i += sizeof(AgentTaskRecord))
      FreeRecord(reinterpret_cast<AgentTaskRecord*>(page + i));
  }
  AgentTaskRecord* r = FreeRecords;
  // The link has to be read before the record is cleared, since clearing wipes RingNext as well.
  FreeRecords = reinterpret_cast<AgentTaskRecord*>(r->RingNext);
  *r = {};
  return r;
}

AgentTaskRecord* Rec(TaskRecord* task) { return AgentTaskOf(task); }

// --- Rings and lists --------------------------------------------------------------------------

void RingInsert(TaskRecord* task) { AgentRingAppend(AgentTaskRing, task, Rec); }
void RingRemove(TaskRecord* task) { AgentRingRemove(AgentTaskRing, task, Rec); }

// Tasks join at the tail and are taken from the head, which gives them their turns in order.
void AppendPending(TaskRecord* task) {
  Rec(task)->PendingNext = nullptr;
  if (AgentPendingTail) Rec(AgentPendingTail)->PendingNext = task;
  else AgentPendingHead = task;
  AgentPendingTail = task;
}

TaskRecord* TakeFirstPending() {
  TaskRecord* task = AgentPendingHead;
  if (!task) return nullptr;
  AgentPendingHead = Rec(task)->PendingNext;
  // AppendPending recognises an empty list by its tail; a stale tail here would link the next task
  // behind one that is no longer queued, and the head would miss it.
  if (!AgentPendingHead) AgentPendingTail = nullptr;
  Rec(task)->PendingNext = nullptr;
  return task;
}

void UnlinkPending(TaskRecord* task) {
  TaskRecord* previous = nullptr;
  for (TaskRecord* t = AgentPendingHead; t; previous = t, t = Rec(t)->PendingNext) {
    if (t != task) continue;
    TaskRecord* next = Rec(t)->PendingNext;
    if (previous) Rec(previous)->PendingNext = next;
    else AgentPendingHead = next;
    // When the last entry goes, the one before it becomes the tail, or null if it was alone.
    if (AgentPendingTail == t) AgentPendingTail = previous;
    Rec(t)->PendingNext = nullptr;
    return;
  }
}

// The tasks a walk visits: the ring as it stands when the walk starts, robust to the walk
// detaching the task it is at.
template <typename F>
void ForEachAttached(F f) {
  TaskRecord* task = AgentTaskRing;
  if (!task) return;
  TaskRecord* last = Rec(task)->RingPrevious;
  for (;;) {
    // The next task and the end test are settled before f runs, because f may detach this task and
    // give its record back. f must not detach another task, which could leave next or last
    // pointing outside the ring.
    TaskRecord* next = Rec(task)->RingNext;
    bool end = task == last;
    f(task);
    if (end || !AgentTaskRing) return;
    task = next;
  }
}

bool Dead(TaskRecord* task) {
  return task->Status == kTaskExited || task->Status == kTaskTerminated ||
         task->Status == kNoProcess;
}

// The closer is the one the kernel's close recorded in the task's own Closer word (the agent's
// record word is taken too, should anything have put one there); it waits "pending" and only
// then is it resumed.
void ResumeCloser(TaskRecord* task, AgentTaskRecord* r) {
  TaskRecord* closer = task->Closer ? task->Closer : r->Closer;
  // Both words are cleared before the resume, so one close resumes its closer once.
  task->Closer = nullptr;
  r->Closer = nullptr;
  if (closer && closer->Status == kTaskPending) ResumeTask(closer, 0);
}

// --- Breakpoint lists -------------------------------------------------------------------------

bool ListHas(const AgentBreakpoint* list, uint32_t count, uint32_t address) {
  for (uint32_t i = 0; i < count; i++)
    if (list[i].Address == address) return true;
  return false;
}

bool ListAdd(AgentBreakpoint* list, uint32_t* count, uint32_t address, uint32_t group) {
  // Refusing duplicates keeps one entry, and so one saved byte, for an address in a list. The new
  // entry counts as not planted until AgentInsertBreakpoints writes the code.
  if (*count >= kAgentBreakpoints || ListHas(list, *count, address)) return false;
  list[(*count)++] = {address, kNotPlanted, group};
  return true;
}

bool ListRemove(AgentBreakpoint* list, uint32_t* count, uint32_t address) {
  for (uint32_t i = 0; i < *count; i++) {
    if (list[i].Address != address) continue;
    // Later entries move down together with their saved bytes and keep their order: removing the
    // first of three puts the second at index 0.
    for (uint32_t j = i + 1; j < *count; j++) list[j - 1] = list[j];
    (*count)--;
    return true;
  }
  return false;
}

bool TracepointActive(const TracepointSlot& slot, uint32_t index, uint32_t mask) {
  // The slot's index picks its bit, so index 3 tests mask 0x8; a slot with its bit set still does
  // not count while its record is marked disabled.
  return (mask & (1u << index)) && !(slot.Record.State & kTracepointDisabled);
}

void Plant(AddressSpaceRecord* space, uint32_t address, uint32_t* saved, uint32_t skip) {
  // The breakpoint under a stepping task's PC is left out, or the task would trap there again
  // without executing the instruction it has to get past.
  if (address == skip) {
    *saved = kNotPlanted;
    return;
  }
  AgentWriteCodeWord(space, address, kAgentBreakpointWord, saved);
}

void Unplant(AddressSpaceRecord* space, uint32_t address, uint32_t* saved) {
  // Nothing was written for this entry, so there is no byte to put back. Setting the mark again
  // after a restore keeps a second removal from writing old code.
  if (*saved == kNotPlanted) return;
  AgentWriteCodeWord(space, address, *saved, nullptr);
  *saved = kNotPlanted;
}

// --- Tasks --------------------------------------------------------------------------------------

uint32_t StackHighWater(TaskRecord* task) {
  // The bytes below the stack's top that no longer hold the free-stack fill.
  static const char kFill[8] = {'F', 'R', 'E', 'E', 'S', 'T', 'A', 'K'};
  uint32_t low = task->StackLow, high = task->StackHigh;
  if (!task->Space || high <= low) return 0;
  // Climbs from the low end in steps of 8 bytes until the fill pattern breaks. For a stack from
  // 0x1000 to 0x2000 with the fill intact up to 0x1C00 the answer is 0x400. A word that cannot be
  // read gives 0.
  uint32_t at = low;
  for (; at + 8 <= high; at += 8) {
    bool fill = true;
    for (uint32_t i = 0; i < 8 && fill; i += 4) {
      uint32_t word;
      if (!AgentRead(task->Space, at + i, 4, &word)) return 0;
      // Builds the word as a little-endian read returns it: F, R, E, E give 0x45455246.
      uint32_t want = uint32_t(uint8_t(kFill[i])) | uint32_t(uint8_t(kFill[i + 1])) << 8 |
                      uint32_t(uint8_t(kFill[i + 2])) << 16 | uint32_t(uint8_t(kFill[i + 3])) << 24;
      fill = word == want;
    }
    if (!fill) break;
  }
  return high - at;
}

// Returns the number of frame words and sets the PC. Without the kernel's hook the PC is still
// given, with no words, so callers need no case of their own.
uint32_t CallFrame(TaskRecord* task, uint32_t* pc, uint32_t* words) {
  if (GetTaskCallFrame) return GetTaskCallFrame(task, pc, words, kMaxFrameWords);
  *pc = AgentTaskPc(task);
  return 0;
}

uint32_t Priority(TaskRecord* task) { return task->SchedulingPriority; }
uint32_t ExecutableName(TaskRecord* task) { return uint32_t(uintptr_t(task->ExecutableBuffer)); }

// Commands that step, start, halt or terminate tasks are refused while the whole system is halted;
// AgentResumeSystem ends that state.
bool HaltedRefuses() { return SystemHalted != 0; }

void Halt(TaskRecord* task) {
  task->RunFlags &= ~7u;
  HaltTaskActivity(task, kTaskHalted);
}

// Leaves out the System pseudo task and dead tasks, so a group halt does not turn an exited task
// into a halted one.
void GroupHalt(TaskRecord* task) {
  if (task == &AgentSystemTask || Dead(task)) return;
  HaltTaskActivity(task, kTaskGroupHalted);
}

// Group 2 takes in every attached task. Groups 0x20 to 0x3F each stand for one bit of the record's
// mask, so 0x25 tests bit 5. Other numbers match no task here and are sorted out by the callers.
bool InGroup(TaskRecord* task, uint32_t group) {
  if (group == 2) return true;
  if (group >= 0x20 && group <= 0x3f) return Rec(task)->GroupMask & (1u << (group - 0x20));
  return false;
}

// Runs when a breakpoint with a halt group is hit. Groups 1 and 3 halt the whole system without
// posting events to the current task, numbers from 0x40 up are compared with address space IDs,
// and the rest go to InGroup.
void HaltGroup(uint32_t group) {
  if (group == 1 || group == 3) {
    AgentHaltSystem(1);
    if (group == 3) AgentPrintLine("Attempt to halt cluster failed.");
    return;
  }
  ForEachAttached([&](TaskRecord* t) {
    if (group >= 0x40 ? AgentSpaceId(t->Space) == group : InGroup(t, group)) GroupHalt(t);
  });
}

}  // namespace

// --- Identities -----------------------------------------------------------------------------

bool AgentIsAttached(TaskRecord* task) {
  AgentTaskRecord* r = Rec(task);
  // Having a record is not enough: Attachment must also hold the task's present ID, which
  // AgentAddTask stores and AgentDetachFromTask resets to 0.
  return r && r->Attachment == AgentTaskId(task);
}

int AgentTaskAttached(TaskRecord* task) { return AgentIsAttached(task) ? 1 : 0; }

int AgentTaskHostAttached(TaskRecord* task) {
  return AgentIsAttached(task) && AgentTaskOf(task)->HostAttached ? 1 : 0;
}

// Walks the whole ring, keeps the first match and gives null for an ID that is not attached, which
// the commands turn into a refusal.
TaskRecord* AgentAttachedTask(uint32_t id) {
  TaskRecord* found = nullptr;
  ForEachAttached([&](TaskRecord* t) {
    if (!found && AgentTaskId(t) == id) found = t;
  });
  return found;
}

// Null starts the walk, and null comes back once the ring returns to its head. The task passed in
// must still be attached, since its record supplies the next link.
TaskRecord* AgentNextTask(TaskRecord* task) {
  if (!AgentTaskRing) return nullptr;
  if (!task) return AgentTaskRing;
  TaskRecord* next = Rec(task)->RingNext;
  return next == AgentTaskRing ? nullptr : next;
}

uint32_t AgentTaskPc(TaskRecord* task) { return GetTaskProgramCounter(task); }

bool AgentTaskNamed(TaskRecord* task, const char* prefix) {
  uint32_t n = 0;
  // The name is counted by NameLength, so the length is tested before a character is read; a name
  // shorter than the prefix does not match.
  for (; prefix[n]; n++)
    if (n >= task->NameLength || !task->NameBuffer || task->NameBuffer[n] != prefix[n])
      return false;
  return true;
}

bool AgentTaskReachesKernel(uint32_t id) {
  TaskRecord* task = AgentAttachedTask(id);
  // True for the System pseudo task, a task without a space and one whose space is not Virtual; an
  // ID that is not attached gives false.
  return task && (task == &AgentSystemTask || !task->Space || !task->Space->Virtual);
}

// --- Memory ---------------------------------------------------------------------------------

bool AgentRead(AddressSpaceRecord* space, uint32_t address, uint32_t size, uint32_t* value) {
  // The protected ranges are checked for spaces that are not Virtual. On this refusal, as on a
  // failed read, value is left as it was, so a caller must look at the result before using it.
  if (!space->Virtual && AgentProtectedRange(address, size)) return false;
  AgentMemoryAccessActive = 1;
  uint32_t v = 0;
  Error e = SafeReadMemory(space, address, size, kSafePrivileged, &v);
  AgentMemoryAccessActive = 0;
  if (e != Success) return false;
  *value = v;
  return true;
}

// AgentMemoryAccessActive is up just for the access and comes down before the result is judged, so
// a failure does not leave it set.
bool AgentWrite(AddressSpaceRecord* space, uint32_t address, uint32_t size, uint32_t value) {
  AgentMemoryAccessActive = 1;
  Error e = SafeWriteMemory(space, address, size, kSafePrivileged, value);
  AgentMemoryAccessActive = 0;
  return e == Success;
}

namespace {

AddressSpaceRecord* SpaceOf(TaskRecord* task) {
  return task == &AgentSystemTask || !task->Space ? KernelSpace : task->Space;
}

bool ValidSize(uint32_t size) { return size == 1 || size == 2 || size == 4; }

}  // namespace

uint32_t AgentReadRegister(uint32_t id, uint32_t number, uint32_t* value) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task) return 0;
  return GetTaskRegister(task, number, value, true) == Success ? 1 : 0;
}

// Unlike AgentReadRegister, this refuses the System pseudo task.
uint32_t AgentWriteRegister(uint32_t id, uint32_t number, uint32_t value) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task || task == &AgentSystemTask) return 0;
  return SetTaskRegister(task, number, value, true) == Success ? 1 : 0;
}

// Sizes other than 1, 2 and 4, and IDs that are not attached, answer 0 before memory is touched.
// The second argument is not used: the space follows from the task.
uint32_t AgentReadMemory(uint32_t id, uint32_t, uint32_t address, uint32_t* value, uint32_t size) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task || !ValidSize(size)) return 0;
  return AgentRead(SpaceOf(task), address, size, value) ? 1 : 0;
}

uint32_t AgentWriteMemory(uint32_t id, uint32_t, uint32_t address, uint32_t value, uint32_t size) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task || !ValidSize(size)) return 0;
  return AgentWrite(SpaceOf(task), address, size, value) ? 1 : 0;
}

uint32_t AgentWriteVerified(uint32_t id, uint32_t space, uint32_t address, uint32_t value,
                            uint32_t size) {
  if (!AgentWriteMemory(id, space, address, value, size)) return 0;
  uint32_t back = 0;
  if (!AgentReadMemory(id, space, address, &back, size)) return 0;
  // Limits the comparison to the bytes written: size 2 gives 0xFFFF. Size 4 is set apart because
  // shifting a 32-bit value by 32 is undefined.
  uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  return (back & mask) == (value & mask) ? 1 : 0;
}

uint32_t AgentFillMemory(uint32_t id, uint32_t, uint32_t address, uint32_t value,
                         uint32_t count) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task) return 0;
  AgentMemoryAccessActive = 1;
  Error e;
  // Address and count are passed by pointer, so a call that ends with Preempted can leave its
  // progress in them and the next one goes on from there.
  do {
    e = FillMemory(SpaceOf(task), &address, uint8_t(value), &count);
  } while (e == Preempted);
  AgentMemoryAccessActive = 0;
  return e == Success ? 1 : 0;
}

void AgentMemoryWritten(uint32_t, uint32_t, uint32_t) {}

// Planting and restoring both come through here: kAgentBreakpointWord plants, while another word
// has its low byte written back. When planting, saved receives the displaced byte, or kNotPlanted
// if the code was not changed; it may be null.
void AgentWriteCodeWord(AddressSpaceRecord* space, uint32_t address, uint32_t word,
                        uint32_t* saved) {
  // The breakpoint is an int3 in the instruction's first byte; the byte it displaced is kept.
  uint32_t byte;
  if (!AgentRead(space, address, 1, &byte)) {
    if (saved) *saved = kNotPlanted;
    return;
  }
  if (word == kAgentBreakpointWord) {
    // An int3 already here is the program's own or was planted for another entry with this
    // address. This entry is marked as not planted; had it saved 0xCC, its removal could write a
    // breakpoint back into the code.
    if (byte == kInt3) {
      if (saved) *saved = kNotPlanted;
      return;
    }
    if (!AgentWrite(space, address, 1, kInt3)) {
      if (saved) *saved = kNotPlanted;
      return;
    }
    if (saved) *saved = byte;
    return;
  }
  AgentWrite(space, address, 1, word & 0xFF);
  if (saved) *saved = byte;
}

// --- Attachment -----------------------------------------------------------------------------

void AgentAddTask(TaskRecord* task) {
  if (!task || AgentIsAttached(task)) return;
  // A task that is not attached but still has a record, as the System task has after a detach,
  // gets it back cleared. Otherwise one comes from the pool, and if none can be had the task stays
  // unattached.
  AgentTaskRecord* r = Rec(task);
  if (!r) {
    r = TakeRecord();
    if (!r) return;
    task->AgentWords[kAgentRecordWord] = uint32_t(uintptr_t(r));
  } else {
    *r = {};
  }
  r->Task = task;
  RingInsert(task);
  // Must be set before the post below, because AgentPostTaskEvent drops events for a task that is
  // not attached.
  r->Attachment = AgentTaskId(task);
  r->FreeWatchpoints = 0xFFFF;
  AgentPostTaskEvent(task, kAgentEventTaskAdded);
}

// Ends the agent's hold on a task. With keep_running 0 the task's PC and a reason are noted and it
// is halted as kNoProcess; with 1 it runs on without the agent.
void AgentDetachFromTask(TaskRecord* task, uint32_t keep_running) {
  if (!AgentIsAttached(task)) return;
  AgentTaskRecord* r = Rec(task);
  r->Profile.Rate = 0;
  // Cleared before the halt, so that events posted while the task is being stopped are dropped and
  // do not queue it again.
  r->Attachment = 0;
  if (!keep_running) {
    r->HaltReason = 7;
    r->HaltPc = AgentTaskPc(task);
    HaltTaskActivity(task, kNoProcess);
  }
  // Both lists are linked through the record, so the task has to leave them before the record
  // returns to the pool, where RingNext gets another use.
  UnlinkPending(task);
  RingRemove(task);
  ResumeCloser(task, r);
  // Its tracepoints leave the engine with it: their records live in the record given back.
  if (AgentDeleteTaskTracepoints) AgentDeleteTaskTracepoints(task);
  if (task != &AgentSystemTask) {
    task->AgentWords[kAgentRecordWord] = 0;
    FreeRecord(r);
  }
}

// Events gather as bits, so one posted twice before it is sent is reported once. Posts for tasks
// that are not attached or have no process are dropped.
void AgentPostTaskEvent(TaskRecord* task, uint32_t bits) {
  AgentTaskRecord* r = Rec(task);
  if (!r || !AgentIsAttached(task)) return;
  // This compares the whole value, not one bit: the System task accepts a post of the profile-full
  // event and nothing combined with it.
  if (task == &AgentSystemTask && bits != kAgentEventProfileFull) return;
  // A task the host already holds is not announced again. The test is for this bit alone, so a
  // post that combines it with others passes.
  if (bits == kAgentEventTaskAdded && r->HostAttached) return;
  if (task->Status == kNoProcess) return;
  // Copied at the time of the post, because the task's word may have changed by the time the event
  // is sent.
  if (bits & kAgentEventReason) r->HostCallReason = task->AgentWords[kAgentHostCallReasonWord];
  // A task joins the list with its first bit; later bits ride on the same entry.
  if (!r->PendingEvents) AppendPending(task);
  r->PendingEvents |= bits;
}

// Unlinking and clearing go together: AgentPostTaskEvent queues a task only when no bit is set, so
// leftover bits would keep it off the list.
void AgentRemovePendingTask(TaskRecord* task) {
  if (!Rec(task)) return;
  UnlinkPending(task);
  Rec(task)->PendingEvents = 0;
}

void AgentProcessPendingEvent(TaskRecord* closing) {
  // A closing task that is dead but has nothing pending is let go at once: its close waits
  // for nothing else.
  if (closing && AgentIsAttached(closing) && Dead(closing) &&
      !(Rec(closing)->PendingEvents & kAgentEventStatus)) {
    AgentRemovePendingTask(closing);
    AgentDetachFromTask(closing, 0);
    return;
  }
  // In the other cases the head of the list gets one turn. A dead task with its status pending is
  // detached without a message; another goes to the tail, so the next call meets a different task.
  TaskRecord* task = TakeFirstPending();
  if (!task) return;
  AgentTaskRecord* r = Rec(task);
  if ((r->PendingEvents & kAgentEventStatus) && Dead(task)) {
    r->PendingEvents = 0;
    AgentDetachFromTask(task, 0);
    return;
  }
  AppendPending(task);
}

// --- Notifications --------------------------------------------------------------------------

uint32_t AgentProduceNotification() {
  // Sends at most one message, for one task. The order of the branches below is the order in which
  // a task's waiting events go out, beginning with a new process and ending with a group halt.
  TaskRecord* task = TakeFirstPending();
  if (!task) return 0;
  AgentTaskRecord* r = Rec(task);
  uint32_t id = AgentTaskId(task);
  // A task with this name prefix is detached but left running, and the answer is 0 because no
  // message went out.
  if (AgentTaskNamed(task, "__HT_")) {
    r->PendingEvents = 0;
    AgentDetachFromTask(task, 1);
    return 0;
  }
  // The stamps hold 16 bits, so the tick count is cut to match. With a limit of 200, stamp 100 and
  // now 150 must wait. After a wrap now is below the stamp and the report is allowed: stamp 65000
  // and now 100 passes at once.
  uint32_t now = AgentTickCount() & 0xFFFF;
  uint32_t limit = AgentTickRate() << NotifyIntervalShift;
  auto allowed = [&](uint32_t stamp, bool at_once) {
    return at_once || now < stamp || now - stamp > limit;
  };
  // The interval applies to the four states named here; a task in another state is reported
  // without waiting.
  bool stops = task->Status != kTaskRunning && task->Status != kTaskStepping &&
               task->Status != kTaskPending && task->Status != kTaskInSystemCall;
  uint32_t& bits = r->PendingEvents;
  uint32_t status_stamp = r->NotifyStamps & 0xFFFF, priority_stamp = r->NotifyStamps >> 16;
  bool status_ok = allowed(status_stamp, stops);
  // While a status is also waiting, the priority follows the status limit, so it cannot go out
  // ahead of a status that is being held back.
  bool priority_ok = bits & kAgentEventStatus ? status_ok : allowed(priority_stamp, false);
  uint32_t words[kMaxFrameWords];
  bool sent = true;
  if (bits & kAgentEventNewProcess) {
    uint32_t pc = 0;
    uint32_t n = CallFrame(task, &pc, words);
    sent = NotifyProcessEvent(id, 14, Priority(task), ExecutableName(task), pc, n, words);
    if (sent) bits &= ~kAgentEventNewProcess;
  } else if (bits & kAgentEventTaskAdded) {
    sent = NotifyProcessEvent(id, task->Status == kTaskRunning ? 0 : 0x80, Priority(task),
                              ExecutableName(task), 0xFFFFFFFF, 0, nullptr);
    if (sent) bits &= ~kAgentEventTaskAdded;
  } else if (bits & kAgentEventSystemCall) {
    sent = NotifySystemCall(id, r->HostCallArgumentCount, &r->HostCallCode);
    if (sent) bits &= ~kAgentEventSystemCall;
  } else if (((bits & kAgentEventStatus) && status_ok) || (bits & kAgentEventSystemResumed)) {
    // With both bits set, this pass clears SystemResumed and leaves the status bit for a later
    // turn. SystemResumed also brings the report out without regard to the interval.
    uint32_t clear = bits & kAgentEventSystemResumed ? kAgentEventSystemResumed
                                                      : kAgentEventStatus;
    uint32_t status = task->Status;
    if (status == kTaskInSystemCall || status == kTaskNewProcess) {
      // No message is sent for these two states; the bit is dropped and the call still counts as a
      // success.
      bits &= ~clear;
    } else {
      if (status == kTaskStoppedByBreakpoint || status == kTaskStepped ||
          status == kTaskHalted || status == kTaskPending) {
        uint32_t size = task->StackHigh > task->StackLow ? task->StackHigh - task->StackLow : 0;
        uint32_t high = StackHighWater(task);
        // Packs two 32-bit numbers with their upper halves in Detail1 and lower halves in Detail2.
        // A high-water mark of 0x12345 in a stack of 0x20000 bytes gives 0x00010002 and
        // 0x23450000.
        task->Detail1 = (high & 0xFFFF0000) | (size >> 16);
        task->Detail2 = (high << 16) | (size & 0xFFFF);
      }
      // The PC and call frame are gathered for these states; the others report 0xFFFFFFFF and no
      // frame words.
      bool framed = (status >= 1 && status <= 4) || status == kTaskStoppedByWatchpoint;
      uint32_t pc = 0xFFFFFFFF, n = 0;
      if (framed) n = CallFrame(task, &pc, words);
      if (status == kTaskRunning)
        sent = NotifyProcessEvent(id, 0, Priority(task), ExecutableName(task), 0xFFFFFFFF, 0,
                                  nullptr);
      else
        sent = NotifyProcessEvent(id, status, task->Detail1, task->Detail2, pc, n, words);
      // The bit and the stamp change after a successful send, so a message that could not go out
      // is tried again on a later turn.
      if (sent) {
        bits &= ~clear;
        r->NotifyStamps = (r->NotifyStamps & 0xFFFF0000) | now;
      }
    }
  } else if ((bits & kAgentEventPriority) && priority_ok) {
    sent = NotifyProcessEvent(id, 20, Priority(task), ExecutableName(task), 0xFFFFFFFF, 0,
                              nullptr);
    if (sent) {
      bits &= ~kAgentEventPriority;
      r->NotifyStamps = (r->NotifyStamps & 0xFFFF) | now << 16;
    }
  } else if (bits & kAgentEventProfileFull) {
    sent = NotifyProcessEvent(id, 17, task->Detail1, task->Detail2, 0xFFFFFFFF, 0, nullptr);
    if (sent) bits &= ~kAgentEventProfileFull;
  } else if (bits & kAgentEventReason) {
    // Uses the reason copied by AgentPostTaskEvent and replaces whatever Detail1 held.
    task->Detail1 = r->HostCallReason;
    sent = NotifyProcessEvent(id, 8, task->Detail1, task->Detail2, 0xFFFFFFFF, 0, nullptr);
    if (sent) bits &= ~kAgentEventReason;
  } else if (bits & kAgentEventSystemHalted) {
    sent = NotifyProcessEvent(id, 23, task->Detail1, task->Detail2, 0xFFFFFFFF, 0, nullptr);
    if (sent) bits &= ~kAgentEventSystemHalted;
  } else if (bits & kAgentEventGroupHalt) {
    sent = NotifyProcessEvent(id, 22, task->Detail1, task->Detail2, 0xFFFFFFFF, 0, nullptr);
    if (sent) bits &= ~kAgentEventGroupHalt;
  }
  // Leftover events put the task behind the others that wait. The closer is resumed once no bit is
  // left, so a close lasts until the last event has been dealt with, and an exited task is
  // detached after that.
  if (bits) {
    AppendPending(task);
  } else {
    ResumeCloser(task, r);
    if (task->Status == kTaskExited || task->Status == kTaskTerminated)
      AgentDetachFromTask(task, 0);
  }
  return sent ? 1 : 0;
}

// --- Task control ---------------------------------------------------------------------------

uint32_t AgentResumeTask(TaskRecord* task, uint32_t step) {
  // Counts as done for the System pseudo task, so AgentDetachTask with resume succeeds on it.
  if (task == &AgentSystemTask) return 1;
  task->RunFlags |= kRunResumedByDebugger;
  uint32_t pc = AgentTaskPc(task);
  // A breakpoint under the task's PC, or a watched page it must get past, is stepped over.
  if (AgentIsBreakpointAddress(task, pc) || AgentWatchStepOpen(task->Space)) {
    // A user's step carries kRunUserStep, which makes AgentStepCompleted let it stop. A plain go
    // becomes a step without that mark, and AgentStepCompleted sets the task running again once it
    // is past the address.
    if (step) {
      task->RunFlags |= kRunStepOverBreakpoint | kRunUserStep;
    } else {
      task->RunFlags |= kRunStepOverBreakpoint;
      step = 1;
    }
  }
  return ResumeTask(task, step) == Success ? 1 : 0;
}

uint32_t AgentStepTask(uint32_t id, uint32_t) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task || HaltedRefuses() || task == &AgentSystemTask) return 0;
  if (!task->Space || !task->Space->Virtual) return 0;  // kernel code is not stepped
  // AgentBreakpointHit sets this back to 0.
  AgentStepping = 1;
  return AgentResumeTask(task, 1);
}

uint32_t AgentGoTask(uint32_t id, uint32_t, uint32_t) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task || HaltedRefuses()) return 0;
  // A task already under way is not resumed. The answer is then 1 if it is being profiled, through
  // its own record or its space's, and 0 if not.
  if (task->Status == kTaskRunning || task->Status == kTaskInSystemCall) {
    AgentTaskRecord* r = Rec(task);
    bool profiled = r->Profile.Rate ||
                    (task->Space && AgentSpaceOf(task->Space)->Profile.Rate);
    return profiled ? 1 : 0;
  }
  return AgentResumeTask(task, 0);
}

// Type 0 halts one task, type 1 the attached tasks of the space that id names, type 4 every
// attached task; other types are refused. The frame words lie in a static array, so the next halt
// of a single task overwrites what registers points to.
uint32_t AgentHaltTask(uint32_t id, uint32_t type, uint32_t* halted_at, uint32_t* changed,
                       const void** registers) {
  static uint32_t words[kMaxFrameWords];
  if (HaltedRefuses()) return 0;
  *changed = 0;
  *registers = words;
  if (type == 0) {
    TaskRecord* task = AgentAttachedTask(id);
    if (!task || task == &AgentSystemTask) return 0;
    // The frame is taken before the halt, so it shows where the task was when the command came.
    uint32_t pc = 0;
    *changed = CallFrame(task, &pc, words);
    *halted_at = pc;
    Halt(task);
    return 1;
  }
  if (type == 1) {
    AddressSpaceRecord* space = AgentAttachedSpace(id);
    if (!space) return 0;
    ForEachAttached([&](TaskRecord* t) {
      if (t->Space == space) GroupHalt(t);
    });
    return 1;
  }
  if (type == 4) {
    ForEachAttached(GroupHalt);
    return 1;
  }
  return 0;
}

// The task stays attached after the halt, so that its end can still be reported;
// AgentProduceNotification detaches it once its events are gone.
uint32_t AgentTerminateTask(uint32_t id) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task || task == &AgentSystemTask || HaltedRefuses()) return 0;
  AgentTaskRecord* r = Rec(task);
  r->HaltReason = 6;
  r->HaltPc = AgentTaskPc(task);
  HaltTaskActivity(task, kTaskTerminated);
  return 1;
}

// The task must already be in the ring; this marks it as held by the host. If a requested halt is
// refused, the mark is not set. An exited or terminated task is marked without being halted.
uint32_t AgentAttachTask(uint32_t id, uint32_t halt) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task || task == &AgentSystemTask) return 0;
  if (halt) {
    if (HaltedRefuses()) return 0;
    if (task->Status != kTaskExited && task->Status != kTaskTerminated) Halt(task);
  }
  Rec(task)->HostAttached = 1;
  return 1;
}

uint32_t AgentDetachTask(uint32_t id, uint32_t resume) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task) return 0;
  // A task in a system call is released without a resume. If a resume fails, the answer is 0 and
  // the host keeps the task.
  if (resume && task->Status != kTaskInSystemCall && !AgentResumeTask(task, 0)) return 0;
  Rec(task)->HostAttached = 0;
  return 1;
}

void AgentHaltSystem(uint32_t except_current) {
  if (SystemHalted) return;
  if (FreezeTimeBase) FreezeTimeBase();
  ForEachAttached([&](TaskRecord* t) {
    // With except_current set, the current task is spared the events, not the halt itself:
    // SystemHalted still goes up for the whole system.
    if (t == &AgentSystemTask || (except_current && t == CurrentTaskRecord)) return;
    AgentTaskRecord* r = Rec(t);
    r->NotifyStamps &= 0xFFFF0000;
    r->PendingEvents &= ~kAgentEventSystemResumed;
    AgentPostTaskEvent(t, kAgentEventStatus | kAgentEventSystemHalted);
  });
  // Raised after the events are posted. AgentWakeUp(3) then queues the service callback, whose
  // routine serves the link once more while SystemHalted is set.
  SystemHalted = 1;
  AgentWakeUp(3);
}

// Undoes AgentHaltSystem. Stopped tasks are restarted through AgentResumeTask directly, since the
// flag is still set during the walk and the go command would refuse.
void AgentResumeSystem() {
  if (!SystemHalted) return;
  if (ThawTimeBase) ThawTimeBase();
  ForEachAttached([&](TaskRecord* t) {
    if (t == &AgentSystemTask) return;
    if (AgentResumeOnSystemResume &&
        (t->Status == kTaskStoppedByBreakpoint || t->Status == kTaskStoppedByWatchpoint))
      AgentResumeTask(t, 0);
    Rec(t)->PendingEvents &= ~kAgentEventSystemHalted;
    AgentPostTaskEvent(t, kAgentEventSystemResumed);
  });
  SystemHalted = 0;
}

uint32_t AgentConnect(uint32_t, uint32_t* tid, uint32_t* flags, uint32_t* id, uint32_t* version,
                      uint32_t* count, const void** name, uint32_t* size) {
  // A session still open is closed first, so the new host does not inherit its breakpoints and
  // watchpoints.
  if (DebugSessionWord && !AgentQuit(0)) return 0;
  if (PutSyscallInstruction) PutSyscallInstruction();
  ForEachAttached([&](TaskRecord* t) {
    // Cleared before the post, because AgentPostTaskEvent drops a plain TaskAdded for a task the
    // host holds. The new host thus hears of the attached tasks afresh.
    Rec(t)->HostAttached = 0;
    AgentPostTaskEvent(t, kAgentEventTaskAdded | (SystemHalted ? kAgentEventSystemHalted : 0));
  });
  const char* text = AgentActiveOperations && AgentActiveOperations->VersionText
                         ? AgentActiveOperations->VersionText()
                         : "BootRom 1.8.9";
  // The count handed out is one more than this length, to take in the ending zero: a text of 13
  // characters reports 14.
  uint32_t length = 0;
  while (text[length]) length++;
  *tid = AgentTaskId(&AgentSystemTask);
  *flags = kCapabilities | (GetTickRate() ? 2 : 0);
  // The processor's own word, where it gives one.
  *id = ProcessorDescriptorWord() ? ProcessorDescriptorWord() : kProcessorId;
  *version = 10;
  *count = length + 1;
  *name = text;
  *size = kLinkMaxPayload;
  DebugSessionWord = 1;
  if (AgentInitTracepointCallback) AgentInitTracepointCallback();
  return 1;
}

uint32_t AgentQuit(uint32_t) {
  // The next link is read first, because a detach clears it and gives the record back. Tasks that
  // have ended are let go here instead of waiting to be reported.
  for (TaskRecord* t = AgentPendingHead; t;) {
    TaskRecord* next = Rec(t)->PendingNext;
    AgentRemoveAllWatchpoints(t);
    if (t->Status == kTaskExited || t->Status == kTaskTerminated) {
      AgentRemovePendingTask(t);
      AgentDetachFromTask(t, 0);
    }
    t = next;
  }
  AgentUdpUnlock();
  if (PutBackSyscallWord) PutBackSyscallWord();
  ForEachAttached([](TaskRecord* t) {
    AgentTaskRecord* r = Rec(t);
    // Empties the task's own list and, further down, its space's. Tasks that share a space empty
    // that list repeatedly, which changes nothing.
    r->BreakpointCount = 0;
    if (AgentDeleteTaskTracepoints) AgentDeleteTaskTracepoints(t);
    if (t->Space) AgentSpaceOf(t->Space)->BreakpointCount = 0;
    AgentRemoveAllWatchpoints(t);
    // The host's answer to this call will not come once the session is over, so the task is given
    // a result and put back among the ready tasks.
    if (t->Status == kTaskInSystemCall) {
      SetTaskCallResult(t, 5, 1);
      t->Status = kTaskRunning;
      EnqueueReadyTask(t, 0);
      NotifyTask(t, kAgentEventStatus);
    }
  });
  NewTaskHold = 0;
  if (&AlternativeHaltSwitch) AlternativeHaltSwitch = 0;
  // The word is weak, so its address is tested before it is written; an image without the loader
  // has none.
  if (&NoNetworkLoad) NoNetworkLoad = 0;
  LinkChannels[0].State = LinkChannels[1].State = kChannelAbandoned;
  return 1;
}

uint32_t AgentProcessInfo(uint32_t id, uint32_t* big, uint32_t* type, uint32_t* flags,
                          uint32_t* gid, uint32_t* processor, uint32_t* pc, uint32_t* sp,
                          uint32_t* pic, uint32_t* pid, uint32_t* count, const void** name,
                          uint32_t* exec_length, const void** exec_name) {
  // The names are handed out as pointers to the task's own buffers with their lengths, not as
  // copies. A missing name gives length 0 and a pointer that is still not null. The task's state
  // follows separately, through the status event posted at the end.
  TaskRecord* task = AgentAttachedTask(id);
  if (!task) return 0;
  AgentTaskRecord* r = Rec(task);
  static const char kNone[] = "";
  *big = 0;
  *type = 0;
  *flags = 0;
  *gid = AgentSpaceId(task->Space);
  *processor = kProcessorId;
  *pc = 96;
  *sp = 1;
  *pic = r->PicRegister;
  *pid = r->PidRegister;
  *count = task->NameBuffer ? task->NameLength : 0;
  *name = task->NameBuffer ? task->NameBuffer : kNone;
  *exec_length = task->ExecutableBuffer ? task->ExecutableLength : 0;
  *exec_name = task->ExecutableBuffer ? task->ExecutableBuffer : kNone;
  AgentPostTaskEvent(task, kAgentEventStatus);
  return 1;
}

uint32_t AgentUnsupported(uint32_t) { return 0; }
uint32_t AgentBufferQuery0(uint32_t, uint32_t) { return 0; }
// For a nonzero id the low three bits come back: 0xD gives 5.
uint32_t AgentBufferQuery1(uint32_t id, uint32_t bits) { return id ? bits & 7 : 0; }

// --- Groups ---------------------------------------------------------------------------------

uint32_t AgentGroupMembership(uint32_t, uint32_t operation, uint32_t group, uint32_t count,
                              const uint32_t* tasks) {
  if (group < 0x20 || group > 0x3f) return 0;
  // Group 0x20 is bit 0 and group 0x3F is bit 31.
  uint32_t bit = 1u << (group - 0x20);
  // Empties the group over the whole ring; the list of tasks is ignored.
  if (operation == 1) {
    ForEachAttached([&](TaskRecord* t) { Rec(t)->GroupMask &= ~bit; });
    return 1;
  }
  if (operation != 0 && operation != 2 && operation != 3) return 0;
  // Checks the whole list before a mask is changed, so one unknown ID leaves the group as it was.
  for (uint32_t i = 0; i < count; i++)
    if (!AgentAttachedTask(tasks[i])) return 0;
  for (uint32_t i = 0; i < count; i++) {
    AgentTaskRecord* r = Rec(AgentAttachedTask(tasks[i]));
    // Operation 3 takes the listed tasks out of the group; 0 and 2 both put them in.
    if (operation == 3) r->GroupMask &= ~bit;
    else r->GroupMask |= bit;
  }
  return 1;
}

uint32_t AgentGroupAction(uint32_t, uint32_t operation, uint32_t group, uint32_t halt_group,
                          uint32_t address) {
  // Groups 1 and 3 mean the whole system, and a halt here posts its events to the current task
  // too, unlike HaltGroup. Group 3 has the same effect but answers 0.
  if (group == 1 || group == 3) {
    if (operation == 1) AgentHaltSystem(0);
    else if (operation == 0) AgentResumeSystem();
    else return 0;
    return group == 3 ? 0 : 1;
  }
  if (group >= 0x40) {
    AddressSpaceRecord* space = AgentAttachedSpace(group);
    if (!space) return 0;
    AgentSpaceRecord* s = AgentSpaceOf(space);
    // The host's halt group is stored with the entry; AgentBreakpointHit passes it to HaltGroup
    // when the address is reached.
    if (operation == 3) return ListAdd(s->Breakpoints, &s->BreakpointCount, address, halt_group);
    if (operation == 4) return ListRemove(s->Breakpoints, &s->BreakpointCount, address);
    return 0;
  }
  if (group != 2 && (group < 0x20 || group > 0x3f)) return 0;
  // Resuming and halting are refused while the system is halted, but breakpoints may still be
  // added and removed.
  if ((operation == 0 || operation == 1) && HaltedRefuses()) return 0;
  if (operation > 4 || operation == 2) return 0;
  // The list call stands before the test of ok, so a failure at one task does not keep the others
  // from being changed. The answer is 1 if no member failed, which includes a group without
  // members.
  bool ok = true;
  ForEachAttached([&](TaskRecord* t) {
    if (t == &AgentSystemTask || !InGroup(t, group)) return;
    AgentTaskRecord* r = Rec(t);
    if (operation == 0) AgentResumeTask(t, 0);
    else if (operation == 1) GroupHalt(t);
    else if (operation == 3) ok = ListAdd(r->Breakpoints, &r->BreakpointCount, address, halt_group) && ok;
    else ok = ListRemove(r->Breakpoints, &r->BreakpointCount, address) && ok;
  });
  return ok ? 1 : 0;
}

// --- Attributes -----------------------------------------------------------------------------

uint32_t AgentSetAttribute(uint32_t, uint32_t type, uint32_t att, uint32_t address,
                           uint32_t value) {
  if (type == 0x10) {
    NewTaskHold = value;
    return 1;
  }
  if (type == 8) {
    // The image address lies in the download region, with room for an ELF header after it.
    constexpr uint32_t kElfHeader = 52;
    if (!&ImageAddress || !&DownloadRegionStart || !&DownloadRegionEnd) return 0;
    uint32_t first = DownloadRegionStart, end = DownloadRegionEnd;
    // Testing value against end first keeps the subtraction from wrapping. For a region from
    // 0x100000 to 0x200000 the last address accepted is 0x1FFFCC, 52 bytes before the end.
    if (value < first || value >= end || end - value < kElfHeader) return 0;
    ImageAddress = value;
    return 1;
  }
  if (type == 0x40) return ShellSetFlag && ShellSetFlag(att, address, value) == 0 ? 1 : 0;
  return 0;
}

[[noreturn]] void AgentPanic(const char* name, uint32_t line) {
  INTERRUPT_Panic(name, int32_t(line));
}

// --- Breakpoints ----------------------------------------------------------------------------

uint32_t AgentSetBreakpoint(uint32_t id, uint32_t address, uint32_t type, uint32_t action,
                            uint32_t) {
  // Type 3 lists the address for a whole address space, type 0 for one task. Nothing is written to
  // code here; AgentInsertBreakpoints does that from the lists.
  if (type == 3) {
    AddressSpaceRecord* space = AgentAttachedSpace(id);
    if (!space) return 1;
    AgentSpaceRecord* s = AgentSpaceOf(space);
    return ListAdd(s->Breakpoints, &s->BreakpointCount, address, 0) ? 1 : 0;
  }
  TaskRecord* task = AgentAttachedTask(id);
  if (type != 0 || action != 0 || !task || task == &AgentSystemTask) return 0;
  if (!task->Space || !task->Space->Virtual) return 0;  // kernel code is not patched
  AgentTaskRecord* r = Rec(task);
  return ListAdd(r->Breakpoints, &r->BreakpointCount, address, 0) ? 1 : 0;
}

uint32_t AgentClearBreakpoint(uint32_t id, uint32_t address, uint32_t type) {
  // Type 5 clears no breakpoint: it resumes a halted system, whatever the ID and address.
  if (type == 5) {
    AgentResumeSystem();
    return 1;
  }
  if (type == 3) {
    AddressSpaceRecord* space = AgentAttachedSpace(id);
    if (!space) return 1;
    AgentSpaceRecord* s = AgentSpaceOf(space);
    return ListRemove(s->Breakpoints, &s->BreakpointCount, address) ? 1 : 0;
  }
  TaskRecord* task = AgentAttachedTask(id);
  if (type != 0 || !task) return 0;
  AgentTaskRecord* r = Rec(task);
  return ListRemove(r->Breakpoints, &r->BreakpointCount, address) ? 1 : 0;
}

// Plants the task's own breakpoints, then its tracepoints, then those of its space. Where two
// entries share an address, the first keeps the displaced byte and the later one is marked as not
// planted.
void AgentInsertBreakpoints(TaskRecord* task) {
  AgentTaskRecord* r = Rec(task);
  if (!r || !AgentIsAttached(task) || !task->Space || !task->Space->Virtual) return;
  AgentSpaceRecord* s = AgentSpaceOf(task->Space);
  // A stepping task must get past the instruction at its PC, so that address is skipped; otherwise
  // kNotPlanted is passed to skip none.
  uint32_t skip = task->Status == kTaskStepping ? AgentTaskPc(task) : kNotPlanted;
  for (uint32_t i = 0; i < r->BreakpointCount; i++)
    Plant(task->Space, r->Breakpoints[i].Address, &r->Breakpoints[i].SavedWord, skip);
  for (uint32_t i = 0; i < kAgentTracepoints; i++) {
    // An inactive slot is marked as not planted, because AgentRemoveBreakpoints goes through the
    // slots without looking at the mask.
    TracepointSlot& t = r->Tracepoints[i];
    if (TracepointActive(t, i, r->TracepointMask)) Plant(task->Space, t.Record.Address, &t.SavedWord, skip);
    else t.SavedWord = kNotPlanted;
  }
  for (uint32_t i = 0; i < s->BreakpointCount; i++)
    Plant(task->Space, s->Breakpoints[i].Address, &s->Breakpoints[i].SavedWord, skip);
}

void AgentRemoveBreakpoints(TaskRecord* task) {
  AgentTaskRecord* r = Rec(task);
  if (!r || !task->Space || !task->Space->Virtual) return;
  AgentSpaceRecord* s = AgentSpaceOf(task->Space);
  // In the reverse order of planting, so that the first plant's saved byte is the last word.
  for (uint32_t i = s->BreakpointCount; i-- > 0;)
    Unplant(task->Space, s->Breakpoints[i].Address, &s->Breakpoints[i].SavedWord);
  // The saved mark, not the mask, decides whether there is a byte to restore, so a tracepoint
  // disabled while planted is still taken out.
  for (uint32_t i = kAgentTracepoints; i-- > 0;)
    Unplant(task->Space, r->Tracepoints[i].Record.Address, &r->Tracepoints[i].SavedWord);
  for (uint32_t i = r->BreakpointCount; i-- > 0;)
    Unplant(task->Space, r->Breakpoints[i].Address, &r->Breakpoints[i].SavedWord);
}

// Searches the lists and not the code, so the answer is the same whether or not the breakpoints
// are planted at the moment.
int AgentIsBreakpointAddress(TaskRecord* task, uint32_t address) {
  AgentTaskRecord* r = Rec(task);
  if (!r || !AgentIsAttached(task)) return 0;
  if (ListHas(r->Breakpoints, r->BreakpointCount, address)) return 1;
  for (uint32_t i = 0; i < kAgentTracepoints; i++)
    if (TracepointActive(r->Tracepoints[i], i, r->TracepointMask) &&
        r->Tracepoints[i].Record.Address == address)
      return 1;
  if (task->Space) {
    AgentSpaceRecord* s = AgentSpaceOf(task->Space);
    if (ListHas(s->Breakpoints, s->BreakpointCount, address)) return 1;
  }
  return 0;
}

void AgentBreakpointHit(uint32_t address, TaskRecord* task) {
  AgentTaskRecord* r = Rec(task);
  if (!r) return;
  task->RunFlags &= ~0x38u;
  if (task->Space) {
    AgentSpaceRecord* s = AgentSpaceOf(task->Space);
    if (s->FetchStepPage && s->FetchStepAddress == address) s->FetchStepPending = 1;
  }
  AgentReprotectWatchPages(task, 1);
  AgentStepping = 0;
  // The task's own list comes first, and its first entry with a halt group ends the search. The
  // space's list is consulted if none matched, so an address in both lists does not halt two
  // groups.
  for (uint32_t i = 0; i < r->BreakpointCount; i++) {
    if (r->Breakpoints[i].Address == address && r->Breakpoints[i].HaltGroup) {
      HaltGroup(r->Breakpoints[i].HaltGroup);
      return;
    }
  }
  if (!task->Space) return;
  AgentSpaceRecord* s = AgentSpaceOf(task->Space);
  for (uint32_t i = 0; i < s->BreakpointCount; i++)
    if (s->Breakpoints[i].Address == address && s->Breakpoints[i].HaltGroup)
      HaltGroup(s->Breakpoints[i].HaltGroup);
}

// Answers 1 when the step was the agent's own and has been dealt with, 0 when it is to count as an
// ordinary stop.
int AgentStepCompleted(TaskRecord* task) {
  AgentTaskRecord* r = Rec(task);
  if (!r) return 0;
  // A tracepoint's step is settled first and leaves the step-over flags as they are.
  if (r->TracepointStepAddress) {
    if (AgentTracepointStepDone) AgentTracepointStepDone(task);
    return 1;
  }
  if (!(task->RunFlags & kRunStepOverBreakpoint)) return 0;
  bool user_step = task->RunFlags & kRunUserStep;
  // Both flags go before the task can run again, or its next step would be taken for this one.
  task->RunFlags &= ~(kRunStepOverBreakpoint | kRunUserStep);
  bool resumed = AgentReprotectWatchPages(task, 1);
  // A user's step stops where it ended, as any step does.
  if (user_step) return 0;
  // When reprotecting the watched pages reports that it has resumed the task, a second resume is
  // left out.
  if (!resumed) ResumeTask(task, 0);
  return 1;
}

// Clears what belongs to the tasks themselves; unlike AgentQuit, it keeps the breakpoint lists of
// the address spaces.
void AgentForgetTaskBreakpoints() {
  ForEachAttached([](TaskRecord* t) {
    AgentTaskRecord* r = Rec(t);
    r->BreakpointCount = 0;
    if (AgentDeleteTaskTracepoints) AgentDeleteTaskTracepoints(t);
    AgentClearTaskWatchpoints(t);
  });
}
