// The memory-map builder.  Placed regions are put top-down into the highest row that takes
// them, below every fixed region of that row that is still above the free part; the output is
// every row's uncovered stretches interleaved with its regions, then the linker regions.
#include "bsp/memory/memory_map.h"

#include <string.h>

#include "bsp/board/board_startup.h"
#include "bsp/board/soc.h"
#include "kernel/processor/exception.h"
#include "kernel/hooks/board_hooks.h"

extern "C" uint8_t __image_start[], __image_end[];
// The boot table's image boundary, when the image carries a boot table.
void SetBootImageBoundary(MemoryMapEntry* entry, MemoryMapEntry* next) __attribute__((weak));

namespace {

constexpr uint32_t kPage = 0x4000;
constexpr uint32_t kFitMask = 0x7FEEFACF, kRowMask = 0x7FEEFAC8;

// Linker regions are listed in ".list.bsp_mr.1", between these two empty markers (the linker
// script collects the registration lists sorted by name).
__attribute__((section(".list.bsp_mr.0"), used)) const LinkerMemorySection bsp_mr_list_begin[0] = {};
__attribute__((section(".list.bsp_mr.2"), used)) const LinkerMemorySection bsp_mr_list_end[0] = {};

}  // namespace

MemoryTableRow MemoryTable[kMemoryTableRows] = {
    {0x00100017, 0, 0x00000000, 0x0FFFFFFF, 0, 0},  // RAM (last set at build time)
    {0x503, 0, 0xA0000000, 0xA003FFFF, 3, 0},       // external bus bank 4
    {0x503, 0, 0xB0000000, 0xB003FFFF, 3, 0},       // FPGA window
    {0x503, 0, 0xC0010000, 0xC001FFFF, 3, 0},       // I/O window
    {0x503, 0, 0xC0100000, 0xC01FFFFF, 3, 0},       // USB device controller
    {0x503, 0, 0xE0000000, 0xE0003FFF, 3, 0},       // on-chip peripherals
    {0x007, 0, 0xFE000000, 0xFFFFFFFF, 1, 0},       // boot flash
};

// Physical 0 to 0xFFFF cannot hold memory on this board, so the low-memory record starts out
// covering it (attributes 0: nothing may use it).
SystemMemoryRegion SystemMemoryRegions[] = {
    {0x007, 0, 0, 512 * 1024 - 1, 0, 0, 0xFFFFC000, 0xFFFFC000, "__qrv_tcpip_buffers", 0, nullptr, 0, 0},
    {0x503, 0, 0xB0000000, 0xB003FFFF, 3, 1, 0xFFFFF000, 0xFFFFF000, "pb_fpga_memory", 0, nullptr, 0, 0},
    {0x503, 0, 0xA0000000, 0xA003FFFF, 3, 1, 0xFFFFF000, 0xFFFFF000, "pb_trace_fpga_memory", 0, nullptr, 0, 0},
    {0x503, 0, 0xE0000000, 0xE0003FFF, 3, 1, 0xFFFFF000, 0xFFFFF000, "periph_memory", 0, nullptr, 0, 0},
    {0x003, 0, 0, 16 * 1024 - 1, 0, 0, 0xFFFFC000, 0xFFFFC000, "pb_boot_info", 0, nullptr, 0, 0},
    {0x001, 0, 0, 16 * 1024 - 1, 0, 0, 0xFFFFC000, 0xFFFFC000, "pb_rom_bootsect", 0, nullptr, 0, 0},
    {0, 0, 0, 0xFFFF, 0, 1, 0xFFFFFFFF, 0xFFFFFFFF, nullptr, 0, nullptr, 0, 0},
    {0x407, 0, 0, 32 * 1024 - 1, 0, 0, 0xFFFF0000, 0xFFFF0000, nullptr, 0, nullptr, 0, 0},
    {0x007, 0, 0, 0, -1, 1, 0xFFFFFFFF, 0xFFFFFFFF, nullptr, 0, nullptr, 0, 0},
};
SystemMemoryRegion& LowMemoryRegion = SystemMemoryRegions[6];
SystemMemoryRegion& DescriptorMemoryRegion = SystemMemoryRegions[7];
uint32_t KernelRamSizeMb;

SystemMemoryRegion* FindSystemMemoryRegion(const char* name) {
  for (SystemMemoryRegion* r = SystemMemoryRegions;; r++) {
    if (r->Name && strcmp(r->Name, name) == 0) return r;
    if (r->Kind == -1) return nullptr;
  }
}

