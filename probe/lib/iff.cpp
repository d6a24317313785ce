/*
 * Walks nested chunks of a stream held in memory, one context for each level. A caller opens the
 * top level, steps with iff_next_chunk, and either reads the chunk's data, copies it out, or
 * enters it as a child level and leaves that again. All levels share one stream, so its position
 * belongs to no level: each read seeks first from the context's own position and consumed count.
 * Faults are returned as negative codes, and the first is also kept in the watch when there is
 * one.
 */
#include "probe/lib/iff.h"

#include <string.h>

#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_crc32.h"
#include "probe/lib/pb_memory.h"
#include "probe/lib/pkg_reader.h"

namespace {

constexpr int32_t kCopyBlock = 4096;

bool is_group(uint32_t id) {
  return id == iff_id("FORM") || id == iff_id("LIST") || id == iff_id("CAT ") ||
         id == iff_id("PROP");
}

// The data bytes of the current chunk that have not been consumed.
int32_t remaining(const iff_context* c) { return c->length - c->consumed; }

// Positions the stream where the current chunk's unconsumed data begin.
bool seek_to_data(iff_context* c) {
  return mem_stream_seek(c->stream, c->position + c->consumed, MEM_SEEK_SET) == 0;
}

// Notes the first fault of a walk at a chunk header (or where one should be).
int32_t note(iff_context* c, int32_t code, uint32_t id, int64_t offset) {
  // Only the first fault is kept, since the outer levels may report again as the walk unwinds.
  // IFF_END, 0 and positive ids are not below IFF_END and pass through unnoted.
  iff_watch* w = c ? c->watch : nullptr;
  if (w && code < IFF_END && w->fault == 0) {
    w->fault = code;
    w->fault_id = id;
    w->fault_offset = static_cast<int32_t>(offset);
  }
  return code;
}

// The chunk that holds a level's chunks: its group type for a group, else its id.
uint32_t holder(const iff_context* c) {
  const iff_context* p = c->parent;
  if (!p)
    return 0;
  return p->group_type ? p->group_type : p->id;
}

}  // namespace

int32_t iff_fault(iff_context* c, int32_t code) {
  if (!c)
    return code;
  // A chunk's header is the 8 bytes before its data, so data at offset 20 are reported as a fault
  // at 12. Before the first chunk, position is the level's start and is used as it is.
  if (c->id)
    return note(c, code, c->id, static_cast<int64_t>(c->position) - 8);
  return note(c, code, 0, c->position);
}

// Only reports; the stream does not move. The next iff_next_chunk call does the actual skipping.
void iff_skipped(iff_context* c) {
  if (c && c->id && c->watch && c->watch->skipped)
    c->watch->skipped(c->watch, c->group_type ? c->group_type : c->id, c->position - 8,
                      holder(c));
}

int32_t iff_open(iff_context* c, mem_stream* stream, const pkg_ops* ops) {
  if (!c)
    return IFF_NO_STREAM;
  // This clears the watch too, so a caller that wants one must set it after iff_open and before
  // the first iff_enter, which copies it to the child.
  memset(c, 0, sizeof *c);
  int32_t size = mem_stream_size(stream);
  if (size < 0)
    return size;
  if (size < 8)
    return IFF_NOT_IFF;
  if (mem_stream_seek(stream, 0, MEM_SEEK_SET) != 0)
    return IFF_STREAM_ERROR;
  c->ops = ops;
  c->stream = stream;
  c->position = 0;
  c->end = size;
  return 0;
}

