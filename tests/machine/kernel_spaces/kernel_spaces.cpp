// Virtual AddressSpaces built the way the kernel's own callers build them: a free kernel page
// becomes the space (CreateVirtualAddressSpace), pages go to its free pages, physical regions
// (single pages and a run of sixty) are mapped onto regions split from its whole virtual range
// (MapMemoryRegion), the program is copied in with WriteMemoryRegion, and a task made with
// CreateTask runs it in the space's executor.  The task and a kernel task then exchange a
// request and its reply over a Connection, with values, data and objects moved both ways; its
// page reads go through the TLB's rotating slots; a full set of translation IDs makes a further
// activation take the least recently activated space's ID; two spaces share a page; and the
// close of a space hands its pages back.
#include <stdint.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/exception.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/memory_region.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel/memory/user_memory.h"
#include "kernel/memory/vm.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/scenario_spaces.h"

const char ScenarioName[] = "kernel_spaces";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000, kSharedVa = 0x30000,
                   kReadOnlyVa = 0x34000, kDataVa = 0x100000, kUnmappedVa = 0x400000;
constexpr uint32_t kDataPages = 60;
constexpr uint32_t kConnectionIndex = 10;
constexpr uint32_t kRead = kRegionRead, kWrite = kRegionWrite, kExecute = kRegionExecute;

char console[128];
uint32_t console_length;

Object Self() { return Object(uintptr_t(CurrentTaskRecord->TaskObject)); }

// --- The TLB -------------------------------------------------------------------------------

struct TlbEntry {
  uint32_t w0, w1, w2, id;
};
struct Tlb {
  TlbEntry slot[BOARD_TLB_SLOTS];
};

void ReadTlb(Tlb* tlb) {
  for (uint32_t s = 0; s < BOARD_TLB_SLOTS; s++) {
    uint32_t mmucr;
    TlbEntry& e = tlb->slot[s];
    ReadTLBEntry(s, &e.w0, &e.w1, &e.w2, &mmucr);
    e.id = mmucr & BOARD_MMUCR_STID_MASK;
  }
}

bool SameSlots(const Tlb& a, const Tlb& b, uint32_t first, uint32_t end) {
  for (uint32_t s = first; s < end; s++)
    if (memcmp(&a.slot[s], &b.slot[s], sizeof a.slot[s])) return false;
  return true;
}

uint32_t Pid(const AddressSpaceRecord* space) { return uint32_t(space->TranslationId + 1); }

// The virtual page a valid task entry of the space maps, or 0.
uint32_t PageOf(const TlbEntry& e, const AddressSpaceRecord* space) {
  if (!(e.w0 & BOARD_TLB0_V) || !(e.w0 & BOARD_TLB0_TS) || e.id != Pid(space)) return 0;
  return e.w0 & ~kPageMask;
}

// --- Building a space through the kernel's calls ---------------------------------------------

// The shared builder, and what this scenario shows of the space it makes.
ScenarioSpace BuildSpace(uint32_t free_pages) {
  ScenarioSpace u = BuildScenarioSpace(free_pages);
  Check(u.record && u.record->Virtual && u.record->TranslationId == -1,
        "CreateVirtualAddressSpace makes a virtual space of a free page, with no translation ID yet");
  Check(RegionFirstAddress(u.whole) == 0 && MemoryRegionIsVirtual(ObjectSlot(u.whole)) &&
            RegionLast(ObjectSlot(u.whole)) == 0xffffffffu &&
            RegionOwner(ObjectSlot(u.whole)) == KernelSpace,
        "its whole range is one virtual region of the creator");
  return u;
}

void WaitUntilStopped(TaskRecord* t) {
  for (int i = 0; i < 50 && t && t->Status != kTaskStoppedByException; i++) YieldToOtherTasks();
}

bool StoppedAt(const TaskRecord* t, uint32_t code, uint32_t address) {
  return t && t->Status == kTaskStoppedByException && t->ExceptionCode == code &&
         t->ExceptionAddress == address;
}

