// The kernel's file-system list reaches the switch at the end of start-up: the one entry that
// this image contributes to the list is installed, and so mounted once, before "Boot
// Initialization".  A boot module beside it shows that kernel library code
// run for a task of a virtual AddressSpace (a callback, an exception) reaches the kernel's own
// block through register 14, never the task's virtual address.
#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/registration_lists.h"
#include "oslib/calls/library_calls.h"
#include "oslib/posix/file_system_switch.h"
#include "oslib/tasks/task_block_word.h"
#include "oslib/tasks/tasks.h"

extern "C" int* TaskErrnoWord();

namespace {

uint32_t mounts;

int32_t Mount() {
  KernelPrintf(mounts++ ? "fixturefs: mounted again\n" : "fixturefs: mounted\n");
  return 0;
}

FileSystemOps fixture_ops;
char fixture_prefixes[2][10];
FileSystemEntry fixture_entry = {&fixture_ops, "fixturefs", 0, 2, 10, &fixture_prefixes[0][0]};

// Filled before the list is read: the ops table is data, its mount slot a routine.
void FillOps() { fixture_ops.Set(kFsMount, Mount); }
InitHook fill_hook = {FillOps};

// Register 14 as the kernel library sees it while the last task that ran belongs to a virtual
// AddressSpace (whose register 14 is an address of that space), and while none is current.
int CheckOutsideTasks() {
  TaskRecord* saved = CurrentTaskRecord;
  TaskDataBlock* own = TaskBlockWord();
  static TaskRecord user_task;
  static AddressSpaceRecord user_space;
  // The user task's register 14 is an address of its own space; here it names a decoy block
  // in kernel RAM, so that a library that takes it reads and writes the decoy (and the check
  // below says so) instead of faulting on low RAM and leaving the boot to hang.
  static TaskDataBlock decoy;
  memset(&user_task, 0, sizeof user_task);
  memset(&decoy, 0, sizeof decoy);
  decoy.Task = Object(0x5a5a5a5au);
  user_task.Space = &user_space;
  user_task.Context.R14 = uint32_t(uintptr_t(&decoy));
  struct Case {
    const char* what;
    TaskRecord* current;
  } cases[] = {{"the last task is a user task", &user_task}, {"no task is current", nullptr}};
  bool ok = true;
  for (const Case& c : cases) {
    CurrentTaskRecord = c.current;
    TaskDataBlock* seen = TaskBlockWord();
    int* errno_word = TaskErrnoWord();
    Object task = CurrentTask();
    CurrentTaskRecord = saved;
    bool good = seen == &InitialTaskDataBlock && errno_word == &InitialTaskDataBlock.Errno &&
                task == InitialTaskDataBlock.Task;
    KernelPrintf("register 14 when %s: %s\n", c.what,
                 good ? "the kernel's own block" : "NOT the kernel's own block");
    ok = ok && good;
  }
  KernelPrintf("register 14 in the task Initial: %s\n",
               own == &InitialTaskDataBlock ? "its own block" : "NOT its own block");
  return ok ? 0 : 1;
}

BootModule outside_tasks = {CheckOutsideTasks, nullptr, "Register 14 Check", nullptr, 0,
                            nullptr, 0, 0, 0};

}  // namespace

EARLY_INIT_HOOK(91, fill_hook);
KERNEL_LIST_ENTRY(KERNEL_LIST_FILE_SYSTEMS, 5, FileSystemEntry, fixture_entry);
BOOT_MODULE(95, outside_tasks);
