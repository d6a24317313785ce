#pragma once
// The parts of the OS port that only the OS layer uses, as host tests see them: task mutexes
// with owners and counts, the StandardTick clock's setting, the AddressSpace's free pages and
// object table, and a time base that moves on by one tick at every read.
#include <stdint.h>

#include <vector>

namespace fake_os {
struct mutex {
  uint32_t owner = 0;
  uint32_t count = 0;
};
struct state {
  int32_t create_result = 0;  // replaces CreateTaskMutex's answer when not 0
  std::vector<mutex*> mutexes;
  int32_t set_clock_result = 0;
  std::vector<int32_t> clock_settings;
  int32_t pages_result = 0, table_result = 0;
  uint32_t free_pages = 0, table_size = 0;
  uint64_t timebase = 0;   // moves on by one at every read
  uint64_t timebase_reads = 0;
};
extern state os;
void reset();
}  // namespace fake_os