// --- The parts of the scenario ----------------------------------------------------------------

Object code_region;   // the program, mapped read-only into every space
Object data_run;      // sixty pages in one physical region
ScenarioSpace main_space, writer, reader;
Object kernel_end;
TaskRecord* main_tasks[2];
Tlb before_run, at_checkpoint, after_run;
uint32_t position_before, position_at_checkpoint;

void BuildMainSpace() {
  // Sixty consecutive free pages: each page region lies directly below the run so far.
  data_run = KernelPageRegion();
  bool combined = true;
  for (uint32_t i = 1; i < kDataPages; i++)
    combined = combined && CombineMemoryRegions(data_run, KernelPageRegion()) == Success;
  uint32_t first = 0, last = 0;
  GetMemoryRegionAddresses(data_run, &first, &last);
  Check(combined && last - first + 1 == kDataPages * kPageSize,
        "sixty page regions combine into one physical run", last - first + 1);
  for (uint32_t i = 0; i < kDataPages; i++) {
    uint32_t word = i + 1;
    WriteMemoryRegion(data_run, first + i * kPageSize, uint32_t(uintptr_t(&word)), 4);
  }

  code_region = KernelPageRegion();
  uint32_t size = uint32_t(UserProgramImageEnd - UserProgramImage);
  Check(size <= kPageSize &&
            WriteMemoryRegion(code_region, RegionFirstAddress(code_region),
                              uint32_t(uintptr_t(UserProgramImage)), size) == Success &&
            !memcmp(reinterpret_cast<void*>(uintptr_t(RegionFirstAddress(code_region))), UserProgramImage,
                    size),
        "the program is written into its code page", size);

  main_space = BuildSpace(6);
  Error code = MapSpaceRegion(main_space, kCodeVa, kRead | kExecute, code_region);
  Error stack = MapSpaceRegion(main_space, kStackVa, kRead | kWrite, main_space.stack);
  Error data = MapSpaceRegion(main_space, kDataVa, kRead | kWrite, data_run);
  Check(code == Success && stack == Success && data == Success,
        "code (read-only), stack and the sixty-page run are mapped with MapMemoryRegion",
        uint32_t(code), uint32_t(data));
  Check(main_space.record->FreePageCount == 4 && main_space.record->SecondLevelTables == 1,
        "the page table took a root and one second-level page from the space's free pages",
        main_space.record->FreePageCount);
  uint32_t* entry = PageTableSlot(main_space.record->PageTableRoot, kDataVa + 59 * kPageSize, 2);
  Check(entry && (*entry & ~0xfffu) == last + 1 - kPageSize && (*entry & 0x070) == 0x030,
        "the last data page maps the run's last page, user read and write",
        entry ? *entry : 0);
  entry = PageTableSlot(main_space.record->PageTableRoot, kCodeVa, 2);
  Check(entry && (*entry & 0x070) == 0x050, "the code page is user read and execute, not write",
        entry ? *entry : 0);
}

