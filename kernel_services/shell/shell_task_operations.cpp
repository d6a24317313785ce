// The worker's task operations (shell_worker.h): "crt", "rt", "kt", "clt", "sm", "tps" and
// "tpc" as the shell queued them.  Tasks made by "crt" are remembered per AddressSpace in
// records from the worker's own block pool, so that "rt", "kt" and "clt" find them again.
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/guarded_access.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/user_memory.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel_services/console/console.h"
#include "kernel_services/debug_agent/agent_event_log.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "kernel_services/debug_agent/agent_text_commands.h"
#include "kernel_services/shell/kernel_shell.h"
#include "kernel_services/shell/shell_text.h"
#include "kernel_services/shell/shell_worker.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/task_data_block.h"
#include "oslib/tasks/tasks.h"

namespace {

// --- The block pool: one KernelSpace page cut into 36-byte blocks -----------------------------

constexpr uint32_t kBlockBytes = 36, kBlockPayload = 32;
struct FreeBlock {
  FreeBlock* Next;
};
FreeBlock* FreeBlocks;
bool PoolTried;

void* TakeBlock(uint32_t bytes) {
  if (bytes > kBlockPayload) return nullptr;
  if (!PoolTried) {
    PoolTried = true;
    auto* page = static_cast<uint8_t*>(TakePageFromAddressSpace(KernelSpace));
    for (uint32_t at = 0; page && at + kBlockBytes <= kPageSize; at += kBlockBytes) {
      auto* b = reinterpret_cast<FreeBlock*>(page + at);
      b->Next = FreeBlocks;
      FreeBlocks = b;
    }
  }
  FreeBlock* b = FreeBlocks;
  if (!b) return nullptr;
  FreeBlocks = b->Next;
  auto* bytes_out = reinterpret_cast<uint8_t*>(b);
  for (uint32_t i = 0; i < kBlockBytes; i++) bytes_out[i] = 0;
  return b;
}

void GiveBlock(void* block) {
  if (!block) return;
  auto* b = static_cast<FreeBlock*>(block);
  b->Next = FreeBlocks;
  FreeBlocks = b;
}

// --- The worker's records ---------------------------------------------------------------------

struct WorkerTask;
// A 16 KiB stack page: in KernelSpace the page region itself; in a virtual AddressSpace a piece
// of the reserve (Region) and the KernelSpace page it is mapped on (Mapped).  The reserve's
// free pieces are page records without an owner.
struct WorkerPage {
  Object Region;
  Object Mapped;
  WorkerTask* Owner;
  WorkerPage* Next;
};
struct WorkerTask {
  char* Name;
  WorkerPage* FirstPage;
  Object Creation;  // the primary activity CreateTask made with it
  Object Task;
  uint32_t StackBase;
  WorkerTask* Next;
  WorkerTask* Previous;
};
struct WorkerSpace {
  AddressSpaceRecord* Space;
  WorkerTask* Tasks;
  Object Reserve;     // a virtual AddressSpace's start-up reserve
  WorkerPage* Pages;  // every piece of the reserve, owned or free
  WorkerSpace* Next;
};
static_assert(sizeof(WorkerPage) <= kBlockPayload && sizeof(WorkerTask) <= kBlockPayload &&
                  sizeof(WorkerSpace) <= kBlockPayload,
              "the worker's records fit the pool's blocks");

WorkerSpace* Spaces;  // newest first

WorkerSpace* FindWorkerSpace(AddressSpaceRecord* space) {
  for (WorkerSpace* s = Spaces; s; s = s->Next)
    if (s->Space == space) return s;
  return nullptr;
}

// The reserve a virtual AddressSpace's start-up kept in its initial task's block, as the
// kernel names it (the slot of the AddressSpace's table); 0 when there is none.  The block is
// the AddressSpace's memory: it is read through the guard.
Object StartupReserve(AddressSpaceRecord* space) {
  TaskRecord* first = space->Tasks;
  if (!first || !first->Context.R14) return 0;
  uint32_t physical = 0, left = 0;
  uint32_t word = first->Context.R14 + offsetof(TaskDataBlock, StartupAllocation);
  if (TranslateUserAddress(space, word, kAccessRead, &physical, &left) != Success || left < 4)
    return 0;
  uint32_t index = GuardedRead32(physical);
  KernelObject* region = index && index <= space->TableSize ? LookupObjectIndex(space, index)
                                                             : nullptr;
  if (!region || !IsClass(region, kClassMemoryRegion)) return 0;
  return Object(uintptr_t(region));
}

WorkerSpace* MakeWorkerSpace(AddressSpaceRecord* space) {
  auto* s = static_cast<WorkerSpace*>(TakeBlock(sizeof(WorkerSpace)));
  if (!s) return nullptr;
  s->Space = space;
  if (space->Virtual) {
    s->Reserve = StartupReserve(space);
    if (s->Reserve) {
      auto* whole = static_cast<WorkerPage*>(TakeBlock(sizeof(WorkerPage)));
      if (!whole) {
        GiveBlock(s);
        return nullptr;
      }
      whole->Region = s->Reserve;
      s->Pages = whole;
    }
  }
  s->Next = Spaces;
  Spaces = s;
  return s;
}

WorkerTask* FindWorkerTask(WorkerSpace* s, const char* name) {
  for (WorkerTask* t = s->Tasks; t; t = t->Next)
    if (CompareStrings(t->Name, name) == 0) return t;
  return nullptr;
}

void UnlinkWorkerTask(WorkerSpace* s, WorkerTask* t) {
  if (t->Previous) t->Previous->Next = t->Next;
  else s->Tasks = t->Next;
  if (t->Next) t->Next->Previous = t->Previous;
}

TaskRecord* RecordOf(Object task) {
  Error e;
  KernelObject* o = ResolveObject(KernelSpace, task, &e, false);
  return o && IsClass(o, kClassTask) ? TaskOfObject(o) : nullptr;
}

// Closes an object, again while the close answers Preempted.
void CloseWhilePreempted(Object object) {
  if (!object) return;
  while (CloseObject(object) == Preempted) {
  }
}

// Closes an object of a virtual AddressSpace's table (the worker names it by its slot) through
// that AddressSpace.
void CloseInSpace(AddressSpaceRecord* space, Object slot) {
  if (!slot) return;
  Object space_object = Object(uintptr_t(space->Object));
  uint32_t index = reinterpret_cast<KernelObject*>(uintptr_t(slot))->Index;
  Error e;
  while ((e = BeginCloseObject(space_object, index, 0)) == Preempted) {
  }
  if (e != Success) return;
  while (EndCloseObject(space_object, index, 0, nullptr) == Preempted) {
  }
}

// --- Parsing ----------------------------------------------------------------------------------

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

struct Arguments {
  char Space[kShellCommandBytes];
  char Second[kShellCommandBytes];
  uint32_t Numbers[4];  // entry (or address), stack size (or type), priority (or value), weight
  uint32_t Given;       // how many numbers were given
};

bool Parse(const char* line, Arguments* a) {
  char word[kShellCommandBytes];
  const char* at = line;
  ShellToken(&at, word, sizeof word);
  if (!ShellToken(&at, a->Space, sizeof a->Space) || !ShellToken(&at, a->Second, sizeof a->Second))
    return false;
  a->Given = 0;
  char number[kShellCommandBytes];
  while (a->Given < 4 && ShellToken(&at, number, sizeof number)) {
    uint32_t v = 0;
    if (!ParseShellNumber(number, &v)) return false;
    a->Numbers[a->Given++] = v;
  }
  return true;
}

// --- Creation ---------------------------------------------------------------------------------

constexpr uint32_t kDefaultStack = 0x10000, kDefaultPriority = 127, kDefaultWeight = 1;
constexpr uint32_t kNameLimit = 31;
// The messages that name a number, built once.
char NameLimitText[64], KernelStackText[80];

const char* NameTooLong() {
  NameLimitText[0] = 0;
  AppendToLine(NameLimitText, "Failure: task name cannot exceed ", sizeof NameLimitText);
  AppendDecimalToLine(NameLimitText, kNameLimit, 0, sizeof NameLimitText);
  AppendToLine(NameLimitText, " characters.", sizeof NameLimitText);
  return NameLimitText;
}

const char* KernelStackTooLarge() {
  KernelStackText[0] = 0;
  AppendToLine(KernelStackText, "Failure: Kernel space stack size cannot exceed ",
               sizeof KernelStackText);
  AppendDecimalToLine(KernelStackText, kPageSize, 0, sizeof KernelStackText);
  AppendToLine(KernelStackText, " bytes.", sizeof KernelStackText);
  return KernelStackText;
}

uint32_t RegionBytes(Object region, uint32_t* first = nullptr) {
  uint32_t low = 0, high = 0;
  if (GetMemoryRegionAddresses(region, &low, &high) != Success || high < low) return 0;
  if (first) *first = low;
  return high - low + 1;
}

// Joins the reserve's free pieces that touch back into one another.
void CombineFreePieces(WorkerSpace* s) {
  for (bool joined = true; joined;) {
    joined = false;
    for (WorkerPage* upper = s->Pages; upper && !joined; upper = upper->Next) {
      uint32_t upper_first = 0;
      if (upper->Owner || !RegionBytes(upper->Region, &upper_first)) continue;
      WorkerPage** link = &s->Pages;
      for (WorkerPage* lower = s->Pages; lower; link = &lower->Next, lower = lower->Next) {
        uint32_t lower_first = 0;
        if (lower == upper || lower->Owner) continue;
        uint32_t bytes = RegionBytes(lower->Region, &lower_first);
        if (!bytes || lower_first + bytes != upper_first) continue;
        if (CombineMemoryRegions(upper->Region, lower->Region) != Success) continue;
        if (lower->Region == s->Reserve) s->Reserve = upper->Region;
        *link = lower->Next;
        GiveBlock(lower);
        joined = true;
        break;
      }
    }
  }
}

// Gives a task's stack pages back: KernelSpace pages to KernelSpace; in a virtual AddressSpace
// each piece is unmapped, its page returned, and the piece goes back to the free reserve.
void ReleasePages(WorkerSpace* s, WorkerTask* t) {
  if (!s->Space->Virtual) {
    if (WorkerPage* p = t->FirstPage) {
      if (p->Region) ReturnMemoryRegionToAddressSpace(OwnAddressSpace(), p->Region);
      GiveBlock(p);
    }
  } else {
    for (WorkerPage* p = s->Pages; p; p = p->Next) {
      if (p->Owner != t) continue;
      if (p->Mapped) {
        UnmapMemoryRegion(p->Region);
        ReturnMemoryRegionToAddressSpace(OwnAddressSpace(), p->Mapped);
        p->Mapped = 0;
      }
      p->Owner = nullptr;
    }
    CombineFreePieces(s);
  }
  t->FirstPage = nullptr;
}

void ForgetTask(WorkerSpace* s, WorkerTask* t) {
  ReleasePages(s, t);
  UnlinkWorkerTask(s, t);
  GiveBlock(t->Name);
  GiveBlock(t);
}

// A virtual AddressSpace's stack: `pages` 16 KiB pieces cut in turn from the first free piece of
// the reserve that holds them all (so that the stack is one range), each mapped on a page of
// KernelSpace.  False when the reserve cannot give them; what was taken is then given back by
// ForgetTask.
bool TakeVirtualStack(WorkerSpace* s, WorkerTask* t, uint32_t pages, uint32_t* base) {
  WorkerPage* source = nullptr;
  for (WorkerPage* p = s->Pages; p && !source; p = p->Next)
    if (!p->Owner && RegionBytes(p->Region) / kPageSize >= pages) source = p;
  if (!source) return false;
  for (uint32_t i = 0; i < pages; i++) {
    WorkerPage* page = source;
    if (RegionBytes(source->Region) > kPageSize) {
      page = static_cast<WorkerPage*>(TakeBlock(sizeof(WorkerPage)));
      if (!page) return false;
      if (SplitMemoryRegion(source->Region, kPageSize, &page->Region) != Success) {
        GiveBlock(page);
        return false;
      }
      page->Next = s->Pages;
      s->Pages = page;
    }
    page->Owner = t;
    uint32_t first = 0;
    RegionBytes(page->Region, &first);
    if (i == 0) {
      t->FirstPage = page;
      *base = first;
    }
    page->Mapped = AllocateKernelPage();
    if (!page->Mapped || MapMemoryRegion(page->Region, page->Mapped) != Success) return false;
  }
  return true;
}

const char* CreateWorkerTask(WorkerSpace* s, const Arguments& a, bool run, WorkerTask** made) {
  uint32_t entry = a.Numbers[0];
  uint32_t stack = a.Given > 1 ? a.Numbers[1] : kDefaultStack;
  uint32_t priority = a.Given > 2 ? a.Numbers[2] : kDefaultPriority;
  uint32_t weight = a.Given > 3 ? a.Numbers[3] : kDefaultWeight;
  if (priority == 0 || priority > 255) priority = kDefaultPriority;
  if (stack == 0) stack = kPageSize;
  else if (stack >= kPageSize) stack = (stack + kPageSize - 1) & ~(kPageSize - 1);
  auto* t = static_cast<WorkerTask*>(TakeBlock(sizeof(WorkerTask)));
  if (!t) return "Failure: not enough memory.";
  uint32_t length = TextLength(a.Second);
  if (length > kNameLimit) {
    GiveBlock(t);
    return NameTooLong();
  }
  t->Name = static_cast<char*>(TakeBlock(length + 1));
  if (!t->Name) {
    GiveBlock(t);
    return "Failure: not enough memory.";
  }
  CopyBoundedString(t->Name, a.Second, length + 1);
  t->Next = s->Tasks;
  if (s->Tasks) s->Tasks->Previous = t;
  s->Tasks = t;

  AddressSpaceRecord* space = s->Space;
  uint32_t low = 0;
  if (space->Virtual) {
    // A stack below one page keeps its size inside its one page.
    uint32_t pages = stack < kPageSize ? 1 : stack / kPageSize;
    if (!TakeVirtualStack(s, t, pages, &low)) {
      ForgetTask(s, t);
      return "Failure: not enough memory in the Virtual AddressSpace.";
    }
  } else {
    if (stack > kPageSize) {
      ForgetTask(s, t);
      return KernelStackTooLarge();
    }
    auto* page = static_cast<WorkerPage*>(TakeBlock(sizeof(WorkerPage)));
    if (!page) {
      ForgetTask(s, t);
      return "Memory Allocation failed.";
    }
    page->Owner = t;
    t->FirstPage = page;
    page->Region = AllocateKernelPage();
    if (!page->Region) {
      ForgetTask(s, t);
      return "Failure: cannot get free pages from the AddressSpace.";
    }
    uint32_t high = 0;
    if (GetMemoryRegionAddresses(page->Region, &low, &high) != Success || !low) {
      ForgetTask(s, t);
      return "Failure: cannot get kernel page starting address.";
    }
    stack = kPageSize;
  }
  t->StackBase = low;

  // The executable file name of the AddressSpace's initial task.
  char executable[kShellCommandBytes] = "";
  if (TaskRecord* first = space->Tasks; first && first->ExecutableBuffer) {
    uint32_t n = first->ExecutableLength < sizeof executable - 1 ? first->ExecutableLength
                                                                   : sizeof executable - 1;
    for (uint32_t i = 0; i < n; i++) executable[i] = first->ExecutableBuffer[i];
    executable[n] = 0;
  }
  // The time slice of KernelSpace's first task, whose turn the worker runs in.
  Time slice = {0, 1};
  if (KernelSpace->Tasks && KernelSpace->Tasks->TaskObject)
    GetTaskTimer(Object(uintptr_t(KernelSpace->Tasks->TaskObject)), 0, &slice);
  Object task = 0, activity = 0;
  Error e = CreateTaskWithStackFill(Object(uintptr_t(space->Object)), priority, weight, &slice, low,
                                    stack, 0, 1, 1, entry, 0, t->Name, executable, 0, &task,
                                    &activity);
  if (e != Success) {
    ForgetTask(s, t);
    return "Failure: cannot create task\n";
  }
  t->Task = task;
  t->Creation = activity;
  TaskRecord* record = RecordOf(task);
  if (!record) {
    ForgetTask(s, t);
    return "Failure: cannot create task\n";
  }
  record->RunFlags = run ? (kRunUnderControl | kRunRequested) : kRunUnderControl;
  // The task's own block at the top of its stack, in its register 14; in a virtual
  // AddressSpace the kernel writes it where that address is mapped.
  uint32_t block = TaskDataBlockAddress(low, stack), block_here = block;
  if (space->Virtual) {
    uint32_t left = 0;
    if (WriteTaskRegister(task, kTaskDataBlockRegister, block, 0) != Success ||
        TranslateUserAddress(space, block, kAccessWrite, &block_here, &left) != Success ||
        left < sizeof(TaskDataBlock)) {
      CloseWhilePreempted(task);
      CloseWhilePreempted(activity);
      t->Task = t->Creation = 0;
      ForgetTask(s, t);
      return "Failure: cannot create task\n";
    }
  } else {
    record->Context.R14 = block;
  }
  auto* b = reinterpret_cast<TaskDataBlock*>(uintptr_t(block_here));
  auto* words = reinterpret_cast<uint8_t*>(b);
  for (uint32_t i = 0; i < sizeof *b; i++) words[i] = 0;
  b->Task = task;
  b->PrimaryActivity = activity;
  b->StackBase = low;
  if (space->Virtual) {
    // The task names itself by its own AddressSpace's handle: the Task moves there, and the
    // worker keeps the slot it now has.
    uint32_t index = 0;
    Object space_object = Object(uintptr_t(space->Object));
    if (GetUnusedObjectIndex(space_object, &index) != Success ||
        MoveObjectToIndex(space_object, index, task) != Success) {
      CloseWhilePreempted(task);
      CloseWhilePreempted(activity);
      t->Task = t->Creation = 0;
      ForgetTask(s, t);
      return "Failure: cannot initialize the task.";
    }
    t->Task = Object(uintptr_t(LookupObjectIndex(space, index)));
    b->Task = index;
  }
  *made = t;
  return nullptr;
}

const char* StartTask(const Arguments& a) {
  AddressSpaceRecord* space = FindAddressSpaceByName(a.Space);
  TaskRecord* task = space ? FindTaskByName(space, a.Second) : nullptr;
  if (task && AgentResumeTask && AgentResumeTask(task, 0)) return "Successfully started the task";
  return "Failed to start the task";
}

// --- Kill and close ---------------------------------------------------------------------------

const char* KillTask(WorkerTask* t) {
  return ExitTask(t->Task, 0) == Success ? "Successfully kill the task."
                                        : "Failure: cannot kill the task.";
}

const char* CloseTask(WorkerSpace* s, WorkerTask* t) {
  TaskRecord* record = RecordOf(t->Task);
  if (!record) return "Failure: cannot close the task.";
  // A task of a virtual AddressSpace is closed only once it no longer runs (ended by "kt" or
  // by itself), so that its stack pages are never taken from under it.
  bool ended = record->Status == kTaskExited || record->Status == kTaskTerminated ||
               record->Status == kTaskNoProcess;
  if (s->Space->Virtual && !ended) return "Failure: cannot close the task.";
  record->Status = kTaskNoProcess;
  if (AgentRemovePendingTask) AgentRemovePendingTask(record);
  if (AgentDetachFromTask) AgentDetachFromTask(record, 0);
  if (s->Space->Virtual) CloseInSpace(s->Space, t->Task);
  else CloseWhilePreempted(t->Task);
  CloseWhilePreempted(t->Creation);
  ForgetTask(s, t);
  return "Successfully closed the task.";
}

// --- Tracepoints ------------------------------------------------------------------------------

const char* Tracepoint(uint32_t code, const Arguments& a) {
  AddressSpaceRecord* space = FindAddressSpaceByName(a.Space);
  TaskRecord* task = space ? FindTaskByName(space, a.Second) : nullptr;
  if (!task || a.Given < 1) return nullptr;
  uint32_t id = AgentTaskId(task), address = a.Numbers[0];
  if (code == kQueueClearTracepoint) {
    if (TracepointRecord* r = AgentFindTracepoint ? AgentFindTracepoint(id, address) : nullptr) {
      ControlTracepoint(r, kTraceDelete);
      AgentFreeTracepoint(r);
    }
    return nullptr;
  }
  if (a.Given < 3 || !AgentAllocTracepoint) return nullptr;
  uint32_t type = a.Numbers[1], value = a.Numbers[2];
  // The collection records the agent runs at each hit: a register, or four bytes of memory.
  uint8_t reg[9] = {3, 'r', 'e', 'g', 0, 1, uint8_t(value >> 8), uint8_t(value), 0xff};
  uint8_t mem[18] = {3, 'v', 'a', 'r', 0, 2, 0, uint8_t(value >> 24), uint8_t(value >> 16),
                     uint8_t(value >> 8), uint8_t(value), 0, 4, 0, 0, 0, 1, 0xff};
  const uint8_t* actions = type == 1 ? reg : type == 2 ? mem : nullptr;
  uint32_t length = type == 1 ? sizeof reg : type == 2 ? sizeof mem : 0;
  TracepointRecord* r = AgentAllocTracepoint(id, address);
  if (!r) return nullptr;
  if (AddTracepointRecord(r, id, address, 0, 0, 0, length, actions) != kTraceOk)
    AgentFreeTracepoint(r);
  return nullptr;
}

}  // namespace

