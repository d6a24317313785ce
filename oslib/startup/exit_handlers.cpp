// The exit-handler list of an AddressSpace and the standard library's ways to end a task.
#include "oslib/startup/exit_handlers.h"

#include "oslib/locks/task_mutex.h"

#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"

#if !FIRMWARE_KERNEL

namespace {
ExitHandler* ExitHandlers;
}  // namespace

void RegisterExitHandler(ExitHandler* handler) {
  LockCLibrary();
  handler->Next = ExitHandlers;
  ExitHandlers = handler;
  UnlockCLibrary();
}

// Each handler is unlinked before it runs, so that a handler that exits itself does not run
// the list again from the start: every handler runs once, newest first.
void ExitWithHandlers(int32_t status) {
  if (CurrentTask() == LibraryInitialTask) {
    for (;;) {
      LockCLibrary();
      ExitHandler* h = ExitHandlers;
      if (h) ExitHandlers = h->Next;
      UnlockCLibrary();
      if (!h) break;
      h->Routine();
    }
  }
  ExitCurrentTask(status);
}

void ExitImmediately(int32_t status) { ExitCurrentTask(status); }
void ExitAbnormally() { ExitCurrentTask(1); }
#endif
