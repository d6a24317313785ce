#include "tests/unit/kernel/memory/region_world.h"

#include <string.h>

#include <vector>

#include "kernel/devices/iodevice.h"
#include "kernel/scheduling/list.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/memory/user_memory.h"
#include "tests/unit/kernel/support/fake_board.h"

RegionWorld W;

namespace {

struct alignas(16384) Page {
  uint8_t bytes[16384];
};

Page kernel_record, user_record, first_level, second_level;
Page pool[kPoolPages];
Page user_data[3], read_only, privileged;
Page user_task_page, kernel_task_page;
IODeviceRecord device_record;
MemoryMapEntry memory_map[3];

Error CountReset(IODeviceRecord*) {
  W.device_resets++;
  return Success;
}

void Map(uint32_t va, Page* page, uint32_t rights) {
  auto* l1 = reinterpret_cast<uint32_t*>(first_level.bytes);
  auto* l2 = reinterpret_cast<uint32_t*>(second_level.bytes);
  l1[va >> 22] = Phys(&second_level);
  l2[((va >> 14) & 0xff) * 4] = Phys(page) | rights;
}

}  // namespace

// The board's memory map: the pool with every right, a read-only page, a page for privileged
// access only; nothing else (the user space's data pages included) is valid physical memory.
const MemoryMapEntry* BSP_GetMemoryMap(uint32_t* count, uint32_t* kernel_index) {
  *count = 3;
  *kernel_index = 0;
  return memory_map;
}

uint8_t* UserBytes(uint32_t va) {
  uint32_t physical, left;
  if (TranslateUserAddress(W.user, va, 0, &physical, &left) != Success) return nullptr;
  return reinterpret_cast<uint8_t*>(uintptr_t(physical));
}

void RegionTest::SetUp() {
  InstallFakeBoard();
  RescheduleRequested = 0;
  RescheduleTestCountdown = 0;
  PreemptionAllowed = 1;
  CurrentTaskRecord = nullptr;
  AllAddressSpaces = nullptr;
  BootPagesBeingAdded = 0;

  memset(pool, 0xa5, sizeof pool);
  W.pool = pool[0].bytes;
  W.read_only_page = Phys(&read_only);
  W.privileged_page = Phys(&privileged);
  memory_map[0] = {kRwx, 0, PoolPage(0), PoolPage(kPoolPages) - 1, "pool"};
  memory_map[1] = {kRegionRead, 0, Phys(&read_only), Phys(&read_only) + kPageSize - 1, nullptr};
  memory_map[2] = {kMemoryMapPrivileged, 0, Phys(&privileged), Phys(&privileged) + kPageSize - 1,
                   nullptr};

  KernelSpace = reinterpret_cast<AddressSpaceRecord*>(&kernel_record);
  memset(KernelSpace, 0, sizeof *KernelSpace);
  InitializeAddressSpaceRecord(KernelSpace);
  SetObjectTableSizeOf(KernelSpace, 60);
  KernelObject* self = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassAddressSpace));
  SetClassPointer(self, kRecordWord, KernelSpace);
  KernelSpace->Object = self;
  AddToAddressSpaceList(KernelSpace);

  memset(&first_level, 0, sizeof first_level);
  memset(&second_level, 0, sizeof second_level);
  for (Page& p : user_data) memset(&p, 0, sizeof p);
  W.user = reinterpret_cast<AddressSpaceRecord*>(&user_record);
  memset(W.user, 0, sizeof *W.user);
  InitializeAddressSpaceRecord(W.user);
  W.user->Virtual = 1;
  W.user->Parent = KernelSpace;
  W.user->PageTableRoot = Phys(&first_level) | 1;
  Map(kUserPage0, &user_data[0], kPageUserRead | kPageUserWrite);
  Map(kUserPage1, &user_data[2], kPageUserRead | kPageUserWrite);
  SetObjectTableSizeOf(W.user, 20);
  W.user_object = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassAddressSpace));
  SetClassPointer(W.user_object, kRecordWord, W.user);
  W.user->Object = W.user_object;
  CreateLinkObject(W.user_object, W.user, nullptr);  // index 1 names the space itself
  AddToAddressSpaceList(W.user);

  memset(&user_task_page, 0, sizeof user_task_page);
  W.user_task = reinterpret_cast<TaskRecord*>(&user_task_page);
  W.user_task->Space = W.user;
  memset(&kernel_task_page, 0, sizeof kernel_task_page);
  W.kernel_task = reinterpret_cast<TaskRecord*>(&kernel_task_page);
  W.kernel_task->Space = KernelSpace;

  memset(&device_record, 0, sizeof device_record);
  device_record.IOCoherentNotRequired = 1;
  device_record.Reset = CountReset;
  W.device_resets = 0;
  W.device = AllocateObject(W.user, nullptr, ClassRecord(kClassIODevice));
  SetClassPointer(W.device, kRecordWord, &device_record);
  DeviceListAppend(W.user, W.device);
}

void RegionTest::TearDown() {
  RescheduleTestCountdown = 0;
  RescheduleRequested = 0;
  CurrentTaskRecord = nullptr;
  AllAddressSpaces = nullptr;
}

void RegionTest::AsUser() { CurrentTaskRecord = W.user_task; }
void RegionTest::AsKernel() { CurrentTaskRecord = W.kernel_task; }

KernelObject* RegionTest::PoolRegion(AddressSpaceRecord* owner, uint32_t first, uint32_t count,
                                     uint32_t attributes, Object* handle) {
  KernelObject* region = CreateMemoryRegionObject(owner, KernelSpace, PoolPage(first),
                                                  PoolPage(first + count) - 1, attributes, handle);
  EXPECT_NE(region, nullptr);
  return region;
}

KernelObject* RegionTest::UserRegion(uint32_t va, uint32_t length, uint32_t attributes,
                                     Object* handle) {
  KernelObject* region =
      CreateMemoryRegionObject(W.user, W.user, va, va + length - 1, attributes, handle);
  EXPECT_NE(region, nullptr);
  return region;
}

void RegionTest::RecordMapping(KernelObject* virtual_region, KernelObject* physical,
                               uint32_t pages) {
  SetClassPointer(virtual_region, kRegionMappingWord, physical);
  virtual_region->ClassWords[kRegionPagesMappedWord] = pages;
  ListInsertTail(&RegionMappingListDescriptor,
                 reinterpret_cast<void**>(&physical->ClassWords[kRegionMappedHeadWord]),
                 virtual_region);
}

void RegionTest::ArmDevice() {
  device_record.TransfersOutstanding = 1;
  W.user->DeviceResetPending = 1;
}

std::vector<KernelObject*> RegionTest::Regions(AddressSpaceRecord* space) {
  std::vector<KernelObject*> out;
  KernelObject* first = space->Regions;
  if (!first) return out;
  KernelObject* r = first;
  do {
    out.push_back(r);
    r = r->Next;
  } while (r != first && out.size() < 100);
  return out;
}

uint32_t RegionTest::FreeSlots(AddressSpaceRecord* space) {
  uint32_t n = 0;
  KernelObject* first = space->FreeObjects;
  if (!first) return 0;
  KernelObject* s = first;
  do {
    n++;
    s = s->Next;
  } while (s != first && n < 10000);
  return n;
}
