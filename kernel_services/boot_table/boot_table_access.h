// Checked access to a boot table's records, shared by the boot routines.  A table may come
// from outside (a downloaded image), so every array, record and string is found through these
// helpers, which answer 0 for anything that does not lie wholly inside the table.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "kernel_services/boot_table/boot_table.h"
#include "kernel_services/boot_table/boot_table_format.h"
#include "kernel/board/bsp.h"
#include "probe/lib/pb_byteorder.h"

namespace boot_table {

inline uint32_t Get(const uint8_t* record, uint32_t offset) {
  return pb_be32_load(record + offset);
}
inline void Put(uint8_t* record, uint32_t offset, uint32_t value) {
  pb_be32_store(record + offset, value);
}

// The records of an array of count records of each bytes at the table pointer, or 0 when
// they do not lie inside the table (an empty array is never needed: callers test count).
inline uint8_t* Records(const BootTable& t, uint32_t pointer, uint32_t count, uint32_t each) {
  if (count == 0 || pointer < t.Address) return nullptr;
  uint64_t at = uint64_t(pointer - t.Address);
  if (at + uint64_t(count) * each > t.Size) return nullptr;
  return t.Memory + at;
}

// The NUL-terminated string at the table pointer, or 0 when it starts or ends outside the
// table.
inline const char* String(const BootTable& t, uint32_t pointer) {
  if (pointer < t.Address || pointer - t.Address >= t.Size) return nullptr;
  for (uint32_t i = pointer - t.Address; i < t.Size; i++)
    if (t.Memory[i] == 0) return reinterpret_cast<const char*>(t.Memory + (pointer - t.Address));
  return nullptr;
}

// One AddressSpace record with its segment and object arrays, all checked.
struct SpaceView {
  uint8_t* Record;
  uint32_t Number, Flags;
  uint32_t NumSegments;
  uint8_t* Segments;
  uint32_t NumObjects;
  uint8_t* Objects;
  uint32_t TableSize;
  uint8_t* Segment(uint32_t i) const { return Segments + i * kSegmentSize; }
  uint8_t* ObjectRecord(uint32_t index) const { return Objects + (index - 1) * kObjectSize; }
  Object SpaceObject() const { return Get(Record, kSpaceObject); }
  bool Virtual() const { return Flags != kSpacePhysical && !(Flags & kSpaceRelocatable); }
  // A relocatable module's placement (its reserved word), 0 before its load.
  ModulePlacement* Placement() const {
    return reinterpret_cast<ModulePlacement*>(uintptr_t(Get(Record, kSpaceReserved)));
  }
};

// The table's header words and arrays, all checked.
struct TableView {
  uint32_t NumSpaces;
  uint8_t* Spaces;
  uint32_t NumTasks;
  uint8_t* Tasks;
  uint32_t NumLibraries;
  uint8_t* Libraries;
  uint8_t* Task(uint32_t i) const { return Tasks + i * kTaskSize; }
};

// IllegalAddress, with a console line naming what lies outside the table, for every record
// or string that does not lie in it.
Error OutsideTable(const char* what, uint32_t number);
Error ViewTable(const BootTable& t, TableView* view);
Error ViewSpace(const BootTable& t, const TableView& v, uint32_t number, SpaceView* space);

// Restarts the watchdog once per 16 items of a long walk.
inline void KickEvery16(uint32_t item) {
  if ((item & 15) == 15) BSP_KickWatchdog();
}

}  // namespace boot_table
