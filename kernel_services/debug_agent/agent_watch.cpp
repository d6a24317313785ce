// Page watchpoints: a watched 16 KB page of a virtual AddressSpace is taken out of its page
// table (and so out of the TLB model the executor maps by), every access to it faults to the
// agent, and an access no watchpoint matches is let through for one instruction with the page
// back in place.  Also the AddressSpace ring.
#include "kernel_services/debug_agent/agent_target.h"

#include "kernel/board/bsp.h"
#include "kernel/memory/vm.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task_page.h"

namespace {

constexpr uint32_t kNoPhysical = 0xFFFFFFFF;
constexpr uint32_t kWatchPageMask = ~(kAgentWatchPageSize - 1);
constexpr uint32_t kAccessFetch = 4;

AgentWatchedPage* FindPage(AgentSpaceRecord* s, uint32_t page) {
  for (uint32_t i = 0; i < s->WatchedPageCount; i++)
    if (s->WatchedPages[i].PageAddress == page) return &s->WatchedPages[i];
  return nullptr;
}

void Invalidate(AddressSpaceRecord* space, uint32_t page) {
  if (space->TranslationId >= 0)
    InvalidateTLBEntryForAddress(page, uint32_t(space->TranslationId) + 1, 1);
}

// Out of the table: its entry is kept (Size 0 marks a kept entry) and the table's count of it
// stays, so the table is not given back while the page is out.
bool Protect(AddressSpaceRecord* space, AgentWatchedPage* p) {
  if (p->State == kWatchedPageProtected) return true;
  uint32_t* slot = PageTableSlot(space->PageTableRoot, p->PageAddress, 2);
  if (!slot || !*slot) return false;
  p->Attributes = *slot;
  p->Size = 0;
  p->PhysicalAddress = CombinePageAddress(*slot, p->PageAddress);
  Invalidate(space, p->PageAddress);
  *slot = 0;
  p->State = kWatchedPageProtected;
  return true;
}

// Back in the table: the kept entry, or the mapping recorded while the page was out.
bool MapBack(AddressSpaceRecord* space, AgentWatchedPage* p) {
  if (p->State == kWatchedPageMapped) return true;
  if (p->PhysicalAddress == kNoPhysical) return false;
  if (p->Size == 0) {
    uint32_t* slot = PageTableSlot(space->PageTableRoot, p->PageAddress, 2);
    if (!slot) return false;
    *slot = p->Attributes;
    Invalidate(space, p->PageAddress);
  } else if (MapPages(space, p->PageAddress, p->PhysicalAddress, p->Size, p->Attributes) !=
             Success) {
    return false;
  }
  p->State = kWatchedPageMapped;
  return true;
}

void DropPage(AgentSpaceRecord* s, AgentWatchedPage* p) {
  uint32_t i = uint32_t(p - s->WatchedPages);
  for (uint32_t j = i + 1; j < s->WatchedPageCount; j++) s->WatchedPages[j - 1] = s->WatchedPages[j];
  s->WatchedPageCount--;
}

// Pages the board keeps for itself (the time base, the task page, the call gate) and pages
// below the first user address are never watched.
bool Watchable(uint32_t page) {
  return page >= 0x00010000u && page < 0xBFFF4000u && page != kUserTaskPageAddress;
}

void FreeSlot(TaskRecord* task, uint32_t slot) {
  AgentTaskRecord* r = AgentTaskOf(task);
  if (r->FreeWatchpoints & (1u << slot)) return;
  r->FreeWatchpoints |= 1u << slot;
  AddressSpaceRecord* space = task->Space;
  if (!space || !space->Virtual) return;
  AgentSpaceRecord* s = AgentSpaceOf(space);
  AgentWatchedPage* p = FindPage(s, r->Watchpoints[slot].Address & kWatchPageMask);
  if (!p) return;
  if (p->Watchpoints) p->Watchpoints--;
  if (p->Watchpoints) return;
  MapBack(space, p);
  DropPage(s, p);
}

bool Matches(const AgentWatchpoint& w, uint32_t address, uint32_t access) {
  return (w.Address & w.Mask) == (address & w.Mask) && (w.Access & access);
}

// The first watchpoint slot of the task that the access matches, or -1.
int32_t CheckWatchpoints(TaskRecord* task, uint32_t address, uint32_t access) {
  AgentTaskRecord* r = AgentTaskOf(task);
  if (!r) return -1;
  for (uint32_t i = 0; i < kAgentWatchpoints; i++)
    if (!(r->FreeWatchpoints & (1u << i)) && Matches(r->Watchpoints[i], address, access))
      return int32_t(i);
  return -1;
}

void ContinueTask(TaskRecord* task) {
  if (task->Status == kTaskStepping) task->Status = kTaskRunning;
  else ResumeTask(task, 0);
}

}  // namespace