void RequestAndReply() {
  Object user_end = 0, kernel_semaphore = 0, activity = 0;
  Check(CreateConnection(KernelSpaceObject(), 0, 0, &kernel_end, &user_end) == Success &&
            MoveObjectToIndex(main_space.space, kConnectionIndex, user_end) == Success,
        "a Connection made in KernelSpace, one end moved into the space");
  KernelObject* moved_end = LookupObjectIndex(main_space.record, kConnectionIndex);
  Check(moved_end && IsClass(moved_end, kClassConnection) &&
            ClassPointer<KernelObject>(ObjectSlot(kernel_end), 0) == moved_end,
        "the space's object 10 is the end paired with the kernel's");
  CreateCountingSemaphore(KernelSpaceObject(), 7, &kernel_semaphore);
  CreateActivity(Self(), 5, 0, 0, &activity);

  char received[64] = {};
  MessageBuffer list[7] = {{kBufferValue, 0, 0, 0},
                           {kBufferData, uint32_t(uintptr_t(received)), sizeof received, 0},
                           {kBufferObjectMoved | kBufferLastInput, 0, 0, 0}};
  AsynchronousReceive(activity, kernel_end, uint32_t(uintptr_t(list)));

  ReadTlb(&before_run);
  position_before = BoardOperations->ReadSPR(kSprgRefillSlot);
  TaskRecord* t = main_tasks[0] = StartSpaceTask(main_space, kCodeVa, kStackVa + kPageSize - 16, 0);
  uint32_t user_word = 0, status = 0;
  WaitForActivity(Self(), &user_word, &status);

  static const char kRequestText[] = "request data from user";
  Check(status == WaitingForAReply, "the kernel task's receive completes with WaitingForAReply",
        status);
  Check(list[0].Address == 0x1234abcd && list[0].Length == 0x00c0ffee && list[0].Transferred == 1,
        "the request's value words arrived", list[0].Address, list[0].Length);
  Check(list[1].Transferred == sizeof kRequestText && !memcmp(received, kRequestText, sizeof kRequestText),
        "its data buffer arrived", list[1].Transferred);
  KernelObject* semaphore = ObjectSlot(list[2].Address);
  uint32_t value = 0;
  Check(list[2].Transferred == 1 && semaphore && IsClass(semaphore, kClassSemaphore) &&
            LookupObjectIndex(KernelSpace, semaphore->Index) == semaphore,
        "the space's semaphore was moved into KernelSpace's table", list[2].Address);
  Check(GetSemaphoreValue(list[2].Address, &value) == Success && value == 3 &&
            TryObtainSemaphore(list[2].Address) == Success &&
            GetSemaphoreValue(list[2].Address, &value) == Success && value == 2,
        "and the kernel uses it: value 3, one obtain, value 2", value);

  static const char kReplyText[] = "reply data from the kernel";
  list[3] = {kBufferValue, 0xfeed0001, 0xfeed0002, 0};
  list[4] = {kBufferData, uint32_t(uintptr_t(kReplyText)), sizeof kReplyText, 0};
  list[5] = {kBufferObjectMoved, kernel_semaphore, 0, 0};
  list[6] = {kBufferValue | kBufferLast, 0x600d, 0, 0};
  Check(ResumeActivity(activity) == Success, "the reply is written behind the request and resumed");
  WaitForActivity(Self(), &user_word, &status);
  Check(status == Success, "the reply went out", status);

  // The checkpoint: the task waits for this reply while the TLB is read.
  MessageBuffer checkpoint[2] = {{kBufferValue | kBufferLastInput, 0, 0, 0}};
  AsynchronousReceive(activity, kernel_end, uint32_t(uintptr_t(checkpoint)));
  WaitForActivity(Self(), &user_word, &status);
  ReadTlb(&at_checkpoint);
  position_at_checkpoint = BoardOperations->ReadSPR(kSprgRefillSlot);
  Check(status == WaitingForAReply && checkpoint[0].Address == 0xc0de, "the checkpoint request",
        status, checkpoint[0].Address);
  checkpoint[1] = {kBufferValue | kBufferLast, 0xc0de + 1, 0, 0};
  ResumeActivity(activity);
  WaitForActivity(Self(), &user_word, &status);

  WaitUntilStopped(t);
  ReadTlb(&after_run);
  const uint32_t* r = main_space.results;
  static const char kHello[] = "hello from a space the kernel built\n";
  Check(console_length == sizeof kHello - 1 && !memcmp(console, kHello, console_length) &&
            r[0] == sizeof kHello - 1,
        "its console write reached the kernel console", console_length, r[0]);
  Check(r[1] == Success && r[2] == Success && r[3] != 0,
        "it created a semaphore of its own through object 1", r[2], r[3]);
  Check(r[4] == Success && r[9] == 0x600d, "its request got the whole reply", r[4], r[9]);
  Check(r[5] == 0xfeed0001 && r[6] == 0xfeed0002, "the reply's value words", r[5], r[6]);
  Check(r[7] == sizeof kReplyText && r[10] == 1, "the reply's data", r[7], r[10]);
  KernelObject* received_semaphore = LookupObjectIndex(main_space.record, r[8]);
  Check(received_semaphore && IsClass(received_semaphore, kClassSemaphore) &&
            ObjectSlot(kernel_semaphore)->Class == nullptr,
        "the kernel's semaphore moved into the space's table", r[8]);
  Check(r[11] == 7 && r[12] == Success && r[13] == Success && r[14] == 6,
        "and the program uses it: value 7, one obtain, value 6", r[11], r[14]);
  Check(r[15] == ObjectIsNotInUse, "the semaphore it gave away is gone from its table", r[15]);
  Check(r[16] == Success && r[17] == 0xc0de + 1, "the checkpoint's reply", r[16], r[17]);
  Check(r[19] == kDataPages && r[18] == kDataPages * (kDataPages + 1) / 2,
        "it read the first word of each of its sixty data pages", r[18]);
  Check(StoppedAt(t, 0xdead0100, kUnmappedVa) && r[24] == 0 &&
            !strcmp(TaskStatusName(t->Status), "stopped by exc  "),
        "the unmapped read stopped it \"stopped by exc\" with the code and the address",
        t ? t->ExceptionCode : 0, t ? t->ExceptionAddress : 0);
}