namespace {

bool Fits(const SystemMemoryRegion& r, const MemoryTableRow& row) {
  bool kind = r.Kind == -1 || int32_t(row.Kind) == -1 || uint32_t(r.Kind) == row.Kind;
  return kind && r.Space == row.Space &&
         (r.Attributes & row.Attributes & kFitMask) == (r.Attributes & kFitMask) &&
         (r.Attributes & row.Attributes & kRowMask) == (row.Attributes & kRowMask);
}

bool Inside(const SystemMemoryRegion& r, const MemoryTableRow& row) {
  return r.Space == row.Space && r.First >= row.First && r.Last <= row.Last;
}

constexpr uint32_t kMaxRecords = 32;

}  // namespace

bool BuildMemoryMap(MemoryTableRow* rows, uint32_t row_count, SystemMemoryRegion* records,
                    MemoryMapEntry* out, uint32_t capacity, uint32_t* count) {
  // The kernel image and the 16 KB after it (or the programs placed after it).
  static SystemMemoryRegion image[2];
  uint32_t image_first = uint32_t(uintptr_t(__image_start)) & ~(kPage - 1);
  uint32_t image_end = (uint32_t(uintptr_t(__image_end)) + kPage - 1) & ~(kPage - 1);
  // The AddressSpace programs that the boot ROM placed with the kernel lie past its end, up to
  // ImageStart + ImageSize of the boot table.  The system region after the kernel reaches over
  // them, so that they lie in a MemoryRegion the boot table can take its segments from, and no
  // other region of the map (the zero-filled kernel range above all) is laid over them.
  uint32_t after_end = image_end + kPage;
  if (SetBootImageBoundary) {
    MemoryMapEntry whole = {0, 0, image_first, 0xFFFFFFFEu, nullptr}, rest = {};
    SetBootImageBoundary(&whole, &rest);
    if (whole.Last != 0xFFFFFFFEu && whole.Last + 1 > after_end) after_end = whole.Last + 1;
  }
  image[0] = {0x00010007, 0, image_first, image_end - 1, 0, 1, 0xFFFFC000, 0xFFFFC000,
              nullptr, 0, nullptr, 0, 0};
  image[1] = {0x007, 0, image_end, after_end - 1, 0, 1, 0xFFFFC000, 0xFFFFC000,
              nullptr, 0, nullptr, 0, 0};

  SystemMemoryRegion* placed[kMaxRecords];
  SystemMemoryRegion* fixed[kMaxRecords];
  uint32_t np = 0, nf = 0;
  for (SystemMemoryRegion* r = records;; r++) {
    r->Placed = 0;
    bool end = r->Kind == -1 && r->Fixed && r->First == r->Last;
    if (!(r->Fixed && r->First == r->Last)) {
      if (r->Fixed) { if (nf < kMaxRecords) fixed[nf++] = r; }
      else if (np < kMaxRecords) placed[np++] = r;
    }
    if (end) break;
  }
  fixed[nf++] = &image[0];
  fixed[nf++] = &image[1];
  // Placed: by descending space, then ascending last (size); fixed: descending space, then
  // descending first.
  for (uint32_t i = 1; i < np; i++)
    for (uint32_t j = i; j > 0; j--) {
      SystemMemoryRegion *a = placed[j - 1], *b = placed[j];
      bool swap = a->Space < b->Space || (a->Space == b->Space && a->Last - a->First > b->Last - b->First);
      if (!swap) break;
      placed[j - 1] = b;
      placed[j] = a;
    }
  for (uint32_t i = 1; i < nf; i++)
    for (uint32_t j = i; j > 0; j--) {
      SystemMemoryRegion *a = fixed[j - 1], *b = fixed[j];
      bool swap = a->Space < b->Space || (a->Space == b->Space && a->First < b->First);
      if (!swap) break;
      fixed[j - 1] = b;
      fixed[j] = a;
    }
  for (uint32_t i = 0; i < nf; i++) {
    fixed[i]->Row = 0xFFFFFFFF;
    for (uint32_t r = 0; r < row_count; r++)
      if (Inside(*fixed[i], rows[r])) fixed[i]->Row = r;
  }

  // Placement, top-down from the last row.
  uint32_t next = 0;
  for (int32_t row = int32_t(row_count) - 1; row >= 0 && next < np; row--) {
    MemoryTableRow& R = rows[row];
    uint64_t free_end = uint64_t(R.Last) + 1;  // the free part is [R.First, free_end)
    while (next < np) {
      // The highest fixed region of this row still at or below the free part bounds it.
      SystemMemoryRegion* floor = nullptr;
      for (uint32_t i = 0; i < nf; i++)
        if (fixed[i]->Row == uint32_t(row) && fixed[i]->First < free_end) {
          floor = fixed[i];
          break;
        }
      uint64_t bottom = floor ? uint64_t(floor->Last) + 1 : R.First;
      SystemMemoryRegion& rec = *placed[next];
      uint32_t size = rec.Last - rec.First + 1;
      bool ok = Fits(rec, R) && free_end >= size;
      uint64_t first = 0, last = 0;
      if (ok) {
        uint64_t end = free_end & rec.EndMask;
        first = (end - size) & rec.StartMask;
        last = end - 1;
        if (((first + size) & rec.EndMask) == first + size) last = first + size - 1;
        ok = end >= size && first >= bottom && last < free_end;
      }
      if (ok) {
        rec.First = uint32_t(first);
        rec.Last = uint32_t(last);
        rec.Placed = 1;
        rec.Row = uint32_t(row);
        free_end = first;
        next++;
        continue;
      }
      if (Fits(rec, R) && floor) {
        free_end = floor->First;  // continue below that fixed region
        continue;
      }
      break;  // the row is closed; the next lower row is tried for the same record
    }
  }
  if (next < np) return false;

  // Emission, row by row.
  uint32_t n = 0;
  for (uint32_t row = 0; row < row_count; row++) {
    MemoryTableRow& R = rows[row];
    SystemMemoryRegion* in_row[kMaxRecords * 2];
    uint32_t k = 0;
    for (uint32_t i = 0; i < np; i++)
      if (placed[i]->Row == row) in_row[k++] = placed[i];
    for (uint32_t i = 0; i < nf; i++)
      if (fixed[i]->Row == row) in_row[k++] = fixed[i];
    for (uint32_t i = 1; i < k; i++)
      for (uint32_t j = i; j > 0 && in_row[j - 1]->First > in_row[j]->First; j--) {
        SystemMemoryRegion* t = in_row[j - 1];
        in_row[j - 1] = in_row[j];
        in_row[j] = t;
      }
    uint64_t at = R.First;
    for (uint32_t i = 0; i <= k; i++) {
      uint64_t upto = i < k ? in_row[i]->First : uint64_t(R.Last) + 1;
      if (upto > at) {
        if (n == capacity) return false;
        out[n++] = {R.Attributes, R.Space, uint32_t(at), uint32_t(upto - 1), nullptr};
      }
      if (i == k) break;
      if (n == capacity) return false;
      SystemMemoryRegion& r = *in_row[i];
      out[n++] = {r.Attributes, r.Space, r.First, r.Last, r.Name};
      if (uint64_t(r.Last) + 1 > at) at = uint64_t(r.Last) + 1;
    }
  }
  *count = n;
  return true;
}

