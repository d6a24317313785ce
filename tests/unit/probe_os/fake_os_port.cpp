#include "tests/unit/probe_os/fake_os_port.h"

#include "probe/lib/pb_board_port.h"
#include "probe/lib/pb_os_port.h"

namespace fake_os {
state os;
void reset() {
  for (mutex* m : os.mutexes) delete m;
  os = state{};
}
}  // namespace fake_os

using fake_os::os;

int32_t pb_port_create_task_mutex(void** out) {
  if (os.create_result) return os.create_result;
  auto* m = new fake_os::mutex;
  os.mutexes.push_back(m);
  *out = m;
  return PB_OS_SUCCESS;
}

// The task of the caller is pb_port_current_task's; a mutex held by another task is reported
// as the kernel's wait would end it: here the test sees 16 (busy) instead of a wait.
int32_t pb_port_lock_task_mutex(void* p) {
  auto* m = static_cast<fake_os::mutex*>(p);
  uint32_t me = pb_port_current_task();
  if (m->count && m->owner != me) return 16;
  m->owner = me;
  m->count++;
  return PB_OS_SUCCESS;
}

int32_t pb_port_unlock_task_mutex(void* p) {
  auto* m = static_cast<fake_os::mutex*>(p);
  if (!m->count || m->owner != pb_port_current_task()) return 140;  // CallerDoesntOwnTheSemaphore
  if (--m->count == 0) m->owner = 0;
  return PB_OS_SUCCESS;
}

int32_t pb_port_set_standard_clock(int32_t seconds) {
  if (os.set_clock_result) return os.set_clock_result;
  os.clock_settings.push_back(seconds);
  return PB_OS_SUCCESS;
}

int32_t pb_port_free_page_count(uint32_t* count) {
  if (os.pages_result) return os.pages_result;
  *count = os.free_pages;
  return PB_OS_SUCCESS;
}

int32_t pb_port_object_table_size(uint32_t* size) {
  if (os.table_result) return os.table_result;
  *size = os.table_size;
  return PB_OS_SUCCESS;
}

uint64_t pb_port_read_timebase(void) {
  os.timebase_reads++;
  return os.timebase++;
}

// The rate the port reports; the build gives one per test program, since the library keeps
// the first answer for good.
uint32_t pb_port_timebase_frequency(void) { return FAKE_PORT_TIMEBASE_HZ; }

uint8_t pb_port_read_device8(uint32_t) { return 0xFF; }
void pb_port_write_device8(uint32_t, uint8_t) {}
