// The few library routines that only the servers' AddressSpaces carry: the network server's
// transfer-unit query, microsecond sleeps and task control, and the file server's lock
// interface over the task mutex.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/locks/task_mutex.h"

constexpr uint32_t kDefaultMaximumTransferUnit = 1520;

// The kernel's maximum transfer unit, asked once per image whether or not the asking succeeds;
// 1520 until a successful answer replaces it.
uint32_t QueryMaximumTransferUnit();
// Sleeps for microseconds on the task's own alarm; answers 0.
int32_t SleepMicroseconds(uint32_t microseconds);
// The kernel's task-control call: the two words go in and, only when the call succeeds, come
// back.  Either word may be null (0 goes in).
Error TaskControl(Object task, uint32_t code, uint32_t* word1, uint32_t* word2);
Error TaskControlCode5(Object task, uint32_t* word1, uint32_t* word2);
// The file server's locks: a failure of the task mutex halts the caller through CheckSuccess
// (a worker must never go on as if it held the lock); they answer 0.
extern "C" {
int32_t trfs_mutex_init(TaskMutex* mutex);
int32_t trfs_mutex_lock(TaskMutex* mutex);
int32_t trfs_mutex_unlock(TaskMutex* mutex);
}
