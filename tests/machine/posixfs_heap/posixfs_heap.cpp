// An AddressSpace's heap grows through sbrk onto whole pages of its memory pool: each growth
// takes a range of the pool and a fresh page for each of its pages, the heap moves there, and a
// growth the pool cannot hold gives everything back and answers errno 12.
#include <stdint.h>

#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/posixfs_heap/heap_checks.h"
#include "tests/machine/posixmem_common/program_space_kernel.h"

const char ScenarioName[] = "posixfs_heap";

namespace {

const char* const kCheckNames[kCheckCount] = {
    "the pool starts over the program's pool region",
    "the first sbrk moves the heap to a page-aligned range of the pool",
    "24 KB become two whole pages, the break at their end",
    "two pages of the space's free pages mapped there (and one for their page table)",
    "and the memory is there to write",
    "a growth past the break moves the heap again, 32 KB + 1 as three pages",
    "three more pages taken (the page table is there already)",
    "a growth larger than the pool answers -1 and errno 12",
    "and leaves the free pages and the pool as they were",
    "inside the heap the break moves without a growth",
};

void Driver(uint32_t) {
  StartKernelLibrary();
  ProgramSpace p = BuildProgramSpace(0, 40);
  Check(RunProgram(p), "the program ran to its end");
  ReportProgramChecks(p, kCheckNames, kCheckCount);
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  CreateLibraryScenarioTask("Driver", Driver);
}