// The refills of the run: from slot 60 on (the first one, of the code page, into 61), round
// the dynamic slots past 63 back to 16, never into slots 0-15.
void RefillRotation() {
  const AddressSpaceRecord* space = main_space.record;
  uint32_t position = BoardOperations->ReadSPR(kSprgRefillSlot);
  Check(position_before == 60, "the rotation starts at slot 60", position_before);
  Check(PageOf(at_checkpoint.slot[61], space) == kCodeVa,
        "the first refill, of the code page, went into slot 61", at_checkpoint.slot[61].w0);
  Check(SameSlots(before_run, after_run, 0, kFirstDynamicTlbSlot), "slots 0-15 are untouched");
  Check(position >= kFirstDynamicTlbSlot && position < position_at_checkpoint,
        "the position went past 63 back to 16 and on", position_at_checkpoint, position);
  // Walking back from the last refill: the data pages come newest first, down through slot
  // 16 and on from 63, and the newest is the last page read.
  uint32_t slot = position, previous = kDataPages, seen = 0;
  bool descending = true, all_mine = true;
  for (uint32_t k = 0; k < BOARD_TLB_SLOTS - kFirstDynamicTlbSlot; k++) {
    uint32_t page = PageOf(after_run.slot[slot], space);
    all_mine = all_mine && page != 0;
    if (page >= kDataVa && page < kDataVa + kDataPages * kPageSize) {
      uint32_t index = (page - kDataVa) / kPageSize;
      if (seen == 0) descending = descending && index == kDataPages - 1;
      descending = descending && index < previous;
      previous = index;
      seen++;
    }
    slot = slot == kFirstDynamicTlbSlot ? BOARD_TLB_SLOTS - 1 : slot - 1;
  }
  Check(all_mine, "every rotating slot holds a page of the space, under its translation ID");
  Check(descending && seen >= 44,
        "the data pages lie in the slots in the order they were read, the last page newest",
        seen, previous);
}

