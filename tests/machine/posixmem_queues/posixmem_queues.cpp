// Message queues in library programs of two virtual AddressSpaces: the queue's cases and FIFO
// order under concurrent receivers in the first, then a shared queue whose region and
// semaphores the kernel side hands to the second, which maps the region elsewhere, attaches the
// pool and receives the first's blocks at its own addresses.
#include <stdint.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/posixmem_common/program_space_kernel.h"
#include "tests/machine/posixmem_queues/queue_checks.h"

const char ScenarioName[] = "posixmem_queues";

namespace {

const char* const kCheckNames[kCheckCount] = {
    "the pool starts over the heap region",
    "the 17th send to a queue of 16 answers 205 and leaves the ring",
    "with all 16 blocks owned AllocateQueueMessage answers 1",
    "a freed block is the next one allocated",
    "a shared queue of 1024 messages of 16 bytes does not fit its page: 130",
    "flags 5 and 8 answer 113, 12 messages or 24 bytes 86",
    "messages sent before anyone waits are taken at once",
    "messages arrive in the order sent under three receivers",
    "every receiver took messages",
    "the shared queue is made in a page region mapped from the pool",
    "the second AddressSpace attaches the pool: attach count 2",
    "and maps the region at an address of its own",
    "the blocks sent arrive as the right addresses of the second mapping",
    "with the contents the first AddressSpace wrote",
};

// An object of one space's table given to another space as a Link at index, which answers.
uint32_t GiveToSpace(ProgramSpace& from, ProgramSpace& to, uint32_t handle, uint32_t index) {
  KernelObject* object = LookupObjectIndex(from.space.record, handle);
  Object link = 0;
  if (!object || !CreateLinkObject(object, KernelSpace, &link)) return 0;
  return MoveObjectToIndex(to.space.space, index, link) == Success ? index : 0;
}

void Driver(uint32_t) {
  Check(SetObjectTableSize(KernelSpaceObject(), 200) == Success, "KernelSpace's table grows");
  StartKernelLibrary();
  ProgramSpace creator = BuildProgramSpace(kModeCreator, 64);
  ProgramSpace viewer = BuildProgramSpace(kModeViewer, 64);
  uint32_t at = RunToPause(creator);
  bool ok = at == kPauseQueueMade;
  if (ok) {
    ProgramResults* c = creator.results;
    ProgramResults* v = viewer.results;
    v->Words[kWordRegion] = GiveToSpace(creator, viewer, c->Words[kWordRegion], kExtraObjectIndex);
    v->Words[kWordAvailable] = GiveToSpace(creator, viewer, c->Words[kWordAvailable], kExtraObjectIndex2);
    v->Words[kWordLock] = GiveToSpace(creator, viewer, c->Words[kWordLock], kExtraObjectIndex3);
    v->Words[kWordMapping] = c->Words[kWordMapping];
    ok = Check(v->Words[kWordRegion] && v->Words[kWordAvailable] && v->Words[kWordLock],
               "the queue's region and semaphores go to the second space");
  }
  ok = ok && RunToPause(viewer) == kPauseViewReady;
  ok = ok && RunToPause(creator) == kPauseSent;
  if (ok) {
    for (uint32_t i = 0; i < kSharedBlocks; i++)
      viewer.results->Words[kWordBlockOffset + i] = creator.results->Words[kWordBlockOffset + i];
    ok = RunToPause(viewer) == 0;
  }
  Check(ok, "both programs ran their parts in turn");
  ReportProgramChecks(creator, kCheckNames, kSharedCreated + 1);
  for (uint32_t c = kViewAttached; c < kCheckCount; c++)
    Check(viewer.results->Checks[c] == 1, kCheckNames[c], viewer.results->Checks[c],
          viewer.results->Values[c]);
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  CreateLibraryScenarioTask("Driver", Driver);
}
