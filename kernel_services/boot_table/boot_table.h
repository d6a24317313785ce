// The boot table routines: build the AddressSpaces, segments, objects and tasks a boot table
// describes.  The task "Initial" installs the image's own table; the Dynamic Loader runs the
// same routines on the table of a downloaded image, so every routine takes the table it works
// on and checks every record, string and index against that table before use.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "kernel/memory/memory_region.h"

// Where a table lies: its bytes, the address the table's pointers are relative to (the link
// address of Memory[0]) and the section's size.  The header is at Memory[0].
struct BootTable {
  uint8_t* Memory;
  uint32_t Address;
  uint32_t Size;
  // Non-zero for a downloaded image's table: its AddressSpaces are loaded modules to the
  // Resource Manager (never one of the boot image's spaces by number).
  uint32_t Downloaded = 0;
};

// What start-up tells the routines about KernelSpace before the table is installed.  A zero
// word is worked out from KernelSpace's table as it stands (see boot_table.cpp).
struct BootTableStartupInfo {
  uint32_t InitialKernelObjects;    // KernelSpace indices 1..this belong to start-up
  uint32_t FirstSystemRegionIndex;  // index of the first memory-map entry's region (2)
  uint32_t FirstIODeviceIndex;
  uint32_t IODeviceCount;
};
extern BootTableStartupInfo BootTableStartup;

// The image's own table (its section, filled in by the image builder).
extern "C" uint8_t BootTableSection[], BootTableSectionEnd[];
BootTable ImageBootTable();

// Where a downloaded image's segment contents come from (the loader's image in memory or its
// open file); at boot there is none and every page of the image exists already.
struct BootLoadInformation {
  void* Context;
  // Fills the 16 KB page at destination with page `page` of the KernelSpace segment at
  // segment_address: its contents, zeros beyond them.  Answers Success or the error.
  Error (*FillPage)(void* context, uint32_t segment_address, uint32_t page, uint8_t* destination);
  // The bytes of the KernelSpace segment at segment_address as the image holds them (a
  // relocatable module's whole file), or 0 when the image has none there.
  const uint8_t* (*SegmentImage)(void* context, uint32_t segment_address, uint32_t* length);
};

// A relocatable module of a table (AddressSpace Flags 8), placed into the kernel heap: kept
// in its AddressSpace record's reserved word from the load until the unload frees it.
struct ModulePlacement {
  uint8_t* Blocks[2];   // its text and data blocks as allocated (the second 0 without data)
  int32_t Offsets[2];   // block - lowest link address of its text and of its data (-1: none)
  uint32_t OwnLibrary;  // it brings its own standard library (defines "__mox_stdlib")
};
// The Resource Manager's number for a downloaded AddressSpace: far above the boot image's
// numbers, so that no access row of a boot space holds for it.
constexpr uint32_t kDownloadedRequesterBase = 0x40000000;

// Installs the image's boot table (called once by the task "Initial"; it hands every error to
// CheckSuccess).
// InstallBootTable: a start-up hook.
#include "kernel/hooks/service_hooks.h"
// The same steps on any table, for tests and for the loader's use.
Error InstallBootTableFrom(const BootTable& table);

Error CountBootTableObjects(const BootTable& table, uint32_t* count);
Error LoadAddressSpaces(const BootTable& table, const BootLoadInformation* load);
Error LoadAddressSpace(const BootTable& table, uint32_t number, const BootLoadInformation* load);
Error MapSharedLibraries(const BootTable& table, const BootTable& physical);
// filter: an AddressSpace number, or -1 for all.
Error CreateBootTasks(const BootTable& table, int32_t filter);
Error InstallBootTableObjects(const BootTable& table);
Error AssignTaskObjectIndexes(const BootTable& table, int32_t filter);
Error StartBootTasks(const BootTable& table, int32_t filter);

// The memory-map builder's hook: when the table's image has a size, the entry ends at
// ImageStart + ImageSize rounded up to 16 KB, minus 1, and *next starts there.
void SetBootImageBoundary(MemoryMapEntry* entry, MemoryMapEntry* next);

// How many times a failing move of a task's Activity is tried at a fresh index.
constexpr uint32_t kActivityMoveAttempts = 8;
