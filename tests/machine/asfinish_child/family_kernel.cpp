// The kernel of the parent-and-child scenario.  It installs the image's boot table (the
// parent starts; the child's space waits for an explicit start), serves the Resource Manager,
// and a test kernel task then plays the loader's part: once the parent has exited it
// registers the child's descriptor record and starts the child from its table record, and
// waits for the child to exit.  Every wait is bounded by a count of virtual-clock sleeps.
#include <stdint.h>
#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/user_memory.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/boot_table/boot_table.h"
#include "kernel_services/boot_table/boot_table_access.h"
#include "kernel_services/boot_table/boot_table_format.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "kernel_services/resource_manager/resource_registry.h"
#include "oslib/calls/library_calls.h"
#include "oslib/startup/arguments.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "probe/lib/pb_byteorder.h"
#include "tests/machine/boottable_common/boot_image_map.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/resmgr_common/descriptor_record.h"

const char ScenarioName[] = "asfinish";

namespace bt = boot_table;

namespace {

constexpr uint32_t kParentSpace = 1, kChildSpace = 2;
constexpr uint32_t kParentTask = 0, kChildTask = 1;

Object standard_clock;

TaskRecord* TableTask(const BootTable& t, uint32_t k) {
  bt::TableView v;
  if (bt::ViewTable(t, &v) != Success || k >= v.NumTasks) return nullptr;
  auto* o = reinterpret_cast<KernelObject*>(uintptr_t(pb_be32_load(v.Task(k) + bt::kTaskObject)));
  return o && IsClass(o, kClassTask) ? TaskOfObject(o) : nullptr;
}

bool Finished(const TaskRecord* task) {
  return task->Status == kTaskExited || task->Status == kTaskStoppedByException;
}

// Sleeps of the virtual clock until the task has ended (or the bound of sleeps is spent).
bool WaitForEnd(TaskRecord* task, const char* what) {
  for (uint32_t idle = 0; idle < 3000 && task && !Finished(task); idle++) {
    Time ten = {0, 0x028f5c29};  // 10 ms of the virtual clock
    Sleep(&ten);
  }
  bool exited = task && task->Status == kTaskExited;
  Check(exited, what, task ? task->Status : 0xff, task ? task->Context.Frame.Pc : 0);
  if (task && !exited) {
    uint32_t at = task->Context.Frame.R1, words[16] = {};
    CopyFromAddressSpace(task->Space, &at, words, sizeof words, kAccessRead, nullptr);
    Say("call ");
    SayHex(task->Context.Frame.R3);
    Say(" stack:");
    for (uint32_t w : words) {
      Say(" ");
      SayHex(w);
    }
    Say("\n");
  }
  return exited;
}

// The parent side of the child's descriptor record, as a loader publishes it on the parent's
// behalf: the console on 0, the host on 1 and 2, and the working directory, sent to the
// Resource Manager as a request of the parent's AddressSpace.
void RegisterDescriptorRecord() {
  static const char path[] = "/work/dir";
  const uint32_t pairs[3][2] = {
      {0xffffdffd, uint32_t(kRecordKindConsole)}, {1, uint32_t(kRecordKindHost)},
      {2, uint32_t(kRecordKindHost)}};
  Error error = RegisterDescriptorRecordAs(kParentSpace, "child", pairs, path, sizeof path, 0);
  Check(error == Success, "the child's descriptor record", uint32_t(error));
}

// The child deletes the argument and environment records it procured and leaves the
// descriptor record registered.
void CheckRecordsLeft() {
  ResourceRegistry* registry = ResourceManagerRegistry();
  struct {
    const char* name;
    bool left;
  } const cases[] = {{"__args_child", false}, {"__env_child", false}, {"__fds_child", true}};
  for (const auto& c : cases) {
    ResourceRecord* previous = nullptr;
    uint32_t bucket = 0;
    bool found = FindResource(registry, c.name, uint32_t(strlen(c.name)), &previous, &bucket);
    Say(c.name);
    Say(found ? " registered\n" : " deleted\n");
    Check(found == c.left, c.left ? "the child leaves its descriptor record"
                                  : "the child deletes a record it procured");
  }
}

// Starts the child from its table record: its space no longer waits, and the table's own
// start routine starts it alone.
Error StartChild(const BootTable& t) {
  bt::TableView v;
  Error e = bt::ViewTable(t, &v);
  if (e != Success) return e;
  uint8_t* spaces = t.Memory + (pb_be32_load(t.Memory + bt::kAddressSpaces) - t.Address);
  uint8_t* record = spaces + kChildSpace * bt::kSpaceSize;
  pb_be32_store(record + bt::kSpaceFlags, pb_be32_load(record + bt::kSpaceFlags) & ~bt::kSpaceNoStart);
  return StartBootTasks(t, int32_t(kChildSpace));
}

void TestBody(uint32_t) {
  InitializeOsLibrary();
  LibraryClock = StandardTickClock = standard_clock;
  BootTableStartup.FirstSystemRegionIndex = MakeSystemRegions();
  Check(CreateResourceManagerConnection(0, &ResourceManagerConnection) == Success,
        "KernelSpace's Resource Manager connection");
  const BootTable t = ImageBootTable();
  Error installed = InstallBootTable();
  Check(installed == Success, "the boot table installed", uint32_t(installed));
  if (installed != Success) FinishScenario();
  Check(StartResourceManager() == 0, "the Resource Manager runs");
  TaskRecord* parent = TableTask(t, kParentTask);
  TaskRecord* child = TableTask(t, kChildTask);
  Check(child && !(child->RunFlags & kRunStarted) && child->Status != kTaskExited,
        "the child waits for its start", child ? child->RunFlags : 0);
  if (WaitForEnd(parent, "the parent ran to its exit")) {
    RegisterDescriptorRecord();
    Error started = StartChild(t);
    Check(started == Success, "the child started from its table record", uint32_t(started));
    if (started == Success && WaitForEnd(child, "the child ran to its exit")) CheckRecordsLeft();
  }
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  Check(InitializeStandardTick() == Success, "the StandardTick clock is registered");
  Time boot = {60, 0};
  Check(CreatePrimaryClock(StandardTickDriver(), KernelSpace, &standard_clock) == Success &&
            ::SetClockTime(reinterpret_cast<KernelObject*>(uintptr_t(standard_clock)), &boot) ==
                Success,
        "the StandardTick clock");
  // No "HighResTimer" on this board: the scenario's kernel has no interrupt behind it, so a
  // program's sleeps would never end on it; the tables' optional record finds nothing.
  CreateScenarioTask("Initial", TestBody, 0, 255, kMaximumWeight, 1);
}