// Finds the next header from position and length alone, whatever was consumed. Data at 8 with
// length 5 put it at 8 + 5 + 1 = 14. Before the first chunk the length is 0, so the same sum gives
// the level's start. The sum is 64 bits wide so that it cannot wrap near the top of the int32
// range.
int32_t iff_next_chunk(iff_context* c) {
  // Skip what is left of the current chunk and its pad byte.  A skip that passes the end of the
  // level (a length beyond it, or an odd last chunk without its pad) is malformed.
  int64_t next = static_cast<int64_t>(c->position) + c->length + (c->length & 1);
  if (next > c->end)
    return iff_fault(c, IFF_MALFORMED);
  if (next == c->end)
    return IFF_END;
  // One to seven bytes are left, too few for a header. The context still describes the previous
  // chunk, so the fault is noted at next with no id.
  if (c->end - next < 8)
    return note(c, IFF_MALFORMED, 0, next);
  if (mem_stream_seek(c->stream, static_cast<int32_t>(next), MEM_SEEK_SET) != 0)
    return note(c, IFF_STREAM_ERROR, 0, next);
  uint8_t header[8];
  size_t got = mem_stream_read(c->stream, header, sizeof header, 1);
  if (got != 1)
    return note(c,
                mem_stream_tell(c->stream) == mem_stream_size(c->stream) ? IFF_MALFORMED
                                                                          : IFF_STREAM_ERROR,
                0, next);
  uint32_t id = pb_be32_load(header);
  int32_t length = static_cast<int32_t>(pb_be32_load(header + 4));
  if (!c->parent && id != iff_id("CAT ") && id != iff_id("FORM") && id != iff_id("LIST"))
    return note(c, IFF_NOT_IFF, id, next);
  // An id with its top bit set would come back negative and be taken for a reader code; a zero top
  // byte is refused as well.
  if ((id >> 24) >= 0x80 || (id >> 24) == 0)
    return note(c, IFF_MALFORMED, id, next);
  // A stored length of 2^31 or more shows up as negative. The other half keeps the chunk inside
  // its level: with end 100 and a header at 80, at most 12 data bytes fit.
  if (length < 0 || length > c->end - (next + 8))
    return note(c, IFF_MALFORMED, id, next);
  // From here the context describes the new chunk, so later faults go through iff_fault and name
  // it.
  c->id = id;
  c->length = length;
  c->position = static_cast<int32_t>(next + 8);
  c->consumed = 0;
  c->group_type = 0;
  if (is_group(id)) {
    // A group too short for its type would make the type read run into what follows.
    if (length < 4)
      return iff_fault(c, IFF_MALFORMED);
    uint8_t type[4];
    if (mem_stream_read(c->stream, type, sizeof type, 1) != 1)
      return iff_fault(c, IFF_STREAM_ERROR);
    c->group_type = pb_be32_load(type);
    // The group type counts as consumed, so a child level entered next starts at the first inner
    // chunk.
    c->consumed = 4;
  }
  return static_cast<int32_t>(id);
}

int32_t iff_enter(iff_context* parent, iff_context* child) {
  if (!parent || !child || parent->id == 0 || parent->consumed > parent->length)
    return iff_fault(parent, IFF_MALFORMED);
  memset(child, 0, sizeof *child);
  child->parent = parent;
  child->ops = parent->ops;
  child->watch = parent->watch;
  child->stream = parent->stream;
  // The child covers what the parent has not consumed. A group with data at 8, length 20 and its
  // 4-byte type read gives a child from 12 to 28. The child's zero length makes its first
  // iff_next_chunk start right there.
  child->position = parent->position + parent->consumed;
  child->end = parent->position + parent->length;
  return 0;
}

// Moves the parent's consumed count to where the child stopped, with the child's current chunk
// counted whole even if it was only partly read. A child chunk at 20 of length 5 reaches 26; with
// parent data at 8, that is 18 consumed.
void iff_leave(iff_context* child) {
  iff_context* parent = child->parent;
  if (!parent)
    return;
  // The child read (or skipped) the rest of the parent's chunk up to where it stopped.
  int32_t reached = child->position + (child->id ? child->length + (child->length & 1) : 0);
  int32_t consumed = reached - parent->position;
  // The count is held to the parent's length and is only ever raised, so data the parent has
  // already consumed are not offered again.
  if (consumed > parent->length)
    consumed = parent->length;
  if (consumed > parent->consumed)
    parent->consumed = consumed;
}

// Reads may be split over several calls, each going on where the last one ended. The bounds are
// checked before the stream is touched, and consumed grows only after a full read.
int32_t iff_read(iff_context* c, void* buffer, int32_t count) {
  if (count < 0)
    return iff_fault(c, IFF_NEGATIVE_LENGTH);
  if (count > remaining(c))
    return iff_fault(c, IFF_BEYOND_CHUNK);
  if (count == 0)
    return 0;
  if (!seek_to_data(c))
    return iff_fault(c, IFF_STREAM_ERROR);
  if (mem_stream_read(c->stream, buffer, static_cast<size_t>(count), 1) != 1)
    return iff_fault(c, IFF_STREAM_ERROR);
  c->consumed += count;
  return 0;
}

