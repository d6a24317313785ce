// Paged stacks and mapping in a virtual AddressSpace: the library program maps a 48 KB region
// through its pool, builds stacks with guard pages, lets a task overflow into its guard, closes
// it and fails each step of a build in turn.  The kernel side gives the program its objects,
// counts the space's free pages at each pause and checks where the overflow stopped.
#include <stdint.h>
#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/posixmem_common/program_space_kernel.h"
#include "tests/machine/posixmem_stacks/stacks_checks.h"

// Driver builds a program space, hands it a physical region with a marker word in each page, and
// runs the program with AtPause as the pause handler. The program first pauses for the baseline,
// then with the overflowed task still stopped, then after its close and after each failed build.
// AtPause compares page counts on the spot and keeps its findings in the variables below, which
// Driver judges once the run is over.
const char ScenarioName[] = "posixmem_stacks";

namespace {

// Indexed by StackCheck, so the rows must follow that enum and not the order of reporting: row 7
// is kEntryArgument, though the program reports kStackPattern before it.
const char* const kCheckNames[kCheckCount] = {
    "the pool starts over the heap region",
    "MapMemory of 48 KB answers 48 KB at a 16 KB-aligned address",
    "the mapping shows the physical region's pages",
    "UnmapMemory gives the range back",
    "a 20 KB stack takes two pages",
    "with its guard page, a three-page range",
    "the guard page lies directly below the stack",
    "the entry routine gets its argument on its own stack",
    "the stack holds the fill pattern",
    "the recursing task stops by an exception",
    "and the AddressSpace goes on",
    "closing it gives the pool its ranges back",
    "the next task takes the closed task's slot",
    "and runs",
    "FillStackPattern fills FREE at addresses divisible by 8 and STAK between",
    "a heap-stack task given to CloseTaskWithPagedStack is closed and its stack freed",
    "each failed build leaves the pool as it was",
    "the build runs through once no step fails",
};

TaskRecord* overflow_record;
uint32_t overflow_address;
uint32_t baseline_pages;
uint32_t page_mismatches, pauses_seen;

void AtPause(ProgramSpace& p, uint32_t pause) {
  uint32_t pages = p.space.record->FreePageCount;
  pauses_seen++;
  // Leaves before the page comparison because the stopped task still holds its stack pages. The
  // exception address is copied now, since the program closes the task right after this pause.
  if (pause == kPauseOverflow) {
    overflow_record = SpaceTask(p, p.results->Words[kWordOverflowTask]);
    if (overflow_record && overflow_record->Status == kTaskStoppedByException)
      overflow_address = overflow_record->ExceptionAddress;
    return;
  }
  if (pause == kPauseBaseline) {
    baseline_pages = pages;
    return;
  }
  if (pages != baseline_pages) {
    // Packs both counts into one decimal value: 37 free pages against a baseline of 38 shows as
    // 37038.
    Check(false, "free pages as they were at the pause", pause, pages * 1000 + baseline_pages);
    if (pause >= kPauseFailedBuild) {
      Say("  the failed step: ");
      SayHex(p.results->Words[8 + pause - kPauseFailedBuild]);
      Say("\n");
    }
    page_mismatches++;
  }
  // This pause comes before the next task is built, which is expected to reuse the same slot.
  if (pause == kPauseAfterClose) {
    TaskRecord* t = SpaceTask(p, p.results->Words[kWordOverflowTask]);
    Check(t == nullptr, "the closed task is gone from the table");
  }
}

// Three consecutive page regions: each one taken lies directly below the one before.
Object FortyEightKilobytes() {
  Object region = KernelPageRegion();
  for (int i = 0; i < 2; i++)
    if (CombineMemoryRegions(region, KernelPageRegion()) != Success) return 0;
  uint32_t first = 0, last = 0;
  GetMemoryRegionAddresses(region, &first, &last);
  // The last address is inclusive, hence the + 1; 0xc000 is three pages of 0x4000.
  if (last - first + 1 != 0xc000) return 0;
  // The program looks for these markers through its own mapping: the word at offset 0x8000 must
  // read 0x600d0002.
  for (uint32_t i = 0; i < 3; i++)
    *reinterpret_cast<uint32_t*>(uintptr_t(first + i * 0x4000)) = 0x600d0000 + i;
  return region;
}

void Driver(uint32_t) {
  Check(SetObjectTableSize(KernelSpaceObject(), 200) == Success, "KernelSpace's table grows");
  StartKernelLibrary();
  ProgramSpace p = BuildProgramSpace(0, 64);
  Object physical = FortyEightKilobytes();
  Check(physical && MoveObjectToIndex(p.space.space, kExtraObjectIndex, physical) == Success,
        "a 48 KB physical region as the program's object 12");
  Check(RunProgram(p, AtPause), "the program ran to its end");
  ReportProgramChecks(p, kCheckNames, kCheckCount);
  uint32_t guard_first = p.results->Words[kWordGuardFirst];
  uint32_t guard_last = p.results->Words[kWordGuardLast];
  Check(overflow_record && overflow_address >= guard_first && overflow_address <= guard_last,
        "the overflow stopped at an address of its guard page", overflow_address, guard_first);
  // Zero mismatches would also hold if the program never paused, so the baseline, overflow and
  // close pauses are required too.
  Check(page_mismatches == 0 && pauses_seen >= 3,
        "every failed build and the close left the space's free pages as they were",
        page_mismatches, pauses_seen);
  // Each word holds the failed step in its low 16 bits, the pool-changed flag in bit 16 and the
  // error from bit 20. The program records only indices below 64, so the loop has the same bound.
  for (uint32_t n = 0; n < p.results->Words[kWordBuildSteps] && n + 8 < 64; n++)
    if (p.results->Words[8 + n] & 0x10000) {
      Say("  the pool changed after failing step ");
      SayHex(p.results->Words[8 + n]);
      Say("\n");
    }
  Say("build steps failed in turn: ");
  SayNumber(p.results->Words[kWordBuildSteps]);
  Say("\n");
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  CreateLibraryScenarioTask("Driver", Driver);
}
