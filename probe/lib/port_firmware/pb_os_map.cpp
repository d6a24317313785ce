// Mapping a named MemoryRegion into the calling AddressSpace.  The names are KernelSpace's,
// which the access rows give to the AddressSpaces that may map them: the procure carries no
// password.
#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/services/resource_client.h"
#include "probe/lib/pb_os_vantorius.h"

int32_t pb_map_region(const char* name, uint32_t address, uint32_t attributes, int end_anchored,
                      uint32_t* first) {
  Object region = 0;
  Error e = ProcureResource(&region, name, nullptr);
  if (e != Success) return int32_t(e);
  uint32_t low = 0, high = 0, from = 0, to = 0;
  Object range = 0;
  e = GetMemoryRegionAddresses(region, &low, &high);
  if (e == Success) {
    uint32_t size = high - low;
    from = end_anchored ? address - size : address;
    to = end_anchored ? address : address + size;
    if (first) *first = low;
    if (to < from) e = ArgumentError;  // the range would wrap the address space
  }
  // Device registers (from 0xC0000000 up) are mapped in the device windows' range, memory in
  // the pool's.
  MemoryPool* pool = LibraryMemoryPool;
  if (e == Success && DeviceWindowPool && from >= 0xC0000000u) pool = DeviceWindowPool;
  if (e == Success) e = AllocateMemoryRangeFromPool(pool, from, to, &range);
  if (e == Success) e = SetMemoryRegionAttributes(range, attributes, 0);
  if (e == Success) e = MapMemoryRegion(range, region);
  if (e == Success) return 0;
  if (range) AddToMemoryPool(pool, range);
  CloseObject(region);
  return int32_t(e);
}

int32_t pb_map_rom_bootsect(void) {
  return pb_map_region("pb_rom_bootsect", PB_ROM_BOOTSECT_END, 1, 1, nullptr);
}
