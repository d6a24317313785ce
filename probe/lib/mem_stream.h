#pragma once
// A byte source over a block of memory, with the standard file calls' shape.
#include <stddef.h>
#include <stdint.h>

struct mem_stream {
  const uint8_t* data;
  int32_t size;
  int32_t position;  // always within 0..size
};

enum { MEM_SEEK_SET = 0, MEM_SEEK_CUR = 1, MEM_SEEK_END = 2 };

mem_stream* mem_stream_create(const void* data, int32_t size);
void mem_stream_free(mem_stream* stream);  // the record, not the data
// Sets up a stream record the caller owns.
void mem_stream_init(mem_stream* stream, const void* data, int32_t size);

// Copies whole elements; gives their number (0 at the end).
size_t mem_stream_read(mem_stream* stream, void* buffer, size_t element_size, size_t count);
// 0, or -1 with errno 22 for an unknown whence or a position outside 0..size.
int mem_stream_seek(mem_stream* stream, int32_t offset, int whence);
int32_t mem_stream_tell(const mem_stream* stream);  // -5 for no stream
int32_t mem_stream_size(const mem_stream* stream);  // -5 for no stream, -3 when negative
// The next `count` bytes in place, advancing past them; null when fewer are left.
const uint8_t* mem_stream_take(mem_stream* stream, size_t count);
