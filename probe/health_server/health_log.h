#pragma once
// The dtrap log: the last 128 failure reports the AddressSpaces sent, and how many came since
// start.  The record numbered n (from 0) lives in slot n mod 128.  One serving task reads and
// writes it, so it takes no lock.
#include <stddef.h>
#include <stdint.h>

constexpr uint32_t HEALTH_LOG_RECORDS = 128;

struct dtrap_record {
  uint64_t time;  // the time base when the record was stored
  char program[32];
  char task[32];  // "?" when the task has no name or none was sent
  char file[64];
  uint32_t line;
  char message[128];
};

// A text as it arrived in a request: `length` bytes at most, its end at the first NUL within
// them (null or no bytes: the empty text).
struct health_text {
  const char* text;
  uint32_t length;
};

// Statuses of the log's requests.
constexpr uint32_t HEALTH_OK = 0;
constexpr uint32_t HEALTH_TOO_LONG = 86;   // the reply does not fit the client's buffer
constexpr uint32_t HEALTH_BAD_INDEX = 133;

void health_log_clear(void);
uint32_t health_log_total(void);
const dtrap_record* health_log_slot(uint32_t slot);

// Stores one report; the task name is the one read from the task sent, or an empty text.
uint32_t health_log_append(health_text program, health_text file, uint32_t line,
                           health_text message, health_text task, uint64_t time);

// One item of a read reply: its place in the reply buffer and the bytes it carries.
struct health_item {
  uint32_t offset;
  uint32_t length;
};
// The reply items in order: index used, program name, file, line, message, task name, time.
constexpr int HEALTH_READ_ITEMS = 7;

// A read of record `index` (negative: counting back from the newest, -1 the newest) with the
// four text sizes (program name, file, message, task name) into the reply buffer.  On 0 every
// item is laid out; on 133 only the index item (the index used); on 86 none.  A request
// without its index item answers 133 (`index` null).
uint32_t health_log_read(const int32_t* index, const uint32_t sizes[4], uint8_t* reply,
                         uint32_t reply_size, health_item items[HEALTH_READ_ITEMS],
                         int* item_count);
