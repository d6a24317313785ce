// The server's OS services: task mutexes and counting semaphores of the OS library, the library
// clock, the console and the abnormal end of the AddressSpace.
#include "storage/trfs_server/trfs_user_os.h"

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/startup/exit_handlers.h"

extern "C" {

int trfs_os_mutex_init(void* storage) {
  return int(InitializeTaskMutex(static_cast<TaskMutex*>(storage)));
}
int trfs_os_mutex_lock(void* storage) { return int(LockTaskMutex(static_cast<TaskMutex*>(storage))); }
int trfs_os_mutex_unlock(void* storage) {
  return int(UnlockTaskMutex(static_cast<TaskMutex*>(storage)));
}

void trfs_os_semaphore_init(void* storage) {
  Object* semaphore = static_cast<Object*>(storage);
  *semaphore = 0;
  CreateCountingSemaphore(0, semaphore);
}
void trfs_os_semaphore_wait(void* storage) {
  SynchronousReceive(*static_cast<Object*>(storage), nullptr);
}
void trfs_os_semaphore_release(void* storage) { ReleaseSemaphore(*static_cast<Object*>(storage)); }

uint32_t trfs_os_seconds() {
  Time now = {0, 0};
  GetClockTime(LibraryClock, &now);
  return uint32_t(now.Seconds);
}

void trfs_os_write_line(const char* text, size_t length) {
  // One console write per line, so that nobody else's output falls inside it.
  char line[260];
  size_t n = length < sizeof line - 1 ? length : sizeof line - 1;
  for (size_t i = 0; i < n; i++) line[i] = text[i];
  line[n] = 0;
  WriteConsoleString(line);
}

[[noreturn]] void trfs_os_abort() { ExitAbnormally(); }

}  // extern "C"

static_assert(sizeof(TaskMutex) <= 48, "a task mutex fits the core's storage");
