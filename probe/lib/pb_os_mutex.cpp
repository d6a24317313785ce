// Probe mutexes: handles that check their argument before they reach the TaskMutex, so that a
// caller with a missing mutex gets an error instead of a stopped task.
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pb_os_vantorius.h"

int32_t PbMutexCreate(PbMutex* out) {
  if (!out) return PB_OS_MUST_NOT_BE_NULL;
  PbMutex cell = static_cast<PbMutex>(pb_port_calloc(1, sizeof(void*)));
  if (!cell) return PB_OS_MEMORY_ALLOCATION_FAILED;
  int32_t r = pb_port_create_task_mutex(cell);
  if (r != PB_OS_SUCCESS) {
    pb_port_free(cell);
    return r;
  }
  *out = cell;
  return PB_OS_SUCCESS;
}

namespace {
int32_t checked(PbMutex mutex) {
  if (!mutex) return PB_OS_MUST_NOT_BE_NULL;
  if (!*mutex) return PB_OS_ARGUMENT_ERROR;
  return PB_OS_SUCCESS;
}
}  // namespace

int32_t PbMutexGet(PbMutex mutex) {
  int32_t r = checked(mutex);
  return r != PB_OS_SUCCESS ? r : pb_port_lock_task_mutex(*mutex);
}

int32_t PbMutexPut(PbMutex mutex) {
  int32_t r = checked(mutex);
  return r != PB_OS_SUCCESS ? r : pb_port_unlock_task_mutex(*mutex);
}
