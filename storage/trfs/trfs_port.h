#pragma once
// What the TRFS core needs of its surroundings.
//
// The core is linked into the file-system AddressSpace and compiled for host tests and host
// tools; none of those share a task model or a C library.  Every service that belongs to the
// surroundings (the task mutex of a client or device, the per-worker semaphore a worker sleeps
// on while it waits on a condition, the clock, the standard error stream and the assertion
// report) is reached through the functions below.  Each surrounding provides them: the server's
// OS layer over its own library, host tests and tools over threads.
#include <stddef.h>
#include <stdint.h>

// Storage of one task mutex.  The port keeps its own mutex inside; the core never looks in.
struct TaskMutex {
  alignas(8) uint8_t opaque[48];
};

// Storage of one counting semaphore (initially 0).
struct TrfsSemaphore {
  alignas(8) uint8_t opaque[96];
};

// The mutex calls; their results are informational only (the core ignores them).
int trfs_mutex_init(TaskMutex* mutex);
int trfs_mutex_lock(TaskMutex* mutex);
int trfs_mutex_unlock(TaskMutex* mutex);

void trfs_semaphore_init(TrfsSemaphore* semaphore);
void trfs_semaphore_wait(TrfsSemaphore* semaphore);
void trfs_semaphore_release(TrfsSemaphore* semaphore);

// The current time in whole seconds (creation and modification times of items).
uint32_t trfs_port_time_seconds(void);

// Writes one line of text, already formatted, to the standard error stream; the core has put
// the "TRFS: " prefix in front.
void trfs_port_log(const char* text, size_t length);

// The standard assertion report; does not return.
[[noreturn]] void trfs_port_assert_fail(const char* expression, const char* file, int line);
