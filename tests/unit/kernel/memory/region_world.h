// The world of the region tests: KernelSpace with its own table and a pool of RAM pages, a
// virtual AddressSpace with a calling task and a page table, the board's memory map over the
// pool, and an IODevice of the user space whose resets are counted.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"

// Virtual pages of the user space; page 1 lies apart from page 0 in physical memory.
constexpr uint32_t kUserPage0 = 0x10000, kUserPage1 = 0x14000, kUserUnmapped = 0x18000;
constexpr uint32_t kPoolPages = 12;
constexpr uint32_t kRwx = kRegionRead | kRegionWrite | kRegionExecute;

struct RegionWorld {
  AddressSpaceRecord* user;
  KernelObject* user_object;  // the user space's AddressSpace object, in KernelSpace's table
  TaskRecord* user_task;
  TaskRecord* kernel_task;    // a kernel task, for calls made from KernelSpace
  uint8_t* pool;              // kPoolPages RAM pages, described by map entry 0
  uint32_t read_only_page;    // a page whose map entry allows reads only
  uint32_t privileged_page;   // a page whose map entry allows privileged access only
  KernelObject* device;       // an IODevice of the user space that is not I/O coherent
  int device_resets;
};
extern RegionWorld W;

inline uint32_t Phys(const void* p) { return uint32_t(uintptr_t(p)); }
inline uint32_t PoolPage(uint32_t i) { return Phys(W.pool) + i * kPageSize; }
uint8_t* UserBytes(uint32_t va);

class RegionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Calls run as the user task (its space is the caller's) or as a kernel task.
  static void AsUser();
  static void AsKernel();
  // A physical region of KernelSpace over pool pages first..first+count-1, held by owner.
  static KernelObject* PoolRegion(AddressSpaceRecord* owner, uint32_t first, uint32_t count,
                                  uint32_t attributes = kRwx, Object* handle = nullptr);
  // A virtual region of the user space over va..va+length-1, held by the user space.
  static KernelObject* UserRegion(uint32_t va, uint32_t length, uint32_t attributes = kRwx,
                                  Object* handle = nullptr);
  // Records virtual as mapped onto physical with pages in place, as mapping would leave them.
  static void RecordMapping(KernelObject* virtual_region, KernelObject* physical, uint32_t pages);
  // The device has a transfer outstanding and its space has had device activity.
  static void ArmDevice();
  // The regions on a space's list, in order.
  static std::vector<KernelObject*> Regions(AddressSpaceRecord* space);
  static uint32_t FreeSlots(AddressSpaceRecord* space);
};
