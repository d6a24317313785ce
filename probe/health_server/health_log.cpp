/*
 * Keeps failure reports in a fixed ring and lays one of them out as a reply of consecutive items.
 * Appending cuts each text to its field and, once the ring is full, overwrites the oldest record.
 * Reading resolves the index against the same running count that appending advances, so clearing
 * resets records and count together.
 */
#include "probe/health_server/health_log.h"

#include <string.h>

namespace {

dtrap_record records[HEALTH_LOG_RECORDS];
uint32_t total;

// Copies the text into a field of `size` bytes, cut and terminated.
void store(char* field, size_t size, health_text in) {
  size_t n = 0;
  if (in.text)
    while (n < in.length && n + 1 < size && in.text[n]) n++;
  // memcpy must not get a null source even for zero bytes, hence the empty literal.
  memcpy(field, in.text ? in.text : "", n);
  field[n] = 0;
}

// Widened before the addition, so a size near 2^32 cannot wrap to a small one; 5 gives 8.
uint64_t padded(uint32_t size) { return (uint64_t(size) + 3) & ~uint64_t(3); }

}  // namespace

void health_log_clear(void) {
  memset(records, 0, sizeof records);
  total = 0;
}

uint32_t health_log_total(void) { return total; }

const dtrap_record* health_log_slot(uint32_t slot) {
  return slot < HEALTH_LOG_RECORDS ? &records[slot] : nullptr;
}

uint32_t health_log_append(health_text program, health_text file, uint32_t line,
                           health_text message, health_text task, uint64_t time) {
  dtrap_record& r = records[total % HEALTH_LOG_RECORDS];
  total++;
  r.time = time;
  store(r.program, sizeof r.program, program);
  store(r.file, sizeof r.file, file);
  r.line = line;
  store(r.message, sizeof r.message, message);
  store(r.task, sizeof r.task, task);
  if (!r.task[0]) strcpy(r.task, "?");
  return HEALTH_OK;
}

uint32_t health_log_read(const int32_t* index, const uint32_t sizes[4], uint8_t* reply,
                         uint32_t reply_size, health_item items[HEALTH_READ_ITEMS],
                         int* item_count) {
  *item_count = 0;
  // The layout, summed wide: four sizes near 2^32 must not wrap past the fit test.
  uint64_t need = 4 + 4 + 8;
  for (int i = 0; i < 4; i++) {
    if (sizes[i] > reply_size) return HEALTH_TOO_LONG;
    need += padded(sizes[i]);
  }
  if (need > reply_size) return HEALTH_TOO_LONG;
  if (!index) return HEALTH_BAD_INDEX;

  int64_t used = *index < 0 ? int64_t(total) + *index : int64_t(*index);
  int32_t written = int32_t(used);
  items[0] = {0, 4};
  memcpy(reply, &written, 4);
  *item_count = 1;
  // With 200 reports stored, -1 becomes 199 (slot 71), and 72 to 199 are still held; 71 has been
  // overwritten.
  if (used < 0 || used >= int64_t(total) || used < int64_t(total) - int64_t(HEALTH_LOG_RECORDS))
    return HEALTH_BAD_INDEX;

  const dtrap_record& r = records[uint64_t(used) % HEALTH_LOG_RECORDS];
  uint32_t at = 4;
  auto text = [&](int item, const char* value, uint32_t size) {
    uint32_t n = 0;
    if (size > 0) {
      size_t length = strlen(value);
      n = uint32_t(length + 1 < size ? length + 1 : size);
      memcpy(reply + at, value, n - 1);
      reply[at + n - 1] = 0;
    }
    items[item] = {at, n};
    // Advances by the padded requested size, not the bytes used, so offsets depend only on the
    // sizes: "abc" with size 10 carries 4 bytes and moves 12.
    at += uint32_t(padded(size));
  };
  auto word = [&](int item, const void* value, uint32_t size) {
    memcpy(reply + at, value, size);
    items[item] = {at, size};
    at += size;
  };
  text(1, r.program, sizes[0]);
  text(2, r.file, sizes[1]);
  word(3, &r.line, 4);
  text(4, r.message, sizes[2]);
  text(5, r.task, sizes[3]);
  word(6, &r.time, 8);
  *item_count = HEALTH_READ_ITEMS;
  return HEALTH_OK;
}
