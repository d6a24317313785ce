// The block store's surroundings in the kernel: the kernel heap, task mutexes, the kernel
// console, a halt of the calling task and the board's flash ranges.
#include <stdlib.h>

#include "kernel_services/console/console.h"
#include "oslib/calls/library_calls.h"
#include "oslib/locks/task_mutex.h"
#include "storage/klfs2/klfs_port.h"

void* klfs_port_calloc(size_t size) { return calloc(1, size); }
void klfs_port_free(void* block) { free(block); }

int klfs_port_mutex_create(KlfsMutex* mutex) {
  TaskMutex* m = nullptr;
  if (CreateTaskMutex(&m) != Success || !m) return 1;
  *mutex = m;
  return 0;
}
int klfs_port_mutex_lock(KlfsMutex mutex) {
  return LockTaskMutex(static_cast<TaskMutex*>(mutex)) == Success ? 0 : 1;
}
int klfs_port_mutex_unlock(KlfsMutex mutex) {
  return UnlockTaskMutex(static_cast<TaskMutex*>(mutex)) == Success ? 0 : 1;
}
// The store's parts live as long as the kernel; a kernel mutex is never taken down.
void klfs_port_mutex_destroy(KlfsMutex) {}

void klfs_port_console(const char* text) { ConsolePutString(text); }

void klfs_port_halt(const char* why) {
  ConsolePutString("KLFS2: ");
  ConsolePutString(why);
  ConsolePutString("\n");
  for (;;) HaltTask(CurrentTask());
}

// The board's own list: the chip's base with its sectors counted from there, which is what the
// NOR back-end reads.
const FlashDeviceRange* klfs_port_flash_ranges(uint32_t* count) {
  return BSP_GetFlashDeviceRanges(count);
}