// A 10000-byte copy goes out as blocks of 4096, 4096 and 1808. Without a sink or a write operation
// the bytes are still consumed and run through the CRC. On failure the blocks already handed on
// stay consumed and crc_out is not set.
int32_t iff_copy_chunk(iff_context* c, void* sink, int32_t length, uint32_t* crc_out) {
  if (length < 0)
    return iff_fault(c, IFF_NEGATIVE_LENGTH);
  if (length > remaining(c))
    return iff_fault(c, IFF_BEYOND_CHUNK);
  if (!seek_to_data(c))
    return iff_fault(c, IFF_STREAM_ERROR);
  uint32_t crc = PB_CRC32_START;
  const pkg_ops* ops = c->ops;
  for (int32_t done = 0; done < length;) {
    int32_t block = length - done < kCopyBlock ? length - done : kCopyBlock;
    // The package lies in memory already: blocks are handed on in place.
    const uint8_t* bytes = mem_stream_take(c->stream, static_cast<size_t>(block));
    if (!bytes)
      return iff_fault(c, IFF_STREAM_ERROR);
    crc = pb_crc32(crc, bytes, block);
    if (sink && ops && ops->write &&
        ops->write(sink, bytes, static_cast<uint32_t>(block)) != block)
      return iff_fault(c, IFF_STREAM_ERROR);
    done += block;
    c->consumed += block;
  }
  if (crc_out)
    *crc_out = crc;
  return 0;
}

// Each chunk goes to the first row with its id. The loop ends on a negative reader code or a
// nonzero row result, and both ways pass through iff_leave so that the parent's consumed count is
// right.
int32_t iff_read_fields(iff_context* c, const iff_field* table, void* record) {
  iff_context child;
  int32_t r = iff_enter(c, &child);
  if (r != 0)
    return r;
  uint8_t* base = static_cast<uint8_t*>(record);
  for (;;) {
    int32_t id = iff_next_chunk(&child);
    if (id < 0) {
      r = id;
      break;
    }
    const iff_field* row = table;
    while (row->kind != IFF_FIELD_END && row->id != static_cast<uint32_t>(id))
      row++;
    if (row->kind == IFF_FIELD_END) {
      iff_skipped(&child);  // a chunk without a row is skipped
      continue;
    }
    // For a group chunk this is 4 less than its length, since the type has been consumed.
    int32_t length = child.length - child.consumed;
    void* field = base + row->offset;
    r = 0;
    switch (row->kind) {
      case IFF_FIELD_STRING_ALLOC:
      case IFF_FIELD_DATA_ALLOC: {
        bool text = row->kind == IFF_FIELD_STRING_ALLOC;
        char* block = static_cast<char*>(global_alloc(static_cast<size_t>(length) + (text ? 1 : 0)));
        if (!block) {
          r = iff_fault(&child, IFF_STREAM_ERROR);
          break;
        }
        r = iff_read(&child, block, length);
        if (r != 0) {
          global_free(block);
          break;
        }
        if (text)
          block[length] = '\0';
        // A repeated chunk replaces the earlier copy.
        void** slot = static_cast<void**>(field);
        // The slot must therefore hold null or a global_alloc block when the walk begins; an
        // uninitialised record would have a stray pointer freed here.
        global_free(*slot);
        *slot = block;
        break;
      }
      case IFF_FIELD_STRING: {
        if (row->maximum == 0)
          break;
        // A longer chunk is cut: with maximum 16 at most 15 characters are read and the terminator
        // takes the last place. The unread rest is passed over by the next iff_next_chunk.
        int32_t n = length < static_cast<int32_t>(row->maximum - 1) ? length
                                                                    : static_cast<int32_t>(row->maximum - 1);
        r = iff_read(&child, field, n);
        if (r == 0)
          static_cast<char*>(field)[n] = '\0';
        break;
      }
      case IFF_FIELD_DATA: {
        int32_t n = length < static_cast<int32_t>(row->maximum) ? length
                                                                : static_cast<int32_t>(row->maximum);
        r = iff_read(&child, field, n);
        break;
      }
      case IFF_FIELD_WORD: {
        // A chunk of fewer than 4 bytes fails with IFF_BEYOND_CHUNK and leaves the field as it
        // was. The bytes go by way of value because field need not be aligned.
        uint8_t word[4];
        r = iff_read(&child, word, 4);
        if (r == 0) {
          uint32_t value = pb_be32_load(word);
          memcpy(field, &value, sizeof value);
        }
        break;
      }
      case IFF_FIELD_HANDLER:
        // The handler gets the child level with the chunk current and may read or enter it. A
        // result other than 0 ends the walk; a null handler passes the chunk over.
        r = row->handler ? row->handler(&child, static_cast<uint32_t>(id), row, record, length)
                         : 0;
        break;
      default:
        break;
    }
    if (r != 0)
      break;
  }
  iff_leave(&child);
  return r == IFF_END ? IFF_END : r;
}
