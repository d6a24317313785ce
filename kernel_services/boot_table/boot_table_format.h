// The boot table's stored format: big-endian 32-bit words, pointers as link addresses of the
// image that carries the table.  The image builder writes it, the kernel's boot routines and the
// loader read it; both sides take their offsets from here.
#pragma once

#include <stdint.h>

namespace boot_table {

// Header: fourteen words at the start of the ".boottable" section.
constexpr uint32_t kHeaderSize = 0x38;
constexpr uint32_t kNumAddressSpaces = 0x00;
constexpr uint32_t kAddressSpaces = 0x04;
constexpr uint32_t kNumTasks = 0x08;
constexpr uint32_t kTasks = 0x0C;
constexpr uint32_t kImageStart = 0x10;
constexpr uint32_t kImageSize = 0x14;
constexpr uint32_t kSpare0 = 0x18;  // three words kept at 0
constexpr uint32_t kTasksCopy = 0x24;
constexpr uint32_t kPriorityBase = 0x28;
constexpr uint32_t kVersion = 0x2C;  // the table's version: the loader refuses a download below 4
constexpr uint32_t kNumSharedLibraries = 0x30;
constexpr uint32_t kSharedLibraries = 0x34;

// AddressSpace record (32 bytes).
constexpr uint32_t kSpaceSize = 32;
constexpr uint32_t kSpaceFlags = 0x00;
constexpr uint32_t kSpaceNumSegments = 0x04;
constexpr uint32_t kSpaceSegments = 0x08;
constexpr uint32_t kSpaceObjectTableSize = 0x0C;
constexpr uint32_t kSpaceNumObjects = 0x10;
constexpr uint32_t kSpaceObjects = 0x14;
constexpr uint32_t kSpaceObject = 0x18;  // filled at install
constexpr uint32_t kSpaceReserved = 0x1C;

constexpr uint32_t kSpacePhysical = 0;     // Flags 0: a physical space (KernelSpace first)
constexpr uint32_t kSpaceVirtual = 1;
constexpr uint32_t kSpaceNoStart = 4;      // its tasks wait for an explicit start
constexpr uint32_t kSpaceRelocatable = 8;  // a module placed into KernelSpace

// Segment record (32 bytes); Flags is the record's first 16 bits.
constexpr uint32_t kSegmentSize = 32;
constexpr uint32_t kSegmentFlags = 0x00;
constexpr uint32_t kSegmentAttributes = 0x04;
constexpr uint32_t kSegmentAddress = 0x08;
constexpr uint32_t kSegmentLength = 0x0C;
constexpr uint32_t kSegmentPhysical = 0x10;  // index of the KernelSpace segment, -1 for none
constexpr uint32_t kSegmentRegion = 0x14;    // filled: region, or page array of a Paged segment

constexpr uint16_t kSegmentPaged = 1;
constexpr uint16_t kSegmentZero = 2;
constexpr uint16_t kSegmentCopyToRam = 4;
constexpr uint32_t kNoSegment = 0xFFFFFFFFu;

// Object record (32 bytes); record i describes object index i+1.
constexpr uint32_t kObjectSize = 32;
constexpr uint32_t kObjectKind = 0x00;
constexpr uint32_t kObjectArgA = 0x04;
constexpr uint32_t kObjectArgB = 0x08;
constexpr uint32_t kObjectArgC = 0x0C;
constexpr uint32_t kObjectCreated = 0x10;     // filled
constexpr uint32_t kObjectLinkTarget = 0x14;  // filled: 1 when a Link names this record

enum ObjectKind : uint32_t {
  kKindNone = 0,
  kKindReserved = 1,
  kKindAddressSpace = 2,
  kKindMemoryRegion = 3,
  kKindTask = 4,
  kKindConnection = 5,
  kKindActivity = 6,
  kKindClock = 7,
  kKindIODevice = 8,
  kKindLink = 9,
  kKindSemaphore = 10,
  kKindLast = kKindSemaphore,
};

// Activity record's ArgC.
constexpr uint32_t kActivitySend = 1u << 30;
constexpr uint32_t kActivityNotify = 1u << 31;
// Semaphore record's ArgA.
constexpr uint32_t kSemaphoreCounting = 0;
constexpr uint32_t kSemaphoreBinary = 1;

// Task record (64 bytes).
constexpr uint32_t kTaskSize = 64;
constexpr uint32_t kTaskSpace = 0x00;
constexpr uint32_t kTaskEntry = 0x04;
constexpr uint32_t kTaskStackSegment = 0x08;
constexpr uint32_t kTaskPriority = 0x0C;
constexpr uint32_t kTaskWeight = 0x10;
constexpr uint32_t kTaskSliceSeconds = 0x14;
constexpr uint32_t kTaskSliceFraction = 0x18;
constexpr uint32_t kTaskStart = 0x1C;
constexpr uint32_t kTaskName = 0x20;
constexpr uint32_t kTaskExecutableName = 0x24;
constexpr uint32_t kTaskObject = 0x28;    // filled
constexpr uint32_t kTaskActivity = 0x2C;  // filled: the Activity, then its object index
constexpr uint32_t kTaskSecondaryEntry = 0x30;
constexpr uint32_t kTaskMaximumPriority = 0x34;
constexpr uint32_t kTaskMaximumWeight = 0x38;
constexpr uint32_t kTaskArgument = 0x3C;

// Shared library record (20 bytes).
constexpr uint32_t kLibrarySize = 20;
constexpr uint32_t kLibraryName = 0x00;
constexpr uint32_t kLibraryVersion = 0x04;
constexpr uint32_t kLibraryPhysical = 0x08;
constexpr uint32_t kLibrarySpace = 0x0C;
constexpr uint32_t kLibrarySegment = 0x10;

// Pages of Paged segments.
constexpr uint32_t kTablePageSize = 0x4000;

// Names of the table's section and of the symbol at its start.
constexpr const char* kSectionName = ".boottable";

}  // namespace boot_table
