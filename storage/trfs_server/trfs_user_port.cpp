// The TRFS core's port in the file-system server: its mutexes and semaphores are the OS
// library's, its log lines go to the console, a failed internal check ends this AddressSpace
// (and nothing else).
#include <stdio.h>

#include "storage/trfs/trfs_port.h"
#include "storage/trfs_server/trfs_user_os.h"

static_assert(sizeof(TaskMutex) == 48 && alignof(TaskMutex) >= 4);
static_assert(sizeof(TrfsSemaphore) == 96 && alignof(TrfsSemaphore) >= 4);

int trfs_mutex_init(TaskMutex* mutex) { return trfs_os_mutex_init(mutex->opaque); }
int trfs_mutex_lock(TaskMutex* mutex) { return trfs_os_mutex_lock(mutex->opaque); }
int trfs_mutex_unlock(TaskMutex* mutex) { return trfs_os_mutex_unlock(mutex->opaque); }

void trfs_semaphore_init(TrfsSemaphore* semaphore) { trfs_os_semaphore_init(semaphore->opaque); }
void trfs_semaphore_wait(TrfsSemaphore* semaphore) { trfs_os_semaphore_wait(semaphore->opaque); }
void trfs_semaphore_release(TrfsSemaphore* semaphore) {
  trfs_os_semaphore_release(semaphore->opaque);
}

uint32_t trfs_port_time_seconds(void) { return trfs_os_seconds(); }

void trfs_port_log(const char* text, size_t length) { trfs_os_write_line(text, length); }

void trfs_port_assert_fail(const char* expression, const char* file, int line) {
  char report[200];
  int n = snprintf(report, sizeof report, "assertion \"%s\" failed: file \"%s\", line %d\n",
                   expression, file, line);
  trfs_os_write_line(report, n < 0 ? 0 : static_cast<size_t>(n));
  trfs_os_abort();
}