bool ParseLinkerSectionName(const char* section, uint32_t* attributes, const char** name,
                            uint32_t* name_length) {
  if (strncmp(section, ".mr_", 4) != 0) return false;
  const char* p = section + 4;
  uint32_t a = 0;
  bool letters = false, nameless = false;
  for (;; p++) {
    uint32_t add = 0;
    switch (*p) {
      case 'c': add = 0x400; break;
      case 'e': add = 0x4; break;
      case 'r': add = 0x1; break;
      case 'v': add = 0x100; break;
      case 'w': add = 0x2; break;
      case 'u': nameless = true; letters = true; continue;
      default: break;
    }
    if (!add) break;
    a |= add;
    letters = true;
  }
  if (!letters || a == 0) a = a ? a : 0x007;
  if (*p == '_') p++;
  *attributes = a;
  uint32_t length = uint32_t(strlen(p));
  *name = nameless || length == 0 ? nullptr : p;
  *name_length = *name ? length : 0;
  return true;
}

void MergeLinkerSections(const LinkerMemorySection* sections, uint32_t n, MemoryMapEntry* map,
                         uint32_t capacity, uint32_t* count) {
  uint32_t taken = 0;
  for (uint32_t s = 0; s < n; s++) {
    const LinkerMemorySection& sec = sections[s];
    uint32_t attributes, length;
    const char* name;
    if (sec.Size == 0 || !ParseLinkerSectionName(sec.SectionName, &attributes, &name, &length))
      continue;
    bool room = true;
    if (taken == MAX_LINKER_MEMORY_REGIONS) {
      BspPrintf("Increase MAX_LINKER_MEMORY_REGIONS.\n");
      room = false;
    }
    uint32_t first = sec.Address, last = sec.Address + sec.Size - 1;
    int32_t host = -1;
    for (uint32_t i = 0; i < *count; i++)
      if (map[i].PhysicalSpace == 0 && first >= map[i].First && last <= map[i].Last) host = int32_t(i);
    uint32_t extra = host < 0 ? 1
                     : uint32_t(first > map[host].First) + uint32_t(last < map[host].Last);
    if (room && *count + extra > capacity) {
      BspPrintf("Increase BSP MemoryTable size.\n");
      room = false;
    }
    if (!room) {
      BspPrintf("WARNING: Insufficient space to create memory regions from linker sections.\n"
                "Some sections may be missing.\n");
      return;
    }
    MemoryMapEntry region = {attributes, 0, first, last, name};
    if (host < 0) {
      map[(*count)++] = region;
    } else {
      MemoryMapEntry outer = map[host];
      MemoryMapEntry parts[3];
      uint32_t k = 0;
      if (first > outer.First) parts[k++] = {outer.Flags, outer.PhysicalSpace, outer.First, first - 1, outer.Name};
      parts[k++] = region;
      if (last < outer.Last) parts[k++] = {outer.Flags, outer.PhysicalSpace, last + 1, outer.Last, outer.Name};
      for (uint32_t i = *count; i > uint32_t(host) + 1; i--) map[i + k - 2] = map[i - 1];
      for (uint32_t i = 0; i < k; i++) map[host + i] = parts[i];
      *count += k - 1;
    }
    taken++;
  }
}

