#pragma once
// Accounted memory of probe code: every block carries its requested size in a header, the
// running total of requested bytes is kept atomically, and single requests of
// `malloc_max_alloc_size` bytes or more are refused.  No limit on the total is enforced.
#include <stddef.h>
#include <stdint.h>

#include "probe/lib/pb_os_port.h"

// The header in front of every block.  Its last four bytes hold the requested size, directly
// below the caller's bytes; it is as large as the heap's alignment so that the caller's bytes
// keep that alignment.
constexpr size_t PB_ALLOC_HEADER = PB_PORT_MALLOC_ALIGN;
static_assert(PB_ALLOC_HEADER >= sizeof(uint32_t) && PB_ALLOC_HEADER % alignof(max_align_t) == 0,
              "the header keeps blocks aligned for every type");

extern uint32_t malloc_max_alloc_size;  // 0x100000 at start; a request must be smaller
extern int32_t malloc_bytes_allocated;  // requested bytes handed out, headers not counted
extern uint32_t malloc_alloc_count;     // successful global_alloc calls
extern uint32_t malloc_free_count;      // global_free calls with a non-null pointer

void* global_alloc(size_t size);
void global_free(void* block);
// Frees each argument in turn until the value 1; null pointers may appear in the list.
void global_free_list(void* first, ...);
// A copy of the text (with its NUL) in accounted memory, or null.
char* pb_strdup(const char* text);