// Two spaces share a physical page: what one writes the other reads, both ways; a read-only
// view of it faults on a write.
void SharedPage() {
  Object shared = KernelPageRegion();
  writer = BuildSpace(4);
  reader = BuildSpace(4);
  Check(writer.record->Executor != reader.record->Executor, "each space has its own executor");
  Check(MapSpaceRegion(writer, kCodeVa, kRead | kExecute, code_region) == Success &&
            MapSpaceRegion(writer, kStackVa, kRead | kWrite, writer.stack) == Success &&
            MapSpaceRegion(writer, kSharedVa, kRead | kWrite, shared) == Success &&
            MapSpaceRegion(reader, kCodeVa, kRead | kExecute, code_region) == Success &&
            MapSpaceRegion(reader, kStackVa, kRead | kWrite, reader.stack) == Success &&
            MapSpaceRegion(reader, kSharedVa, kRead | kWrite, shared) == Success &&
            MapSpaceRegion(reader, kReadOnlyVa, kRead, shared) == Success,
        "the shared page is mapped into both, and read-only a second time into the reader");
  auto* words = reinterpret_cast<uint32_t*>(uintptr_t(RegionFirstAddress(shared)));

  TaskRecord* w = StartSpaceTask(writer, kCodeVa, kStackVa + kPageSize - 16, 1);
  WaitUntilStopped(w);
  Check(words[0] == 0x5eed0001 && StoppedAt(w, 0xdead0100, kUnmappedVa),
        "the writer's word is in the shared page", words[0]);
  TaskRecord* r = StartSpaceTask(reader, kCodeVa, kStackVa + kPageSize - 16, 2);
  WaitUntilStopped(r);
  Check(reader.results[20] == 0x5eed0001, "the reader, in the other space, sees it",
        reader.results[20]);
  Check(StoppedAt(r, 0xdead0200, kReadOnlyVa) && reader.results[21] == 0 && words[1] == 0x5eed0002,
        "its write to the read-only view faults as a store, after its write through the other view",
        r ? r->ExceptionCode : 0, r ? r->ExceptionAddress : 0);
  TaskRecord* w2 = StartSpaceTask(writer, kCodeVa, kStackVa + kPageSize - 16, 4);
  WaitUntilStopped(w2);
  Check(writer.results[23] == 0x5eed0002 && StoppedAt(w2, 0xdead0100, kUnmappedVa),
        "a second task of the writer's space reads what the reader wrote", writer.results[23]);
  Check(writer.record->TranslationId >= 0 && reader.record->TranslationId >= 0 &&
            writer.record->TranslationId != reader.record->TranslationId,
        "the two spaces run under translation IDs of their own");
}

// A run under a fault handler: an activity of this task receiving on the space's object gets
// each fault as four entries; the first it settles by mapping the page and resuming the
// faulting activity through the Link it was given, the second it turns down.
void RunUnderFaultHandler() {
  ScenarioSpace handled = BuildSpace(4);
  Check(MapSpaceRegion(handled, kCodeVa, kRead | kExecute, code_region) == Success &&
            MapSpaceRegion(handled, kStackVa, kRead | kWrite, handled.stack) == Success,
        "a space for the handled run");
  Object me = Object(uintptr_t(CurrentTaskRecord->TaskObject));
  Object handler = 0;
  Check(CreateActivity(me, 10, 0, 0, &handler) == Success, "the handler's activity");
  static MessageBuffer message[4];
  auto arm = [&] {
    memset(message, 0, sizeof message);
    message[3].Flags = kBufferLast | kBufferObjectByHandle;
    return AsynchronousReceive(handler, handled.space, uint32_t(uintptr_t(message)));
  };
  auto collect = [&] {
    uint32_t user_word = 0, status = 0;
    return CheckForActivity(me, &user_word, &status) == Success && status == Success;
  };
  Check(arm() == Success, "it receives on the AddressSpace object");
  TaskRecord* t = StartSpaceTask(handled, kCodeVa, kStackVa + kPageSize - 16, 5);
  for (int i = 0; i < 50 && !message[0].Transferred; i++) YieldToOtherTasks();
  auto* link = reinterpret_cast<KernelObject*>(uintptr_t(message[3].Address));
  Check(message[0].Transferred == 1 && message[0].Address == 0 &&
            message[1].Address == kUnmappedVa && message[2].Address == 1 && link &&
            LinkTarget(link) == CurrentInterruptActivity(t),
        "the handler gets status, address, access and a Link to the faulting activity",
        message[1].Address, message[2].Address);
  Check(t->Status == kTaskPending && handled.record->FaultCount == 0 && collect(),
        "the faulting task waits for it", t->Status);

  Object page = KernelPageRegion();
  *reinterpret_cast<uint32_t*>(uintptr_t(RegionFirstAddress(page))) = 0xfa017ed;
  Check(MapSpaceRegion(handled, kUnmappedVa, kRead, page) == Success && arm() == Success &&
            ResumeActivity(Object(uintptr_t(link))) == Success,
        "the handler maps the page and resumes the faulting activity");
  for (int i = 0; i < 50 && !message[0].Transferred; i++) YieldToOtherTasks();
  Check(handled.results[25] == 0xfa017ed && message[1].Address == kUnmappedVa + kPageSize &&
            collect(),
        "the read ran again and found the page; the next fault reached the handler",
        handled.results[25], message[1].Address);
  auto* second = reinterpret_cast<KernelObject*>(uintptr_t(message[3].Address));
  Check(RejectAddressFault(LinkTarget(second), message[1].Address, message[2].Address) ==
                Success &&
            StoppedAt(t, 0xdead0102, kUnmappedVa + kPageSize) && handled.results[24] == 0,
        "turned down, the fault stops the task with its code and address",
        t->ExceptionCode, t->ExceptionAddress);
}

