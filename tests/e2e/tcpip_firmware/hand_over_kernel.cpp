// What the hand-over image's kernel adds to the firmware's: the health server's space (the
// child) waits for an explicit start in this image's table, and a kernel task plays the
// loader's part: once the parent has registered the child's descriptor record it starts the
// child from its table record.  The wait is bounded by a count of sleeps.
#include <string.h>

#include "kernel_services/boot_table/boot_table.h"
#include "kernel_services/boot_table/boot_table_format.h"
#include "kernel_services/console/console.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "kernel_services/resource_manager/resource_registry.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/startup.h"
#include "oslib/time/waiting.h"
#include "probe/lib/pb_byteorder.h"

namespace bt = boot_table;

namespace {

constexpr char kChildRecord[] = "__fds_health_server.elf";
constexpr uint32_t kChildSpace = 3;
constexpr Time kPollInterval = {0, 0x19999999};  // a tenth of a second

bool Registered() {
  ResourceRecord* previous = nullptr;
  uint32_t bucket = 0;
  return FindResource(ResourceManagerRegistry(), kChildRecord, uint32_t(strlen(kChildRecord)),
                      &previous, &bucket) != nullptr;
}

Error StartChild() {
  const BootTable t = ImageBootTable();
  uint8_t* spaces = t.Memory + (pb_be32_load(t.Memory + bt::kAddressSpaces) - t.Address);
  uint8_t* record = spaces + kChildSpace * bt::kSpaceSize;
  pb_be32_store(record + bt::kSpaceFlags, pb_be32_load(record + bt::kSpaceFlags) & ~bt::kSpaceNoStart);
  return StartBootTasks(t, int32_t(kChildSpace));
}

void Watch(uint32_t) {
  for (uint32_t polls = 0; polls < 6000 && !Registered(); polls++) Sleep(&kPollInterval);
  if (!Registered()) {
    KernelPrintf("hand-over: the child's record never came\n");
    return;
  }
  Error e = StartChild();
  KernelPrintf("hand-over: the child %s (%d)\n", e == Success ? "started" : "did not start", int(e));
}

int StartWatch() {
  return StartKernelTaskOnHeapStack("HandOverStart", Watch, 1, 4096, nullptr) == Success ? 0 : 1;
}

BootModule start = {StartWatch, nullptr, "Hand-over Start", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(81, start);