namespace {

MemoryMapEntry map_entries[kMemoryMapEntries];
uint32_t map_count, map_first_ram;
bool built;

}  // namespace

const MemoryMapEntry* BSP_GetMemoryMap(uint32_t* count, uint32_t* first_ram) {
  if (!built) {
    uint32_t kb = 0;
    BSP_GetRamSize(0, 0, &kb);
    KernelRamSizeMb = kb / 1024;
    MemoryTable[0].Last = MemoryTable[0].First + kb * 1024 - 1;
    if (!BuildMemoryMap(MemoryTable, kMemoryTableRows, SystemMemoryRegions, map_entries,
                        kMemoryMapEntries, &map_count)) {
      if (ConsolePutString) ConsolePutString("Failed to build memory map\n");
      KernelHalt("Failed to build memory map");
    }
    const LinkerMemorySection* b = bsp_mr_list_begin;
    const LinkerMemorySection* e = bsp_mr_list_end;
    if (e > b) MergeLinkerSections(b, uint32_t(e - b), map_entries, kMemoryMapEntries, &map_count);
    // Sort by space and first address.
    for (uint32_t i = 1; i < map_count; i++)
      for (uint32_t j = i; j > 0; j--) {
        MemoryMapEntry &a = map_entries[j - 1], &c = map_entries[j];
        if (a.PhysicalSpace < c.PhysicalSpace ||
            (a.PhysicalSpace == c.PhysicalSpace && a.First <= c.First))
          break;
        MemoryMapEntry t = a;
        a = c;
        c = t;
      }
    // The kernel's range: the RAM that follows the loaded image (the first RAM entry when
    // no entry holds the image).
    map_first_ram = 0;
    bool after_image = false;
    for (uint32_t i = 0; i < map_count; i++)
      if (map_entries[i].Flags & kMapKernelImage) after_image = true;
    for (uint32_t i = 0, seen_image = 0; i < map_count; i++) {
      if (map_entries[i].Flags & kMapKernelImage) seen_image = 1;
      if ((map_entries[i].Flags & kMapRam) && (!after_image || seen_image)) {
        map_first_ram = i;
        break;
      }
    }
    built = true;
  }
  *count = map_count;
  *first_ram = map_first_ram;
  return map_entries;
}

uint32_t BSP_DescriptorMemoryFirst() { return DescriptorMemoryRegion.First; }
uint32_t BSP_IoWindowFirst() { return MemoryTable[3].First; }

void BSP_PrintMemoryMap() {
  uint32_t count, first_ram;
  const MemoryMapEntry* map = BSP_GetMemoryMap(&count, &first_ram);
  BspPrintf("Memory map (%d entries, RAM %d MB):\n", count, KernelRamSizeMb);
  for (uint32_t i = 0; i < count; i++)
    BspPrintf("  0x%08x-0x%08x 0x%08x %s\n", map[i].First, map[i].Last, map[i].Flags,
              map[i].Name ? map[i].Name : "");
}