// Spaces that only ever get activated: records without tables, tasks or executors.
constexpr uint32_t kAllocatableIds = kTranslationIds - 1;  // index 0 is reserved
alignas(16384) AddressSpaceRecord filler[kAllocatableIds + 2];

void TranslationIdSteal() {
  AddressSpaceRecord* real[] = {main_space.record, writer.record, reader.record};
  uint32_t holding = 0;
  bool taken[kTranslationIds] = {};
  for (AddressSpaceRecord* space : real) {
    if (space->TranslationId < 0) continue;
    holding++;
    taken[space->TranslationId] = true;
  }
  Check(holding == 3, "the three spaces that ran hold translation IDs", holding);
  Tlb before, after;
  ReadTlb(&before);
  bool distinct = true;
  uint32_t fillers = kAllocatableIds - holding;
  for (uint32_t i = 0; i < fillers; i++) {
    AddressSpaceRecord* space = &filler[i];
    space->Virtual = 1;
    space->TranslationId = -1;
    ActivateAddressSpace(space);
    int32_t id = space->TranslationId;
    distinct = distinct && id > 0 && id < int32_t(kTranslationIds) && !taken[id];
    if (id > 0 && id < int32_t(kTranslationIds)) taken[id] = true;
  }
  ReadTlb(&after);
  Check(distinct, "each activation of a further space takes a free ID of its own", fillers);
  Check(SameSlots(before, after, 0, BOARD_TLB_SLOTS),
        "while IDs are free, activations flush nothing");

  // Every ID is in use: the next space takes the ID of the least recently activated one, the
  // main space (the writer and the reader ran after it).
  int32_t victim_id = main_space.record->TranslationId;
  AddressSpaceRecord* further = &filler[fillers];
  further->Virtual = 1;
  further->TranslationId = -1;
  ActivateAddressSpace(further);
  ReadTlb(&after);
  ActivateAddressSpace(KernelSpace);
  Check(further->TranslationId == victim_id && main_space.record->TranslationId == -1,
        "with all IDs in use, a further activation takes the least recently activated space's ID",
        uint32_t(further->TranslationId), uint32_t(victim_id));
  bool flushed = true;
  for (uint32_t s = kFirstDynamicTlbSlot; s < BOARD_TLB_SLOTS; s++)
    flushed = flushed && !(after.slot[s].w0 & BOARD_TLB0_V);
  Check(flushed && SameSlots(before, after, 0, kFirstDynamicTlbSlot),
        "and flushes slots 16-63 only, slots 0-15 untouched");

  // The main space runs again: it takes an ID once more (the reader's, now the least recently
  // activated) and its mappings work as before.
  TaskRecord* t = main_tasks[1] = StartSpaceTask(main_space, kCodeVa, kStackVa + kPageSize - 16, 3);
  WaitUntilStopped(t);
  uint32_t data = RegionFirstAddress(data_run);
  Check(main_space.record->TranslationId >= 0 && reader.record->TranslationId == -1,
        "the victim gets an ID again when it runs, from the next least recently activated",
        uint32_t(main_space.record->TranslationId));
  Check(main_space.results[22] == 6 &&
            *reinterpret_cast<uint32_t*>(uintptr_t(data + 6 * kPageSize)) == 0x5eed0003 &&
            StoppedAt(t, 0xdead0100, kUnmappedVa),
        "and runs correctly: it reads and writes its data pages", main_space.results[22]);
}