const char* RunTaskOperation(uint32_t code, const char* line, ShellPrint print) {
  const char* usage = UsageOf(code);
  if (!usage) return "Invalid command";
  if (code == kQueueSendMessage) return ShellInjectMessage(line, usage, print);
  Arguments a = {};
  if (!Parse(line, &a)) return usage;
  if (code == kQueueSetTracepoint || code == kQueueClearTracepoint) {
    if (!FindAddressSpaceByName(a.Space)) return "Failure: invalid AddressSpace.";
    return Tracepoint(code, a);
  }
  uint32_t entry = a.Given ? a.Numbers[0] : 0;
  if (entry == 0 && code == kQueueRunTask) return StartTask(a);
  if (entry == 0 && code == kQueueCreateTask) return "Failure: missing entry point.";
  AddressSpaceRecord* space = FindAddressSpaceByName(a.Space);
  if (!space) return "Failure: invalid AddressSpace.";
  WorkerSpace* s = FindWorkerSpace(space);
  if (!s && code == kQueueCloseTask) return "Failure: cannot find this task.";
  if (!s) s = MakeWorkerSpace(space);
  if (!s) return "Failure: cannot create the task.";
  WorkerTask* t = FindWorkerTask(s, a.Second);
  switch (code) {
    case kQueueCreateTask:
    case kQueueRunTask: {
      if (t) return "Task already exists.  Please close it before starting a new one.";
      WorkerTask* made = nullptr;
      if (const char* failure = CreateWorkerTask(s, a, code == kQueueRunTask, &made)) return failure;
      return code == kQueueRunTask ? StartTask(a) : "Successfully created the task.";
    }
    case kQueueKillTask:
      return t ? KillTask(t) : "Failure: unable to find this task.";
    case kQueueCloseTask:
      return t ? CloseTask(s, t) : "Failure: unable to find this task.";
    default:
      return "Invalid command";
  }
}
