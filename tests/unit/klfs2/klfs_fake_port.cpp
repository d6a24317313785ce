// The block store's surroundings in host tests: the host heap, counting mutexes, a captured
// console and a settable table of flash ranges.
#include "tests/unit/klfs2/klfs_rig.h"

#include <cstdlib>
#include <stdexcept>

namespace klfstest {
std::string g_console;
std::vector<FlashDeviceRange> g_ranges;
}  // namespace klfstest

void* klfs_port_calloc(size_t size) { return std::calloc(1, size); }
void klfs_port_free(void* block) { std::free(block); }

int klfs_port_mutex_create(KlfsMutex* mutex) {
  *mutex = new int(0);
  return 0;
}
int klfs_port_mutex_lock(KlfsMutex mutex) {
  int* held = static_cast<int*>(mutex);
  if (*held) return 1;  // the store never takes a part's mutex twice
  *held = 1;
  return 0;
}
int klfs_port_mutex_unlock(KlfsMutex mutex) {
  int* held = static_cast<int*>(mutex);
  if (!*held) return 1;
  *held = 0;
  return 0;
}
void klfs_port_mutex_destroy(KlfsMutex mutex) { delete static_cast<int*>(mutex); }
void klfs_port_console(const char* text) { klfstest::g_console += text; }
void klfs_port_halt(const char* why) { throw std::logic_error(why); }
const FlashDeviceRange* klfs_port_flash_ranges(uint32_t* count) {
  *count = uint32_t(klfstest::g_ranges.size());
  return klfstest::g_ranges.empty() ? nullptr : klfstest::g_ranges.data();
}
