/*
 * Serves bytes from a caller's block of memory through one moving position, neither copying nor
 * owning the block, which must outlive the stream and pointers from mem_stream_take. Reading and
 * taking both stop at what left() reports.
 */
#include "probe/lib/mem_stream.h"

#include <errno.h>
#include <string.h>

#include "probe/lib/pb_memory.h"

namespace {
// Gives 0 for a negative size too, so the callers' casts to size_t cannot turn it into a huge
// count.
int32_t left(const mem_stream* s) { return s->size > s->position ? s->size - s->position : 0; }
}  // namespace

void mem_stream_init(mem_stream* s, const void* data, int32_t size) {
  s->data = static_cast<const uint8_t*>(data);
  s->size = size;
  s->position = 0;
}

mem_stream* mem_stream_create(const void* data, int32_t size) {
  mem_stream* s = static_cast<mem_stream*>(global_alloc(sizeof(mem_stream)));
  if (s)
    mem_stream_init(s, data, size);
  return s;
}

void mem_stream_free(mem_stream* s) { global_free(s); }

size_t mem_stream_read(mem_stream* s, void* buffer, size_t element_size, size_t count) {
  if (!s || element_size == 0 || count == 0)
    return 0;
  // With 10 bytes left and 4-byte elements, a request for 5 copies 2 and leaves 2 bytes unread.
  // Clamping first keeps the product below from overflowing.
  size_t whole = static_cast<size_t>(left(s)) / element_size;
  if (count > whole)
    count = whole;
  size_t n = count * element_size;
  memcpy(buffer, s->data + s->position, n);
  s->position += static_cast<int32_t>(n);
  return count;
}

int mem_stream_seek(mem_stream* s, int32_t offset, int whence) {
  if (!s) {
    errno = EINVAL;
    return -1;
  }
  // 64 bits wide, so adding the offset cannot overflow before the range check.
  int64_t base;
  switch (whence) {
    case MEM_SEEK_SET: base = 0; break;
    case MEM_SEEK_CUR: base = s->position; break;
    case MEM_SEEK_END: base = s->size; break;
    default: errno = EINVAL; return -1;
  }
  // Positions outside the data are refused, so no later read can leave the buffer.
  int64_t target = base + offset;
  if (target < 0 || target > (s->size > 0 ? s->size : 0)) {
    errno = EINVAL;
    return -1;
  }
  s->position = static_cast<int32_t>(target);
  return 0;
}

int32_t mem_stream_tell(const mem_stream* s) { return s ? s->position : -5; }

int32_t mem_stream_size(const mem_stream* s) {
  if (!s)
    return -5;
  return s->size < 0 ? -3 : s->size;
}

const uint8_t* mem_stream_take(mem_stream* s, size_t count) {
  if (!s || count > static_cast<size_t>(left(s)))
    return nullptr;
  const uint8_t* at = s->data + s->position;
  s->position += static_cast<int32_t>(count);
  return at;
}