// --- AddressSpaces --------------------------------------------------------------------------

void AgentAddAddressSpace(AddressSpaceRecord* record) {
  AgentSpaceRecord* s = AgentSpaceOf(record);
  *s = {};
  s->Attachment = AgentSpaceId(record);
  AgentRingAppend(AgentSpaceRing, record, AgentSpaceOf);
}

void AgentRemoveAddressSpace(AddressSpaceRecord* record) {
  if (!AgentSpaceAttached(record)) return;
  AgentRingRemove(AgentSpaceRing, record, AgentSpaceOf);
  *AgentSpaceOf(record) = {};
}

bool AgentSpaceAttached(AddressSpaceRecord* space) {
  return space && AgentSpaceOf(space)->Attachment == AgentSpaceId(space);
}

AddressSpaceRecord* AgentAttachedSpace(uint32_t id) {
  AddressSpaceRecord* space = AgentSpaceRing;
  if (!space) return nullptr;
  do {
    if (AgentSpaceId(space) == id) return space;
    space = AgentSpaceOf(space)->RingNext;
  } while (space != AgentSpaceRing);
  return nullptr;
}

// --- Watchpoints ----------------------------------------------------------------------------

uint32_t AgentSetWatchpoint(uint32_t id, uint32_t type, uint32_t start, uint32_t size,
                            uint32_t mask, uint32_t count, uint32_t* slot_id) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task || task == &AgentSystemTask) return 0;
  AddressSpaceRecord* space = task->Space;
  if (!space || !space->Virtual) return 0;
  AgentTaskRecord* r = AgentTaskOf(task);
  AgentSpaceRecord* s = AgentSpaceOf(space);
  uint32_t page = start & kWatchPageMask;
  if (!Watchable(page) || !(r->FreeWatchpoints & 0xFFFF)) return 0;
  AgentWatchedPage* p = FindPage(s, page);
  bool added = false;
  if (!p) {
    uint32_t* entry = PageTableSlot(space->PageTableRoot, page, 2);
    if (!entry || !*entry || s->WatchedPageCount >= kAgentWatchedPages) return 0;
    p = &s->WatchedPages[s->WatchedPageCount++];
    *p = {page, kNoPhysical, 0, 0, 0, kWatchedPageMapped};
    added = true;
  }
  uint32_t slot = 0;
  while (!(r->FreeWatchpoints & (1u << slot))) slot++;
  if (!Protect(space, p) && p->State != kWatchedPageProtected) {
    if (added) DropPage(s, p);
    return 0;
  }
  r->FreeWatchpoints &= ~(1u << slot);
  r->Watchpoints[slot] = {start, type, size, mask, count};
  p->Watchpoints++;
  uint32_t pc = AgentTaskPc(task);
  if (CheckTaskCanRun(task) == Success && (pc & kWatchPageMask) == page) s->FetchStepPending = 1;
  *slot_id = slot;
  return 1;
}

uint32_t AgentClearWatchpoint(uint32_t id, uint32_t slot_id) {
  TaskRecord* task = AgentAttachedTask(id);
  if (!task || !task->Space || !task->Space->Virtual) return 0;
  uint32_t slot = slot_id & 15;
  if (AgentTaskOf(task)->FreeWatchpoints & (1u << slot)) return 0;
  FreeSlot(task, slot);
  return 1;
}

void AgentRemoveAllWatchpoints(TaskRecord* task) {
  AgentTaskRecord* r = AgentTaskOf(task);
  if (!r) return;
  for (uint32_t i = 0; i < kAgentWatchpoints; i++) FreeSlot(task, i);
}

void AgentClearTaskWatchpoints(TaskRecord* task) { AgentRemoveAllWatchpoints(task); }

bool AgentWatchStepOpen(AddressSpaceRecord* space) {
  if (!space || !space->Virtual) return false;
  AgentSpaceRecord* s = AgentSpaceOf(space);
  return s->DataStepPage || s->FetchStepPage;
}

