// Measures, on the board in real clock mode, what the C library costs the kernel's code: a
// short formatted line written to a stream on the null device (fprintf, line-buffered, so one
// write per line), and a malloc and free pair of a small block.  Times come from the time base,
// 2 ns per tick.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "bench/bench_line.h"
#include "kernel/clocks/clock.h"
#include "kernel/processor/processor.h"
#include "kernel/tasks/task.h"
#include "libc/c_library.h"
#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bench_libc";

namespace {

constexpr uint32_t kLines = 100000, kPairs = 200000;

void Report(const char* name, uint64_t ticks, uint32_t count) {
  char line[96];
  FormatBenchLine(line, sizeof line, name, ticks, count);
  Say(line);
}

void Bench(uint32_t) {
  InitializeOsLibrary();
  if (InitializeCLibrary() != 0) {
    Say("libc_printf_null_line cannot start the C library\n");
    FinishScenario();
  }
  FILE* null_stream = fdopen(3, "w");
  uint64_t start = BoardOperations->ReadTimeBase();
  for (uint32_t i = 0; i < kLines; i++) fprintf(null_stream, "line %u of %s\n", i, "bench");
  Report("libc_printf_null_line", BoardOperations->ReadTimeBase() - start, kLines);
  void* volatile keep;
  start = BoardOperations->ReadTimeBase();
  for (uint32_t i = 0; i < kPairs; i++) {
    keep = malloc(16 + (i & 31));
    free(keep);
  }
  Report("libc_malloc_free_pair", BoardOperations->ReadTimeBase() - start, kPairs);
  FinishScenario();
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Bench", Bench, 0, 100, 1, 1); }
