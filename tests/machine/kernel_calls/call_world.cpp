#include "tests/machine/kernel_calls/call_world.h"

#include <string.h>

#include "kernel/memory/user_memory.h"

CallWorld World;
char ConsoleCaptured[1024];
uint32_t ConsoleCapturedLength;

// The kernel console as this suite's images have it: the text is kept for the checks.
void ConsolePutChar(char c) {
  if (ConsoleCapturedLength < sizeof ConsoleCaptured) ConsoleCaptured[ConsoleCapturedLength++] = c;
}

namespace {

struct alignas(16384) Page {
  uint8_t bytes[16384];
};

// Physical pages: records, table pages, the spaces' data pages (page 1 of the user space is
// deliberately not next to page 0) and free pages for table growth.
Page kernel_record, user_record, other_record;
Page user_first, user_second, other_first, other_second;
// The user space's pages 0 and 1 are the first and last of these three, so a copy that runs
// across the two virtual pages must really be cut at the page end.
Page user_data[3], user_read_only, other_data;
Page spare[12];
TaskRecord caller_task;

constexpr uint32_t kReadWrite = kPageUserRead | kPageUserWrite;

uint32_t Phys(const void* p) { return uint32_t(uintptr_t(p)); }

void Map(Page* first, Page* second, uint32_t va, Page* page, uint32_t rights) {
  auto* l1 = reinterpret_cast<uint32_t*>(first->bytes);
  auto* l2 = reinterpret_cast<uint32_t*>(second->bytes);
  uint32_t& word = l1[va >> 22];
  if (!word) word = Phys(second);
  word += 2;
  l2[((va >> 14) & 0xff) * 4] = Phys(page) | rights;
}

AddressSpaceRecord* MakeVirtualSpace(Page* page, AddressSpaceRecord* parent, Page* spares,
                                     int count) {
  auto* r = reinterpret_cast<AddressSpaceRecord*>(page);
  memset(r, 0, sizeof *r);
  InitializeAddressSpaceRecord(r);
  r->Virtual = 1;
  r->Parent = parent;
  for (int i = 0; i < count; i++) ReturnPageToAddressSpace(r, &spares[i]);
  AddToAddressSpaceList(r);
  return r;
}

KernelObject* Bare(AddressSpaceRecord* space, ObjectClassId cls) {
  return AllocateObject(space, nullptr, ClassRecord(cls));
}

}  // namespace

void BuildCallWorld() {
  if (!KernelSpace) {
    KernelSpace = reinterpret_cast<AddressSpaceRecord*>(&kernel_record);
    memset(KernelSpace, 0, sizeof *KernelSpace);
    InitializeAddressSpaceRecord(KernelSpace);
    ReturnPageToAddressSpace(KernelSpace, &spare[0]);
    SetObjectTableSizeOf(KernelSpace, 40);
    KernelObject* self = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassAddressSpace));
    SetClassPointer(self, kRecordWord, KernelSpace);
    KernelSpace->Object = self;
    AddToAddressSpaceList(KernelSpace);
  }
  Page* tables[4] = {&user_first, &user_second, &other_first, &other_second};
  for (Page* p : tables) memset(p->bytes, 0, sizeof p->bytes);
  // Regions made by an earlier round lived in the tables rebuilt here.
  KernelSpace->Regions = nullptr;

  World.user = MakeVirtualSpace(&user_record, KernelSpace, &spare[1], 5);
  World.user_object = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassAddressSpace));
  SetClassPointer(World.user_object, kRecordWord, World.user);
  World.user->Object = World.user_object;
  World.user->PageTableRoot = Phys(&user_first) | 1;
  Map(&user_first, &user_second, kUserPage0, &user_data[0], kReadWrite);
  Map(&user_first, &user_second, kUserPage1, &user_data[2], kReadWrite);
  Map(&user_first, &user_second, kUserReadOnly, &user_read_only, kPageUserRead);
  SetObjectTableSizeOf(World.user, 20);

  World.other = MakeVirtualSpace(&other_record, World.user, &spare[6], 5);
  World.other->PageTableRoot = Phys(&other_first) | 1;
  Map(&other_first, &other_second, kOtherPage, &other_data, kReadWrite);
  SetObjectTableSizeOf(World.other, 10);

  // The user space's table: index 1 names the space itself through a Link.
  CreateLinkObject(World.user_object, World.user, nullptr);
  memset(&caller_task, 0, sizeof caller_task);
  World.caller = &caller_task;
  KernelObject* task = Bare(World.user, kClassTask);
  SetClassPointer(task, kRecordWord, &caller_task);
  caller_task.TaskObject = task;
  caller_task.Space = World.user;
  caller_task.BasePriority = 50;
  caller_task.SchedulingPriority = 50;
  caller_task.MaximumPriority = 100;
  caller_task.SchedulingWeight = caller_task.Weight = 1;
  caller_task.MaximumWeight = 1;
  Bare(World.user, kClassIODevice);
  Bare(World.user, kClassClock);
  Bare(World.user, kClassActivity);
  Bare(World.user, kClassConnection);
  Bare(World.user, kClassMemoryRegion);
  KernelObject* semaphore = Bare(World.user, kClassSemaphore);
  CreateLinkObject(semaphore, World.user, nullptr);
  World.other_object = Bare(World.user, kClassAddressSpace);
  SetClassPointer(World.other_object, kRecordWord, World.other);
  World.other->Object = World.other_object;
  CreateLinkObject(World.other_object, World.other, nullptr);
}

uint8_t* UserBytes(uint32_t va) {
  uint32_t physical, left;
  if (TranslateUserAddress(World.user, va, 0, &physical, &left) != Success) return nullptr;
  return reinterpret_cast<uint8_t*>(uintptr_t(physical));
}

uint8_t* OtherBytes(uint32_t va) {
  uint32_t physical, left;
  if (TranslateUserAddress(World.other, va, 0, &physical, &left) != Success) return nullptr;
  return reinterpret_cast<uint8_t*>(uintptr_t(physical));
}
