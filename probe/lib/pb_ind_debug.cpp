/*
 * Formats a trace line in a local buffer and passes it on with its class and time. Printing does
 * not test the mask, so callers ask pb_ind_debug_enabled first.
 */
#include "probe/lib/pb_ind_debug.h"

#include <stdarg.h>
#include <string.h>

#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/pb_value.h"

uint32_t* pb_ind_debug_mask;

namespace {
constexpr uint32_t kAllocatorClass = 0x200;
constexpr size_t kTextSize = 200;
}  // namespace

int pb_ind_debug_enabled(uint32_t mask) {
  return pb_ind_debug_mask && (*pb_ind_debug_mask & mask) ? 1 : 0;
}

void pb_ind_debug_print(uint32_t mask, const char* format, ...) {
  // This measures the format, not the result; the formatter gets the buffer size to bound that.
  if (!format || strlen(format) >= kTextSize)
    return;
  // The formatter allocates; with the allocator's own class off meanwhile, those allocations
  // are not traced themselves.
  uint32_t* word = pb_ind_debug_mask;
  bool paused = word && (*word & kAllocatorClass);
  if (paused)
    *word &= ~kAllocatorClass;
  uint32_t now = pb_time_ms();
  char text[kTextSize];
  va_list args;
  va_start(args, format);
  if (pb_vsnprintf(text, sizeof text, format, args) < 0)
    text[0] = '\0';
  va_end(args);
  pb_ind_debug_send(mask, now, text);
  // Set again only if it was on before.
  if (paused)
    *word |= kAllocatorClass;
}