// Closing the main space hands back, one object per EndCloseObject, every page it held (its
// free pages, with the page tables and task records given back to them, and at the end its
// record), the resource in its table, its translation ID and its executor.
void CloseMainSpace(TaskRecord* const* tasks, uint32_t task_count) {
  Object resource = KernelPageRegion();
  Check(MoveObjectToIndex(main_space.space, 20, resource) == Success,
        "a physical page, a resource, is moved into the space's table");
  AddressSpaceRecord* record = main_space.record;
  int32_t id = record->TranslationId;
  int32_t executor = record->Executor;
  KernelObject* task_objects[4] = {};
  for (uint32_t i = 0; i < task_count; i++) task_objects[i] = tasks[i]->TaskObject;
  uint32_t free_before = KernelSpace->FreePageCount;
  // The task page, made before the space's code first ran, and the table pages lent for it go
  // straight back to KernelSpace.
  uint32_t task_page = (record->TaskPage ? 1 : 0) + record->TaskPageTables;
  uint32_t index = IndexOfObject(ObjectSlot(main_space.space));

  Check(BeginCloseObject(KernelSpaceObject(), index, 0) == Success, "the close of the space begins");
  Check(EndCloseObject(KernelSpaceObject(), index, 0, nullptr) == AddressSpaceContainsResources,
        "without an output word the close answers AddressSpaceContainsResources");
  Object out = 0;
  Error error;
  uint32_t pages = 0, others = 0, last = 0;
  bool freed = true;
  while ((error = EndCloseObject(KernelSpaceObject(), index, 1, &out)) == ObjectRecovered) {
    uint32_t first = 0, end = 0;
    GetMemoryRegionAddresses(out, &first, &end);
    if (IsClass(ObjectSlot(out), kClassMemoryRegion) && end - first + 1 == kPageSize) {
      pages++;
      last = first;
      freed = freed && FreeMemoryRegionPages(out) == Success;
    } else {
      others++;
    }
    if (pages + others > 64) break;
  }
  Check(error == Success && others == 0, "the close ends with Success after the hand-overs",
        uint32_t(error), others);
  Check(pages == 8 && freed && last == uint32_t(uintptr_t(record)),
        "it handed out eight pages (six free ones, the resource, the record last)", pages, last);
  Check(FreeMemoryRegionPages(main_space.stack) == Success &&
            KernelSpace->FreePageCount == free_before + pages + 1 + task_page,
        "with its stack page and its task page, KernelSpace has every page back",
        KernelSpace->FreePageCount, free_before);
  bool tasks_gone = true;
  for (uint32_t i = 0; i < task_count; i++)
    tasks_gone = tasks_gone && task_objects[i] && !TaskOfObject(task_objects[i]) &&
                 (task_objects[i]->StateFlags & kObjectUseless);
  Check(tasks_gone, "its tasks were closed");
  Check(!RegionIsMappedOnto(ObjectSlot(data_run)) && RegionIsMappedOnto(ObjectSlot(code_region)),
        "its mappings are gone, those of the other spaces stay");
  Check(ObjectSlot(kernel_end)->StateFlags & kObjectUseless,
        "the kernel's end of its Connection lost its partner");
  Check(ObjectSlot(main_space.space)->Class == nullptr, "its object is free");

  // Its ID is free again: a further space takes it without a steal and without a flush.
  Tlb before, after;
  ReadTlb(&before);
  AddressSpaceRecord* further = &filler[kAllocatableIds];
  further->Virtual = 1;
  further->TranslationId = -1;
  ActivateAddressSpace(further);
  ReadTlb(&after);
  ActivateAddressSpace(KernelSpace);
  Check(further->TranslationId == id && SameSlots(before, after, 0, BOARD_TLB_SLOTS),
        "its translation ID went back: the next activation takes it without a flush",
        uint32_t(further->TranslationId), uint32_t(id));
  // Its executor went too: the next space gets that executor number again.
  ScenarioSpace next = BuildSpace(2);
  Check(next.record && next.record->Executor == executor,
        "its executor was ended: the next space is given its number", uint32_t(executor));
  index = IndexOfObject(ObjectSlot(next.space));
  pages = 0;
  BeginCloseObject(KernelSpaceObject(), index, 0);
  while ((error = EndCloseObject(KernelSpaceObject(), index, 1, &out)) == ObjectRecovered &&
         pages < 8) {
    FreeMemoryRegionPages(out);
    pages++;
  }
  Check(error == Success && pages == 3,
        "a space that never ran closes with its two free pages and its record", pages);
}

