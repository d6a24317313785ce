#pragma once
// An IFF-style chunk parser over a mem_stream.
//
// A chunk is a 4-character id, a 32-bit big-endian length and that many data bytes, followed by
// one pad byte when the length is odd.  A group chunk ("FORM", "LIST", "CAT ", "PROP") begins its
// data with a 4-character group type; the rest of its data are chunks.  Every length is checked
// against the level it lies in: nothing is ever read outside the level, nor outside the stream.
#include <stdint.h>

#include "probe/lib/mem_stream.h"

struct pkg_ops;
struct iff_context;

constexpr uint32_t iff_id(const char (&text)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3]));
}

// Reader codes.
enum : int32_t {
  IFF_END = -1,            // end of a level (not an error)
  IFF_STREAM_ERROR = -3,   // stream read failure or incomplete copy
  IFF_NOT_IFF = -4,        // outer chunk not "FORM", "LIST" or "CAT ", or fewer than 8 bytes
  IFF_NO_STREAM = -5,
  IFF_NEGATIVE_LENGTH = -6,
  IFF_BEYOND_CHUNK = -8,   // read beyond the chunk
  IFF_MALFORMED = -9,
};

// What a walk found besides its result, for tools that must say where a stream is damaged and
// what was passed over.  Optional; every level of a walk shares its top level's.
struct iff_watch {
  // Called for each chunk the walk passes over unread: its id (for a group chunk, its group
  // type), the stream offset of its header, and the same for the chunk it lies in.  May be null.
  void (*skipped)(iff_watch* watch, uint32_t id, int32_t offset, uint32_t within);
  int32_t fault;         // the first reader code other than -1 and 0 (0 while none)
  uint32_t fault_id;     // the chunk it arose in; 0 when no chunk header could be read there
  int32_t fault_offset;  // the stream offset of that chunk's header, or of where one should be
};

// One nesting level.
struct iff_context {
  iff_context* parent;   // null at the top level
  const pkg_ops* ops;    // the callbacks; their write operation receives copied chunk data
  mem_stream* stream;
  int32_t position;      // stream offset of the current chunk's data (the level's start before one)
  int32_t end;           // stream offset where this level ends
  uint32_t id;           // current chunk, 0 before the first
  int32_t length;
  uint32_t group_type;   // for group chunks, else 0
  int32_t consumed;      // data bytes of the current chunk consumed (the group type included)
  iff_watch* watch;      // null, or where faults and skipped chunks are noted
};

struct iff_field;
typedef int32_t (*iff_field_handler)(iff_context* context, uint32_t id, const iff_field* row,
                                     void* record, int32_t length);

enum iff_field_kind : int32_t {
  IFF_FIELD_END = 0,
  IFF_FIELD_STRING_ALLOC = 1,  // allocate length + 1, read, terminate, store the pointer
  IFF_FIELD_STRING = 2,        // read at most maximum - 1 bytes into the record, terminate
  IFF_FIELD_DATA_ALLOC = 3,    // allocate and read the chunk, store the pointer
  IFF_FIELD_DATA = 4,          // read at most maximum bytes into the record
  IFF_FIELD_WORD = 5,          // read exactly 4 bytes, a big-endian word
  IFF_FIELD_HANDLER = 6,       // call the handler
};

// A row of a field table for the chunks of a group; a row of kind 0 ends the table.
struct iff_field {
  uint32_t id;
  int32_t kind;
  uint32_t offset;   // of the destination in the caller's record
  uint32_t maximum;
  iff_field_handler handler;
};

int32_t iff_open(iff_context* context, mem_stream* stream, const pkg_ops* ops);
// Notes `code` (when it is a fault) against the level's current chunk, or against the level's
// start before its first chunk, unless a fault was noted already; gives `code` back.
int32_t iff_fault(iff_context* context, int32_t code);
// Reports the level's current chunk as skipped.
void iff_skipped(iff_context* context);
// The next chunk's id (positive) or a reader code.
int32_t iff_next_chunk(iff_context* context);
// A child level over the rest of the parent's current chunk; 0 or -9.
int32_t iff_enter(iff_context* parent, iff_context* child);
void iff_leave(iff_context* child);
// Reads data of the current chunk: 0 or a reader code.
int32_t iff_read(iff_context* context, void* buffer, int32_t count);
// Reads the current group's chunks by the table: -1 when read to its end, else the reader or
// handler code that ended it.
int32_t iff_read_fields(iff_context* context, const iff_field* table, void* record);
// Moves `length` bytes of the current chunk to the callbacks' write operation (when there is a
// sink) in blocks of at most 4096 bytes, and gives their CRC-32.  0 or a reader code.
int32_t iff_copy_chunk(iff_context* context, void* sink, int32_t length, uint32_t* crc);
