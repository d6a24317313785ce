// Setting the time and the memory-statistics record.
#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pb_os_vantorius.h"

err_code pb_set_time(int32_t seconds) {
  return pb_port_set_standard_clock(seconds) == PB_OS_SUCCESS ? ERR_NONE : ERR_OS;
}

void pb_memory_stats(uint32_t record[PB_MEMORY_STATS_WORDS]) {
  if (!record) return;
  for (int i = 0; i < PB_MEMORY_STATS_WORDS; i++) record[i] = 0xFFFFFFFFu;
  // The C library's allocator keeps none of its own statistics: word 4 is ours.
  record[3] = static_cast<uint32_t>(malloc_bytes_allocated);
  record[5] = malloc_alloc_count;
  record[6] = malloc_free_count;
  uint32_t value = 0;
  if (pb_port_free_page_count(&value) == PB_OS_SUCCESS) record[7] = value;
  if (pb_port_object_table_size(&value) == PB_OS_SUCCESS) record[8] = value;
}