// A space whose object sits in another space's table is torn down with it: the outer close
// queues the inner record, and the same AddressSpace object then hands back the inner space's
// pages too, its record last.
void NestedSpaceClose() {
  ScenarioSpace outer = BuildSpace(2), inner = BuildSpace(3);
  AddressSpaceRecord* inner_record = inner.record;
  Object moved = 0;
  Check(MoveObjectToAddressSpace(KernelSpace, ObjectSlot(inner.space), outer.record, &moved) ==
                Success &&
            moved != 0,
        "the inner space's object moves into the outer space's table");
  uint32_t free_before = KernelSpace->FreePageCount;
  uint32_t index = IndexOfObject(ObjectSlot(outer.space));
  BeginCloseObject(KernelSpaceObject(), index, 0);
  Object out = 0;
  Error error;
  uint32_t pages = 0, last = 0;
  while ((error = EndCloseObject(KernelSpaceObject(), index, 1, &out)) == ObjectRecovered &&
         pages < 16) {
    uint32_t first = 0, end = 0;
    GetMemoryRegionAddresses(out, &first, &end);
    last = first;
    if (FreeMemoryRegionPages(out) == Success) pages++;
  }
  Check(error == Success && pages == 7,
        "the close hands back both spaces' free pages and both records", uint32_t(error), pages);
  Check(last == uint32_t(uintptr_t(inner_record)), "the inner record last", last);
  Check(KernelSpace->FreePageCount == free_before + 7, "KernelSpace has them all back",
        KernelSpace->FreePageCount - free_before);
  FreeMemoryRegionPages(outer.stack);
  FreeMemoryRegionPages(inner.stack);
}

void Driver(uint32_t) {
  Check(SetObjectTableSize(KernelSpaceObject(), 400) == Success, "KernelSpace's table grows");
  BuildMainSpace();
  RequestAndReply();
  RefillRotation();
  SharedPage();
  TranslationIdSteal();
  CloseMainSpace(main_tasks, 2);
  NestedSpaceClose();
  RunUnderFaultHandler();
  FinishScenario();
}

}  // namespace

// The kernel console of this image: what the builtin writes send, kept for the checks.
void ConsolePutChar(char c) {
  if (console_length < sizeof console) console[console_length++] = c;
}

void ScenarioMain() { CreateScenarioTask("Driver", Driver, 0, 100, 1, 1); }
