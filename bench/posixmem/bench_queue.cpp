// Runs the queue benchmark program in a virtual AddressSpace (real clock mode) and prints the
// time of one send and its receive between two user tasks.
#include <stdint.h>
#include <stdio.h>

#include "kernel/calls/kernel_forms.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/posixmem_common/program_space_kernel.h"

const char ScenarioName[] = "bench_posixmem_queue";

namespace {

void Measurer(uint32_t) {
  SetObjectTableSize(KernelSpaceObject(), 200);
  StartKernelLibrary();
  ProgramSpace p = BuildProgramSpace(0, 64);
  if (!RunProgram(p) || p.results->Words[3] || !p.results->Words[2]) {
    char line[96];
    snprintf(line, sizeof line, "posixmem_queue_send_receive not measured (failures 0x%x)\n",
             unsigned(p.results ? p.results->Words[3] : 0xffff));
    Say(line);
    FinishScenario();
  }
  const uint32_t* w = p.results->Words;
  uint64_t ps = uint64_t(w[0]) * 1000000000000ull + ((uint64_t(w[1]) * 1000000000ull) >> 32) * 1000;
  uint64_t per = ps / w[2];
  char line[96];
  snprintf(line, sizeof line, "posixmem_queue_send_receive %u.%03u ns\n", unsigned(per / 1000),
           unsigned(per % 1000));
  Say(line);
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  TaskRecord* measurer = CreateScenarioTask("Measurer", Measurer, 0, 150, 1, 1);
  measurer->MaximumPriority = 200;
  measurer->MaximumWeight = 16;
}
