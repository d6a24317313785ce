/*
 * Puts a header holding the requested size in front of each heap block, so that global_free can
 * take the same amount off the running total without being told it. Pointers from global_alloc and
 * pb_strdup must therefore go back through global_free, not to the heap directly.
 */
#include "probe/lib/pb_memory.h"

#include <stdarg.h>
#include <string.h>

#include "probe/lib/pb_ind_debug.h"
#include "probe/lib/pb_os_vantorius.h"

uint32_t malloc_max_alloc_size = 0x100000;
int32_t malloc_bytes_allocated;
uint32_t malloc_alloc_count;
uint32_t malloc_free_count;

namespace {

constexpr uint32_t kTraceClass = 0x200;

const err_location kTooLarge = {"pb_memory.c", 125,
                                "Assertion failed: size < malloc_max_alloc_size"};
const err_location kNegativeTotal = {"pb_memory.c", 137, "Assertion failed: old_value >= 0"};
const err_location kReleaseTooLarge = {"pb_memory.c", 177,
                                       "Assertion failed: malloc_bytes_allocated >= size"};
const err_location kMisaligned = {"pb_memory.c", __LINE__,
                                  "Assertion failed: heap block alignment"};

// Adds to the running total with a compare-and-swap loop and gives the total before.
int32_t add_to_total(int32_t delta) {
  int32_t old_value = __atomic_load_n(&malloc_bytes_allocated, __ATOMIC_RELAXED);
  // A failed exchange loads the current total into old_value, so the empty loop body retries with
  // fresh data. The unsigned sum avoids signed overflow.
  while (!__atomic_compare_exchange_n(&malloc_bytes_allocated, &old_value,
                                      static_cast<int32_t>(static_cast<uint32_t>(old_value) +
                                                           static_cast<uint32_t>(delta)),
                                      false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
  return old_value;
}

uint32_t* size_word(void* block) {
  return reinterpret_cast<uint32_t*>(static_cast<char*>(block) - sizeof(uint32_t));
}

}  // namespace

void* global_alloc(size_t size) {
  // The limit itself is refused: at 0x100000 the largest request is 0xFFFFF bytes.
  if (size >= malloc_max_alloc_size) {
    dtrap(&kTooLarge);
    return nullptr;
  }
  // For size 100 the heap is asked for 116 bytes; the caller's bytes start at raw + 16 and the
  // size sits at raw + 12.
  char* raw = static_cast<char*>(pb_port_malloc(size + PB_ALLOC_HEADER));
  if (!raw) {
    dtrap_printf("pb_memory.c", 130, "malloc(%d) failed", static_cast<int>(size + PB_ALLOC_HEADER));
    return nullptr;
  }
  if (reinterpret_cast<uintptr_t>(raw) % PB_PORT_MALLOC_ALIGN != 0)
    dtrap(&kMisaligned);
  if (add_to_total(static_cast<int32_t>(size)) < 0)
    dtrap(&kNegativeTotal);
  void* block = raw + PB_ALLOC_HEADER;
  *size_word(block) = static_cast<uint32_t>(size);
  if (pb_ind_debug_enabled(kTraceClass))
    pb_ind_debug_print(kTraceClass, "global_alloc(0x%x) -> %p\n", static_cast<unsigned>(size),
                       block);
  malloc_alloc_count++;
  return block;
}

void global_free(void* block) {
  // Comes before the null test, so freeing null is traced but not counted.
  if (pb_ind_debug_enabled(kTraceClass))
    pb_ind_debug_print(kTraceClass, "global_free(%p)\n", block);
  if (!block)
    return;
  malloc_free_count++;
  uint32_t size = *size_word(block);
  // Checked before the subtraction; if dtrap returns, the block is still released.
  if (static_cast<uint32_t>(__atomic_load_n(&malloc_bytes_allocated, __ATOMIC_RELAXED)) < size)
    dtrap(&kReleaseTooLarge);
  add_to_total(-static_cast<int32_t>(size));
  pb_port_free(static_cast<char*>(block) - PB_ALLOC_HEADER);
}

void global_free_list(void* first, ...) {
  va_list args;
  va_start(args, first);
  // The end mark is 1 because null is a valid entry. It must be passed as a pointer, since va_arg
  // reads a void*.
  for (void* p = first; p != reinterpret_cast<void*>(1); p = va_arg(args, void*))
    global_free(p);
  va_end(args);
}

char* pb_strdup(const char* text) {
  // The text must not be null; the length includes the NUL.
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(global_alloc(n));
  if (copy)
    memcpy(copy, text, n);
  return copy;
}
