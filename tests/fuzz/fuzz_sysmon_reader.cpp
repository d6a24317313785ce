// Fuzz target: the monitor controller's lines into the system monitor's reader.  The input is
// the controller's side of the line, one reply per "\n"; a line that starts with the byte 0x01
// is no reply but a request the supervisor's side makes at that point ("\x01g" and an entity
// name: a get, "\x01G" a get as text, "\x01s": a sync, "\x01t" and a name: a set as text), so
// that replies meet pending gets, sets and syncs in any order.
//
// Besides memory safety it checks what the reader promises its callers: a waiter is completed at
// most once for each request it makes (a late or repeated reply never wakes it again); text
// results and error texts end with their NUL inside their buffers; the cached table keeps each
// entity's name and type.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>

#include "probe/supervisor/sysmon.h"
#include "probe/supervisor/sysmon_port.h"

namespace {

const uint8_t* input;
size_t input_left;

std::deque<sysmon_request> queue;

struct counting_sem {
  int count;
};

// Waiters the requests of the input use, each with a text result and an error text that
// have a guard byte behind them.
constexpr uint32_t kTextRoom = 16, kErrorRoom = 24;
struct fuzz_waiter {
  sysmon_waiter w;
  sysmon_text text;
  sysmon_text error;
  char text_chars[kTextRoom + 1];
  char error_chars[kErrorRoom + 1];
};
fuzz_waiter waiters[4];
uint32_t next_waiter;

sysmon_entity pristine[kSysmonEntityCount];

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_sysmon_reader: %s\n", what);
    abort();
  }
}

void check_buffers() {
  for (fuzz_waiter& f : waiters) {
    check(f.text_chars[kTextRoom] == 0x5A, "a text result ran past its buffer");
    check(f.error_chars[kErrorRoom] == 0x5A, "an error text ran past its buffer");
    check(memchr(f.text_chars, 0, kTextRoom) != nullptr, "a text result lost its NUL");
    check(memchr(f.error_chars, 0, kErrorRoom) != nullptr, "an error text lost its NUL");
  }
}

// The supervisor's side: one request of the input.
void make_request(const uint8_t* line, size_t length) {
  if (length < 2) return;
  fuzz_waiter& f = waiters[next_waiter++ % 4];
  std::string name(reinterpret_cast<const char*>(line + 2), length - 2);
  switch (line[1]) {
    case 'g':
      sysmon_get_request(name.c_str(), kSysmonFloat, &f.w);
      break;
    case 'G':
      f.w.result.text = &f.text;
      sysmon_get_request(name.c_str(), kSysmonText, &f.w);
      break;
    case 't':
      sysmon_set_text(name.c_str(), "1", &f.w);
      break;
    default:
      sysmon_sync(&f.w, 1);
  }
}

}  // namespace

// ---- the port --------------------------------------------------------------------------------
int32_t sysmon_port_write(const char*, uint32_t) { return 0; }

int32_t sysmon_port_read_line(char* buf, uint32_t capacity, int32_t*) {
  for (;;) {
    if (input_left == 0) return 0;
    const uint8_t* end = static_cast<const uint8_t*>(memchr(input, '\n', input_left));
    size_t whole = end ? size_t(end - input) + 1 : input_left;
    if (input[0] == 0x01) {
      const uint8_t* line = input;
      input += whole;
      input_left -= whole;
      make_request(line, end ? whole - 1 : whole);
      continue;
    }
    // As a stream reads: at most capacity - 1 characters, the rest on the next read.
    size_t n = whole < capacity - 1 ? whole : capacity - 1;
    memcpy(buf, input, n);
    buf[n] = 0;
    input += n;
    input_left -= n;
    return int32_t(n);
  }
}

int32_t sysmon_port_sem_create(void** sem) {
  *sem = calloc(1, sizeof(counting_sem));
  return *sem ? 0 : 1;
}
void sysmon_port_sem_destroy(void* sem) { free(sem); }
void sysmon_port_sem_clear(void* sem) { static_cast<counting_sem*>(sem)->count = 0; }
// Only waiters have semaphores, and every request clears its waiter's before it goes out.
void sysmon_port_sem_release(void* sem) {
  counting_sem* s = static_cast<counting_sem*>(sem);
  check(s->count == 0, "a waiter was completed twice for one request");
  s->count++;
}
// One task runs everything here: a wait ends at once, with the completion if it came.
int32_t sysmon_port_sem_wait(void* sem) {
  counting_sem* s = static_cast<counting_sem*>(sem);
  if (s->count == 0) return 209;
  s->count--;
  return 0;
}
int32_t sysmon_port_sem_wait_ms(void* sem, uint32_t) { return sysmon_port_sem_wait(sem); }
void sysmon_port_lock(void) {}
void sysmon_port_unlock(void) {}

int32_t sysmon_port_queue_send(const sysmon_request* request) {
  if (queue.size() >= 16) return 1;
  queue.push_back(*request);
  return 0;
}
int32_t sysmon_port_queue_receive(sysmon_request* request, bool) {
  if (queue.empty()) return 1;
  *request = queue.front();
  queue.pop_front();
  return 0;
}

void sysmon_port_sleep_ms(uint32_t) {}
void sysmon_port_print(const char*) {}
const char* sysmon_port_error_name(int32_t) { return nullptr; }
bool sysmon_port_option(const char* name) { return strcmp(name, "sysmon.voltage_check") == 0; }
int32_t sysmon_port_fan_mode(void) { return 0; }
const char* sysmon_port_board_revision(void) { return "k7Q"; }
bool sysmon_port_has_pod_identity(void) { return false; }
int32_t sysmon_port_tmp421_setup(void) { return 1; }
int32_t sysmon_port_tmp421_read(float*, float*) { return 1; }
bool sysmon_port_has_event_connection(void) { return true; }
void sysmon_port_button_event(uint32_t) {}
void sysmon_port_overheat_event(void) {}
void sysmon_port_dtrap(const char*, const char*) {}
int32_t sysmon_port_travik(uint32_t) { return 1; }
int32_t sysmon_port_update(const char*, char*, uint32_t) { return 1; }

// ---- the target ------------------------------------------------------------------------------
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool first = true;
  if (first) {
    memcpy(pristine, sysmon_entities, sizeof pristine);
    first = false;
  }
  memcpy(sysmon_entities, pristine, sizeof pristine);
  queue.clear();
  sysmon_engine_init();
  for (fuzz_waiter& f : waiters) {
    memset(f.text_chars, 0, sizeof f.text_chars);
    memset(f.error_chars, 0, sizeof f.error_chars);
    f.text_chars[kTextRoom] = f.error_chars[kErrorRoom] = 0x5A;
    f.text = {kTextRoom, f.text_chars};
    f.error = {kErrorRoom, f.error_chars};
    check(sysmon_waiter_init(&f.w, &f.error) == 0, "a waiter could not be made");
  }
  next_waiter = 0;
  input = data;
  input_left = size;
  // The reader starts once a sync request is queued, as the poll task's first one is.
  sysmon_sync(&waiters[next_waiter++].w, 1);
  sysmon_reader_run();
  check_buffers();
  for (uint32_t i = 0; i < kSysmonEntityCount; i++)
    check(sysmon_entities[i].type == pristine[i].type && sysmon_entities[i].name == pristine[i].name,
          "an entity's name or type changed");
  for (fuzz_waiter& f : waiters) sysmon_waiter_destroy(&f.w);
  return 0;
}
