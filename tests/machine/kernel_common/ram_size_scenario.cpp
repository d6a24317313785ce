// The harness's page pool on a board with little RAM: an image with a 16 MB array lies across
// where a fixed pool would be; its pool must start after the image and within the board's RAM,
// and a board whose RAM cannot hold both must say so plainly (the second test of this image).
#include <stdint.h>

#include "kernel/objects/types.h"
#include "kernel/processor/processor.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_ram_size";

namespace {
constexpr uint32_t kBigBytes = 16u << 20;
uint8_t big[kBigBytes];
}  // namespace

void ScenarioMain() {
  uint32_t page = uint32_t(uintptr_t(NewKernelPage()));
  uint32_t big_first = uint32_t(uintptr_t(big));
  Check(page >= big_first + kBigBytes || page + kPageSize <= big_first,
        "a pool page lies outside the image's own data", page, big_first);
  Check(page + kPageSize <= BoardOperations->ram_size, "a pool page lies inside RAM", page,
        BoardOperations->ram_size);
  big[0] = 1;
  big[kBigBytes - 1] = 2;
  Check(big[0] == 1 && big[kBigBytes - 1] == 2, "the image's data is its own");
  FinishScenario();
}