int AgentHandleAccessFault(uint32_t address, uint32_t access) {
  TaskRecord* task = CurrentTaskRecord;
  if (!task || !AgentIsAttached(task) || !task->Space || !task->Space->Virtual) return 0;
  AddressSpaceRecord* space = task->Space;
  AgentSpaceRecord* s = AgentSpaceOf(space);
  uint32_t page = address & kWatchPageMask;
  AgentWatchedPage* p = FindPage(s, page);
  if (!p) return 0;
  int32_t hit = CheckWatchpoints(task, address, access);
  if (!MapBack(space, p)) return 0;
  AgentTaskRecord* r = AgentTaskOf(task);
  bool fetch = access & kAccessFetch;
  // The page stays in place for one instruction of the task; the step after it takes the page
  // out again (at a hit, once the task goes on).
  if (fetch) {
    if (!s->FetchStepPage) s->FetchStepSavedStatus = hit >= 0 ? uint32_t(kTaskStoppedByWatchpoint) : 0;
    s->FetchStepAddress = address;
    s->FetchStepPage = page;
  } else {
    if (!s->DataStepPage) s->DataStepSavedStatus = hit >= 0 ? uint32_t(kTaskStoppedByWatchpoint) : 0;
    s->DataStepAddress = address;
    s->DataStepPage = page;
  }
  if (hit >= 0) {
    r->HaltWatchpoint = uint32_t(hit);
    r->HaltAccess = access;
    task->Detail1 = address;
    task->Detail2 = access;
    r->HaltReason = kTaskStoppedByWatchpoint;
    r->HaltPc = AgentTaskPc(task);
    StopTask(task, kTaskStoppedByWatchpoint);
    return 1;
  }
  task->Status = kTaskHalted;
  task->RunFlags |= kRunStepOverBreakpoint;
  ResumeTask(task, 1);
  return 1;
}

int AgentReprotectWatchPages(TaskRecord* task, uint32_t flag) {
  AddressSpaceRecord* space = task->Space;
  if (!AgentWatchStepOpen(space)) return 0;
  if (flag == 0 && task->Status != kTaskStepped) return 0;
  AgentSpaceRecord* s = AgentSpaceOf(space);
  bool stopped_before = false;
  uint32_t* steps[] = {&s->DataStepPage, &s->FetchStepPage};
  for (uint32_t* step : steps) {
    if (!*step) continue;
    AgentWatchedPage* p = FindPage(s, *step);
    if (p && p->Watchpoints) Protect(space, p);
    *step = 0;
  }
  stopped_before = s->DataStepSavedStatus != 0 || s->FetchStepSavedStatus != 0;
  s->DataStepAddress = s->FetchStepAddress = 0;
  s->DataStepSavedStatus = s->FetchStepSavedStatus = 0;
  if (stopped_before) return 0;
  ContinueTask(task);
  return 1;
}

int AgentTranslateWatchedAddress(AddressSpaceRecord* space, uint32_t address,
                                 uint32_t* physical) {
  if (!space || !space->Virtual || !AgentSpaceAttached(space)) return 1;
  AgentSpaceRecord* s = AgentSpaceOf(space);
  AgentWatchedPage* p = FindPage(s, address & kWatchPageMask);
  if (!p || p->PhysicalAddress == kNoPhysical) return 1;
  *physical = p->PhysicalAddress + (address & ~kWatchPageMask);
  if (!AgentMemoryAccessActive) {
    for (TaskRecord* t = AgentNextTask(nullptr); t; t = AgentNextTask(t)) {
      if (t->Space != space || CheckWatchpoints(t, address, 3) < 0) continue;
      t->Detail2 |= 0x40;
      MapBack(space, p);
      break;
    }
  }
  return 0;
}

int AgentWatchPageMapped(AddressSpaceRecord* space, uint32_t address, uint32_t physical,
                         uint32_t size, uint32_t attributes) {
  if (!space || !AgentSpaceAttached(space)) return 0;
  AgentWatchedPage* p = FindPage(AgentSpaceOf(space), address & kWatchPageMask);
  if (!p || p->PhysicalAddress != kNoPhysical) return 0;
  p->PhysicalAddress = physical;
  p->Size = size;
  p->Attributes = attributes;
  p->State = kWatchedPageProtected;
  return 1;
}

int AgentWatchPageUnmapped(AddressSpaceRecord* space, uint32_t page) {
  if (!space || !AgentSpaceAttached(space)) return 0;
  AgentWatchedPage* p = FindPage(AgentSpaceOf(space), page & kWatchPageMask);
  if (!p) return 0;
  // A kept entry goes back into the table first, so that the unmapping takes it out the
  // ordinary way (and the table's count of it with it).
  if (p->State == kWatchedPageProtected && p->Size == 0 && p->PhysicalAddress != kNoPhysical) {
    uint32_t* slot = PageTableSlot(space->PageTableRoot, p->PageAddress, 2);
    if (slot) *slot = p->Attributes;
  }
  p->PhysicalAddress = kNoPhysical;
  p->Size = 0;
  p->Attributes = 0;
  p->State = kWatchedPageProtected;
  return 1;
}
