// The board's memory map: the board's rows of physical memory, the system memory regions
// (fixed, or placed by the builder) and the image's linker regions, built once into one table.
#pragma once

#include <stdint.h>

#include "kernel/memory/memory_region.h"

constexpr uint32_t kMapRead = 0x1, kMapWrite = 0x2, kMapExecute = 0x4, kMapGuarded = 0x100,
                   kMapCacheInhibited = 0x400, kMapKernelImage = 0x00010000,
                   kMapRam = 0x00100000;

struct MemoryTableRow {
  uint32_t Attributes, Space, First, Last, Kind, Reserved;
};
constexpr uint32_t kMemoryTableRows = 7;
extern MemoryTableRow MemoryTable[kMemoryTableRows];

struct SystemMemoryRegion {
  uint32_t Attributes, Space, First, Last;
  int32_t Kind;  // -1 matches any
  uint32_t Fixed;
  uint32_t StartMask, EndMask;
  const char* Name;
  uint32_t Placed;
  SystemMemoryRegion* Next;
  uint32_t SortHandle, Row;
};
// The board's records, in a list ending with the end record (kind -1, empty).
extern SystemMemoryRegion SystemMemoryRegions[];
extern SystemMemoryRegion& LowMemoryRegion;
extern SystemMemoryRegion& DescriptorMemoryRegion;
SystemMemoryRegion* FindSystemMemoryRegion(const char* name);

constexpr uint32_t kMemoryMapEntries = 52;
constexpr uint32_t MAX_LINKER_MEMORY_REGIONS = 16;

// A region the image declares with a ".mr_<letters>_<name>" section.
struct LinkerMemorySection {
  const char* SectionName;
  uint32_t Address, Size;
};
// Declares storage of size bytes in section ".mr_" suffix and lists it for the memory map;
// suffix is "<letters>_<name>" as a plain token, e.g. BSP_LINKER_REGION(cw_dma, 4096).
#define BSP_LINKER_REGION(suffix, size)                                                    \
  __attribute__((section(".mr_" #suffix), aligned(16384))) uint8_t bsp_mr_##suffix[size];   \
  __attribute__((section(".list.bsp_mr.1"), used)) const LinkerMemorySection                  \
      bsp_mr_entry_##suffix = {".mr_" #suffix, uint32_t(uintptr_t(bsp_mr_##suffix)), size}

// Attributes and name from a ".mr_" section name; false when it is not one.
bool ParseLinkerSectionName(const char* section, uint32_t* attributes, const char** name,
                            uint32_t* name_length);

// Builds into out (capacity entries) from the rows and records; false when a region cannot
// be placed or the entries overflow.  Exposed for tests with their own rows.
bool BuildMemoryMap(MemoryTableRow* rows, uint32_t row_count, SystemMemoryRegion* records,
                    MemoryMapEntry* out, uint32_t capacity, uint32_t* count);
// Merges linker regions into a built map (stops with the warnings when out of room).
void MergeLinkerSections(const LinkerMemorySection* sections, uint32_t n, MemoryMapEntry* map,
                         uint32_t capacity, uint32_t* count);

const MemoryMapEntry* BSP_GetMemoryMap(uint32_t* count, uint32_t* first_ram);
// The placed first addresses the board reads back.
uint32_t BSP_DescriptorMemoryFirst();
uint32_t BSP_IoWindowFirst();
extern uint32_t KernelRamSizeMb;
// Prints the map on the console, one entry a line.
void BSP_PrintMemoryMap();
