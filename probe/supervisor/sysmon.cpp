// The system monitor: requests to the monitor controller over its serial line, replies matched
// to them in order through the pending-request queue, the entity table the poll task keeps fresh,
// the fan mode, booted state and pod temperatures pushed to the controller, the supply check,
// and the command language the supervisor server offers its clients.
#include "probe/supervisor/sysmon.h"
#include "probe/supervisor/install_intent.h"
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "probe/supervisor/sysmon_port.h"

namespace {

constexpr int32_t kStatusError = 1;
constexpr int32_t kStatusInvalid = 133;
constexpr int32_t kStatusTimedOut = 209;
constexpr uint32_t kLineRoom = 256;   // 254 characters, the newline and the NUL
// Longest request text with its NUL; send adds 16 bytes for the operation character and the
// newline.
constexpr uint32_t kRequestRoom = 300;
constexpr int kMaxEchoSkips = 11;

void supply_check(sysmon_entity* entity);

}  // namespace

// Both macros start the value at zero. ADC fixes the type to float and takes a change routine,
// which complete_get calls after each stored reply; ENT entities have none.
#define ADC(n, p, c) {n, kSysmonFloat, p, kSysmonAdc, {0}, c}
#define ENT(n, t, p, k) {n, t, p, k, {0}, nullptr}
sysmon_entity sysmon_entities[kSysmonEntityCount] = {
    ADC("VUR", kSysmonPolled, supply_check),
    ADC("IUR", kSysmonPolled, nullptr),
    ADC("VUD", kSysmonPolled, nullptr),
    ADC("VTIO", kSysmonPolled, nullptr),
    ADC("ITIO", kSysmonPolled, nullptr),
    ADC("VTIOA", kSysmonPolled, nullptr),
    ADC("ITIOA", kSysmonPolled, nullptr),
    ADC("V5.0", kSysmonPolled, nullptr),
    ADC("V3.3", kSysmonPolled, nullptr),
    ADC("V2.5", kSysmonPolled, nullptr),
    ADC("V1.8", kSysmonPolled, nullptr),
    ADC("V1.5", kSysmonPolled, nullptr),
    ADC("V1.2", kSysmonPolled, nullptr),
    ADC("CPUID", 0, nullptr),
    ADC("VTg1", kSysmonPolled, nullptr),
    ADC("VTg2", kSysmonPolled, nullptr),
    ADC("VSA", kSysmonPolled, nullptr),
    ADC("LCA", kSysmonPolled, nullptr),
    ADC("PTOT", kSysmonPolled, nullptr),
    ADC("PTIO", kSysmonPolled, nullptr),
    ADC("PTIOA", kSysmonPolled, nullptr),
    ENT("RLED", kSysmonInt, 0, kSysmonLed),
    ENT("GLED", kSysmonInt, 0, kSysmonLed),
    ENT("SS", kSysmonInt, 0, kSysmonOther),
    ENT("CNTLOV", kSysmonInt, kSysmonPolled, kSysmonOther),
    ENT("CNTLUV", kSysmonInt, kSysmonPolled, kSysmonOther),
    ENT("HSSTOV", kSysmonInt, kSysmonPolled, kSysmonOther),
    ENT("HSSTUV", kSysmonInt, kSysmonPolled, kSysmonOther),
    ENT("LOCATE", kSysmonInt, 0, kSysmonOther),
    ENT("SCH_TEMP", kSysmonFloat, kSysmonPolled, kSysmonFan),
    ENT("FAN_SPEED", kSysmonInt, kSysmonPolled, kSysmonFan),
    ENT("SET_TEMP", kSysmonFloat, kSysmonPolled, kSysmonFan),
    ENT("FAN_CONTROL_MODE", kSysmonInt, 0, kSysmonFan),
    ENT("TEMP0", kSysmonFloat, kSysmonPolled, kSysmonFan),
    ENT("TEMP1", kSysmonFloat, kSysmonPolled, kSysmonFan),
    ENT("TEMP2", kSysmonFloat, kSysmonPolled, kSysmonFan),
};
#undef ADC
#undef ENT

namespace {

// The polled flags as the table starts them, so that a reset brings back dropped entities.
uint8_t initial_flags[kSysmonEntityCount];
bool initial_flags_saved;

// Shared by the reader task, the poll task and the callers of the commands. sysmon_engine_init
// sets it as a whole, so it has to run before any of them.
struct monitor_state {
  uint32_t counter;
  volatile bool synchronised;
  int32_t fan_mode_sent;  // -1: none
  volatile bool booted_sent;
  float hsst_fpga;
  float hsst_u118;
  bool tmp421_needs_setup;
  bool hsst_push_error;
  bool resync_after_timeout;
  int32_t sync_attempts;
  volatile bool stop;
  bool command_waiter_ready;
  sysmon_waiter command_waiter;
};
monitor_state state;

void printf_line(const char* format, ...) __attribute__((format(__printf__, 1, 2)));
// Text beyond 383 characters is cut.
void printf_line(const char* format, ...) {
  char text[kLineRoom + 128];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sysmon_port_print(text);
}

const char* error_name(int32_t status) {
  const char* name = sysmon_port_error_name(status);
  return name ? name : "unknown";
}

// Copies text into a buffer, cut so that its NUL fits, the rest zero-filled.
void copy_text(sysmon_text* to, const char* text) {
  if (!to || !to->chars || to->capacity == 0) return;
  uint32_t n = uint32_t(strlen(text));
  if (n > to->capacity - 1) n = to->capacity - 1;
  memcpy(to->chars, text, n);
  memset(to->chars + n, 0, to->capacity - n);
}

bool has_control(const char* text) {
  // The bytes are compared unsigned, so those from 0x80 up pass instead of counting as negative.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7f) return true;
  return false;
}

// A name that cannot add a line or split the "name=value" of a reply.
bool name_is_safe(const char* name) {
  return name && *name && !has_control(name) && !strchr(name, '=');
}

// Null only means that the table has no such name; a request for it can still be sent to the
// controller.
sysmon_entity* find_entity(const char* name) {
  for (auto& e : sysmon_entities)
    if (strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

// Forgetting the fan mode and the booted state makes the poll task push both again after the next
// synchronisation.
void drop_synchronisation() {
  state.synchronised = false;
  state.fan_mode_sent = -1;
  state.booted_sent = false;
}

// Sequence number, queue and line as one step under the send lock, so that the queue's order is
// the line's order.
int32_t send(char op, uint8_t type, const char* text, sysmon_waiter* waiter) {
  char line[kRequestRoom + 16];
  sysmon_port_lock();
  // The counter starts at 0, so the first request gets number 1, and 0 stays free for a waiter
  // that waits for nothing.
  uint32_t seq = state.counter + 1;
  state.counter = seq;
  sysmon_request record = {op, type, 0, seq, waiter};
  // The number is set and the semaphore cleared before the request can be answered. A release left
  // over from an earlier reply would otherwise end the next wait at once.
  if (waiter) {
    waiter->seq = seq;
    sysmon_port_sem_clear(waiter->sem);
  }
  int32_t queued = sysmon_port_queue_send(&record);
  // An ordinary request that could not be queued must not reach the line: its reply would be
  // matched to some other request.
  if (queued != 0 && op != '$') {
    sysmon_port_unlock();
    return queued;
  }
  // The line is the operation character and the text, such as "<VUR" or ">RLED=1"; a sync request
  // has no text and carries its number, such as "$7".
  int n = text ? snprintf(line, sizeof line, "%c%s\n", op, text)
               : snprintf(line, sizeof line, "%c%u\n", op, unsigned(seq));
  int32_t written = sysmon_port_write(line, uint32_t(n));
  sysmon_port_unlock();
  // The record stays queued although its line may not have gone out. With synchronisation dropped,
  // the next sync makes take_sync fail the leftover instead of giving it another request's reply.
  if (written != 0) {
    drop_synchronisation();
    return kStatusError;
  }
  return 0;
}

// A wait of at most 1 s: a controller that stays silent costs its caller a second, and the next
// request starts by synchronising again.
int32_t wait_bounded(sysmon_waiter* waiter) {
  int32_t status = sysmon_wait_1s(waiter);
  if (status == kStatusTimedOut && state.resync_after_timeout) drop_synchronisation();
  return status;
}

// The caller's own waiter serves the sync: a waiter of our own would be gone while its request
// still stands in the queue.
int32_t ensure_synchronised(sysmon_waiter* waiter) {
  // The waiter is used twice when a sync is needed: first for the sync, then for the request,
  // which gives it a new number.
  if (state.synchronised) return 0;
  return sysmon_sync(waiter, state.sync_attempts);
}

// The type tells which of i, f and text holds the value; has_value false leaves the waiter's
// result untouched.
struct completion {
  int32_t status;
  bool has_value;
  uint8_t type;
  int32_t i;
  float f;
  const char* text;
  const char* error;
};

// Only a waiter still waiting for this very request hears of it: a late or stale reply never
// wakes a caller that has moved on.
void complete(const sysmon_request& request, const completion& c) {
  sysmon_waiter* w = request.waiter;
  // A request sent without a waiter, as push_booted does, still takes its reply from the queue,
  // but nobody is told.
  if (!w) return;
  sysmon_port_lock();
  // Under the lock, sysmon_waiter_destroy cannot take the semaphore away between this test and the
  // release. A null semaphore marks a destroyed waiter.
  if (w->sem && w->seq == request.seq) {
    w->status = c.status;
    // Status, value and error text are all in place before the release, because the woken caller
    // reads them without the lock.
    if (c.has_value) {
      if (c.type == kSysmonInt) w->result.i = c.i;
      else if (c.type == kSysmonFloat) w->result.f = c.f;
      else if (c.type == kSysmonText) copy_text(w->result.text, c.text);
    }
    if (c.error) copy_text(w->error, c.error);
    sysmon_port_sem_release(w->sem);
  }
  sysmon_port_unlock();
}

// It also reports a success that brings no value, with status 0 and a null error: a matched sync
// or a set answered with OK.
void fail(const sysmon_request& request, int32_t status, const char* error) {
  completion c = {status, false, 0, 0, 0, nullptr, error};
  complete(request, c);
}

// Takes queued requests until the first sync request; those before it were lost.
bool take_sync(sysmon_request* sync, bool wait) {
  sysmon_request r;
  // With wait set the receive blocks for the next request, so false then means that the receive
  // itself failed; without it, false also means that no sync request is queued at present.
  while (sysmon_port_queue_receive(&r, wait) == 0) {
    if (r.op == '$') {
      *sync = r;
      return true;
    }
    fail(r, kStatusError, "Synchronization Lost");
  }
  return false;
}

// A leading number is enough: "42 rpm" gives 42. Text without digits at the start fails and leaves
// the value alone.
bool parse_int(const char* text, int32_t* value) {
  char* end;
  long v = strtol(text, &end, 10);
  if (end == text) return false;
  *value = int32_t(v);
  return true;
}

bool parse_float(const char* text, float* value) {
  char* end;
  double v = strtod(text, &end);
  if (end == text) return false;
  *value = float(v);
  return true;
}

// A payload "VUR=11.95" for a float request stores 11.95 in the VUR entity, runs supply_check on
// it and then wakes the waiter with the same value.
void complete_get(const sysmon_request& request, const char* payload) {
  const char* eq = strchr(payload, '=');
  if (!eq) return fail(request, kStatusError, "Error parsing Sysmon output");
  char name[256];
  size_t n = size_t(eq - payload);
  if (n > sizeof name - 1) n = sizeof name - 1;
  memcpy(name, payload, n);
  name[n] = 0;
  const char* value = eq + 1;
  sysmon_entity* entity = find_entity(name);
  // On a type mismatch the caller still gets its value, parsed as the type it asked for, but the
  // table is left alone. A text read of VUR is such a case.
  if (entity && entity->type != request.type) {
    printf_line("Sysmon WARNING: Requested type %d does not match defined type %d for entity %s.\n",
                request.type, entity->type, name);
    entity = nullptr;
  }
  completion c = {0, true, request.type, 0, 0, value, nullptr};
  switch (request.type) {
    case kSysmonInt:
      if (!parse_int(value, &c.i)) return fail(request, kStatusError, "Error parsing Sysmon output");
      if (entity) entity->value.i = c.i;
      break;
    case kSysmonFloat:
      if (!parse_float(value, &c.f))
        return fail(request, kStatusError, "Error parsing Sysmon output");
      if (entity) entity->value.f = c.f;
      break;
    case kSysmonText:
      break;
    default:
      return fail(request, kStatusInvalid, "Invalid request data type");
  }
  // The table is updated before the waiter is woken, so a caller that goes on to look there finds
  // the new value. The change routine runs on the reader's task.
  if (entity) {
    entity->flags |= kSysmonValid | kSysmonAnswered;
    if (entity->change) entity->change(entity);
  }
  complete(request, c);
}

void complete_success(const sysmon_request& request, const char* payload) {
  char text[kLineRoom + 32];
  switch (request.op) {
    case '<':
      return complete_get(request, payload);
    case '>':
      // set_line sends each '>' request with the type kSysmonNone, so another type here means that
      // the record does not belong to a set.
      if (request.type != kSysmonNone) return fail(request, kStatusInvalid, "Invalid request data type");
      if (strcmp(payload, "OK") == 0) return fail(request, 0, nullptr);
      snprintf(text, sizeof text, "Unrecognized Response: %s", payload);
      return fail(request, kStatusError, text);
    default:
      snprintf(text, sizeof text, "Unknown operation: %c", request.op);
      return fail(request, kStatusInvalid, text);
  }
}

// Notifications answer no request, so nothing is taken from the queue for them.
void notify(const char* event) {
  if (strcmp(event, "UBD") == 0) sysmon_port_button_event(1);
  else if (strcmp(event, "UBU") == 0) sysmon_port_button_event(0);
  else if (strcmp(event, "OHEAT") == 0) sysmon_port_overheat_event();
  else printf_line("Sysmon ASync Notify: %s\n", event);
}

// An echo n against the kept sync request s: a stale echo (n < s) fails s and ends; a match
// synchronises; a later echo fails s and goes on with the next sync request.
void handle_echo(const char* digits, sysmon_request* kept, bool* have_kept) {
  uint32_t n = uint32_t(strtoul(digits, nullptr, 10));
  // Example: sync 3 is kept, sync 5 is queued and echo 5 arrives. Sync 3 fails, sync 5 is taken
  // and matches. With sync 5 kept and echo 3, sync 5 fails and the search ends.
  for (int i = 0; i < kMaxEchoSkips; ++i) {
    // The take does not block, as the reader must go back to the line; ordinary requests standing
    // before the next sync are failed on the way.
    if (!*have_kept && !take_sync(kept, false)) return;
    *have_kept = false;
    if (n == kept->seq) {
      // Synchronised before the waiter hears of it: its next request must not sync again.
      state.synchronised = true;
      return fail(*kept, 0, nullptr);
    }
    fail(*kept, kStatusError, "Synchronization Lost");
    if (n < kept->seq) return;
  }
}

void handle_line(char* line, sysmon_request* kept, bool* have_kept) {
  if (line[0] == '$') return handle_echo(line + 1, kept, have_kept);
  // Until an echo has matched, a reply cannot be paired with a request, so the line is dropped and
  // the queue left alone.
  if (!state.synchronised) return;
  switch (line[0]) {
    case '!':
      return notify(line + 1);
    case '.':
    case '?': {
      sysmon_request oldest;
      // Replies come in the order in which send queued the requests, so the oldest record is the
      // one answered. A reply with nothing queued is ignored.
      if (sysmon_port_queue_receive(&oldest, false) != 0) return;
      if (line[0] == '.') return complete_success(oldest, line + 1);
      const char* text = line + 1;
      while (*text == ' ') ++text;
      return fail(oldest, kStatusError, text);
    }
    default:
      printf_line("WARNING: Unknown Sysmon response (ignoring): %s\n", line);
  }
}

// Failing the kept sync request at once spares its waiter the rest of its one-second wait.
void drop_in_reader(sysmon_request* kept, bool* have_kept) {
  drop_synchronisation();
  if (*have_kept) fail(*kept, kStatusError, "Synchronization Lost");
  *have_kept = false;
}

bool send_value(char* out, uint32_t size, uint8_t type, const void* value) {
  // Floats go out with three decimals, 45.12345 as "45.123"; types other than int and float are
  // refused.
  if (type == kSysmonInt) snprintf(out, size, "%d", int(*static_cast<const int32_t*>(value)));
  else if (type == kSysmonFloat) snprintf(out, size, "%.3f", double(*static_cast<const float*>(value)));
  else return false;
  return true;
}

int32_t set_line(const char* name, const char* value, sysmon_waiter* waiter) {
  // A newline in the name or value would start a second request on the line, so control characters
  // are refused in both. The value may contain '=', the name may not.
  if (!name_is_safe(name) || !value || has_control(value)) return kStatusError;
  char text[kRequestRoom];
  // snprintf returns the length the whole text needs, so a text of 300 characters or more is
  // refused rather than sent cut.
  if (size_t(snprintf(text, sizeof text, "%s=%s", name, value)) >= sizeof text) return kStatusError;
  int32_t status = ensure_synchronised(waiter);
  if (status != 0) return status;
  return send('>', kSysmonNone, text, waiter);
}

int32_t set_and_wait(const char* name, uint8_t type, const void* value, sysmon_waiter* waiter) {
  int32_t status = sysmon_set(name, type, value, waiter);
  return status != 0 ? status : wait_bounded(waiter);
}

void push_fan_mode(bool* ok, sysmon_waiter* waiter) {
  // Each turn reads the configured mode afresh and ends once it equals the mode noted as sent. If
  // the mode changes from 2 to 3 while 2 is being sent, the closing test fails and the next turn
  // sends 3.
  for (;;) {
    int32_t configured = sysmon_port_fan_mode();
    int32_t old = __atomic_load_n(&state.fan_mode_sent, __ATOMIC_SEQ_CST);
    if (configured == old) return;
    int32_t status = set_and_wait("FAN_CONTROL_MODE", kSysmonInt, &configured, waiter);
    if (status != 0) {
      // Taken as sent: it is tried again only when the configured mode changes.
      __atomic_store_n(&state.fan_mode_sent, configured, __ATOMIC_SEQ_CST);
      *ok = false;
      return;
    }
    // The exchange fails if a dropped synchronisation has set the field from another value to -1
    // meanwhile; the mode is then sent again instead of being noted as known to the controller.
    if (__atomic_compare_exchange_n(&state.fan_mode_sent, &old, configured, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
        sysmon_port_fan_mode() == configured)
      return;
  }
}

void push_booted() {
  if (state.booted_sent || !sysmon_port_has_event_connection()) return;
  // No waiter is given, so the state counts as sent once the line is written, whatever the
  // controller answers.
  if (sysmon_set_text("BOOTED", "1", nullptr) == 0) state.booted_sent = true;
}

void push_hsst(sysmon_waiter* waiter) {
  if (!sysmon_port_has_pod_identity()) return;
  // A sensor that failed its set-up is set up again next round until it works.
  if (state.tmp421_needs_setup) {
    if (sysmon_port_tmp421_setup() != 0) return;
    state.tmp421_needs_setup = false;
  }
  float local, remote;
  // A failed read pushes nothing and keeps the last temperatures, which are NaN until the first
  // good read.
  if (sysmon_port_tmp421_read(&local, &remote) != 0) return;
  state.hsst_u118 = local;
  state.hsst_fpga = remote;
  // The readings were stored before this push, so "readhsst" shows them even if the controller
  // does not take them.
  int32_t status = set_and_wait("HSST_FPGA_TEMP", kSysmonFloat, &state.hsst_fpga, waiter);
  if (status == 0) status = set_and_wait("HSST_U118_TEMP", kSysmonFloat, &state.hsst_u118, waiter);
  // A timeout is not counted as a push error. Once set, the flag stays until sysmon_engine_init
  // clears it.
  if (status != 0 && status != kStatusTimedOut) state.hsst_push_error = true;
}

void supply_check(sysmon_entity* entity) {
  if (!sysmon_port_option("sysmon.voltage_check")) return;
  float v = entity->value.f;
  // Boards whose revision starts with "k7Q" need 11 V, the others 8 V. A reading of 10.5 V trips
  // the first kind; on the others it trips only with the stricter option, which covers the span
  // between 10 and 11.3 V.
  float threshold = strncmp(sysmon_port_board_revision(), "k7Q", 3) == 0 ? 11.0f : 8.0f;
  bool low = v < threshold ||
             (sysmon_port_option("sysmon.stricter_voltage_check") && v > 10.0f && v < 11.3f);
  if (!low) return;
  char text[96];
  snprintf(text, sizeof text, "Vunreg = %f, which is too low", double(v));
  sysmon_port_dtrap("pb_sysmon", text);
}

// Created on first use and kept until the next sysmon_engine_init. sysmon_get and the commands
// share it, so only one of their requests can be awaited at a time.
sysmon_waiter* command_waiter() {
  if (!state.command_waiter_ready) {
    if (sysmon_waiter_init(&state.command_waiter, nullptr) != 0) return nullptr;
    state.command_waiter_ready = true;
  }
  return &state.command_waiter;
}

// The rest is set only on a match; it points into the caller's text and is not a copy.
bool starts(const char* text, const char* prefix, const char** rest) {
  size_t n = strlen(prefix);
  if (strncmp(text, prefix, n) != 0) return false;
  *rest = text + n;
  return true;
}

int32_t on_off(const char* word, uint32_t* value) {
  if (strcmp(word, "on") == 0) *value = 1;
  else if (strcmp(word, "off") == 0) *value = 0;
  else return kStatusError;
  return 0;
}

// The answer is compared with the entities' cls in read_class, so the order of the names must
// follow the class constants. 0 means no class, and "read" then takes the word as an entity name.
int class_of(const char* name) {
  static const char* const names[] = {"adc", "led", "fan", "other"};
  for (int i = 0; i < 4; ++i)
    if (strcmp(name, names[i]) == 0) return i + 1;
  return 0;
}

// Appends to the output; false when it does not fit.
bool append(char* out, uint32_t size, uint32_t* used, const char* text) {
  size_t n = strlen(text);
  // The NUL is counted in the test but not in used, so the next append overwrites it. With size 8
  // and used 4, "abc" needs exactly the 4 bytes left.
  if (*used + n + 1 > size) return false;
  memcpy(out + *used, text, n + 1);
  *used += uint32_t(n);
  return true;
}

// An entity that cannot be read is left out and the listing goes on; a full output ends it with an
// error, keeping the lines that fitted.
int32_t read_class(int cls, char* out, uint32_t size) {
  uint32_t used = 0;
  for (auto& e : sysmon_entities) {
    if (e.cls != cls) continue;
    char line[kLineRoom];
    if (e.type == kSysmonInt) {
      int32_t v;
      // Polled entities with a valid reading come from the table at once. The LEDs are not polled,
      // so each costs a request to the controller.
      if (sysmon_get(e.name, kSysmonInt, &v) != 0) continue;
      snprintf(line, sizeof line, "%s=%d\n", e.name, int(v));
    } else {
      float v;
      if (sysmon_get(e.name, kSysmonFloat, &v) != 0) continue;
      snprintf(line, sizeof line, "%s=%0.4f\n", e.name, double(v));
    }
    if (!append(out, size, &used, line)) return kStatusError;
  }
  return 0;
}

int32_t read_entity(const char* name, char* out, uint32_t size) {
  sysmon_waiter* w = command_waiter();
  if (!w) return kStatusError;
  char value[kLineRoom];
  sysmon_text text = {sizeof value, value};
  value[0] = 0;
  // The reader copies the reply into this buffer through the waiter, so it must be set before the
  // request is sent.
  w->result.text = &text;
  // Asking for text gives the value as the controller wrote it and works for names outside the
  // table too.
  int32_t status = sysmon_get_wait(name, kSysmonText, w);
  if (status != 0) return status;
  uint32_t used = 0;
  char line[2 * kLineRoom + 4];
  snprintf(line, sizeof line, "%s=%s\n", name, value);
  return append(out, size, &used, line) ? 0 : kStatusError;
}

// The prefixes end in a blank, which keeps "read", "read " with a name, and "readhsst" apart.
// Status 0 with an empty output is a normal result, for which sysmon_command supplies the text.
int32_t run_command(const char* command, char* out, uint32_t size) {
  const char* rest;
  uint32_t flag;
  sysmon_waiter* w = command_waiter();
  if (!w) return kStatusError;
  if (starts(command, "ssemi ", &rest)) {
    if (on_off(rest, &flag) != 0) return kStatusError;
    int32_t v = int32_t(flag);
    return set_and_wait("SS", kSysmonInt, &v, w);
  }
  if (starts(command, "fan ", &rest)) {
    int32_t v;
    char* end;
    long n = strtol(rest, &end, 10);
    // The whole rest must be a number: "fan 40x" and an empty rest are refused, while "fan -5"
    // sends 0.
    if (end == rest || *end) return kStatusError;
    v = n < 0 ? 0 : int32_t(n);
    return set_and_wait("FAN", kSysmonInt, &v, w);
  }
  if (starts(command, "travik ", &rest)) {
    if (on_off(rest, &flag) != 0) return kStatusError;
    return sysmon_port_travik(flag);
  }
  if (starts(command, "update ", &rest)) {
    // Only the update program the last install left runs: a partial, stale or stray file
    // does not (its digest is the intent's).
    if (intent_check_update_program && intent_check_update_program("//f/sys/") != 0)
      return kStatusError;
    return sysmon_port_update(rest, out, size);
  }
  if (starts(command, "write ", &rest)) {
    // The first blank ends the name, so the value may contain blanks: "write A b c" sets A to "b
    // c".
    const char* blank = strchr(rest, ' ');
    if (!blank) return kStatusError;
    char name[kLineRoom];
    size_t n = size_t(blank - rest);
    if (n >= sizeof name) return kStatusError;
    memcpy(name, rest, n);
    name[n] = 0;
    int32_t status = sysmon_set_text(name, blank + 1, w);
    return status != 0 ? status : wait_bounded(w);
  }
  if (strcmp(command, "read") == 0) {
    uint32_t used = 0;
    return append(out, size, &used, "adc\nled\nfan\nother\n") ? 0 : kStatusError;
  }
  if (starts(command, "read ", &rest)) {
    int cls = class_of(rest);
    return cls ? read_class(cls, out, size) : read_entity(rest, out, size);
  }
  if (strcmp(command, "readhsst") == 0) {
    // This answers from the last stored readings and asks the controller nothing.
    char text[160];
    snprintf(text, sizeof text, "HSST_FPGA_Temp=%f\nHSST_U118_Temp=%f\nhsst_push_error=%d\n",
             double(state.hsst_fpga), double(state.hsst_u118), state.hsst_push_error ? 1 : 0);
    uint32_t used = 0;
    return append(out, size, &used, text) ? 0 : kStatusError;
  }
  return kStatusError;
}

}  // namespace

void sysmon_engine_init(void) {
  // The flags are saved on the first call only, because later ones would save what the poll task
  // has cleared since.
  if (!initial_flags_saved) {
    for (uint32_t i = 0; i < kSysmonEntityCount; ++i) initial_flags[i] = sysmon_entities[i].flags;
    initial_flags_saved = true;
  }
  for (uint32_t i = 0; i < kSysmonEntityCount; ++i) {
    sysmon_entities[i].flags = initial_flags[i];
    sysmon_entities[i].value.i = 0;
  }
  // The semaphore has to go before the state is overwritten, or its handle would be lost.
  if (state.command_waiter_ready) sysmon_waiter_destroy(&state.command_waiter);
  state = monitor_state{};
  state.fan_mode_sent = -1;
  state.hsst_fpga = __builtin_nanf("");
  state.hsst_u118 = __builtin_nanf("");
  state.tmp421_needs_setup = true;
  state.resync_after_timeout = true;
  state.sync_attempts = 5;
}

// The poll task and sysmon_sync look at the flag between steps, so a wait already begun runs out
// first. The reader does not look at it; it ends when its line or queue reports the end.
void sysmon_engine_stop(void) { state.stop = true; }
bool sysmon_synchronised(void) { return state.synchronised; }

void sysmon_hsst(float* fpga, float* u118, bool* push_error) {
  *fpga = state.hsst_fpga;
  *u118 = state.hsst_u118;
  *push_error = state.hsst_push_error;
}

// The error buffer is optional and stays the caller's; it must outlive the waiter's use. Each
// waiter that is set up needs sysmon_waiter_destroy to give its semaphore back.
int32_t sysmon_waiter_init(sysmon_waiter* waiter, sysmon_text* error) {
  memset(waiter, 0, sizeof *waiter);
  waiter->error = error;
  return sysmon_port_sem_create(&waiter->sem);
}

void sysmon_waiter_destroy(sysmon_waiter* waiter) {
  // Clearing the semaphore under the lock means that complete either has released it already or
  // finds it null, so it can be destroyed after the unlock.
  sysmon_port_lock();
  void* sem = waiter->sem;
  waiter->sem = nullptr;
  waiter->seq = 0;  // no request has it: a late reply finds no one waiting
  sysmon_port_unlock();
  if (sem) sysmon_port_sem_destroy(sem);
}

// This wait has no time limit. A failure of the wait itself is returned in place of the status the
// reply stored.
int32_t sysmon_wait(sysmon_waiter* waiter) {
  if (!waiter->sem) return kStatusInvalid;
  int32_t e = sysmon_port_sem_wait(waiter->sem);
  return e != 0 ? e : waiter->status;
}

int32_t sysmon_wait_1s(sysmon_waiter* waiter) {
  if (!waiter->sem) return kStatusInvalid;
  int32_t e = sysmon_port_sem_wait_ms(waiter->sem, 1000);
  return e != 0 ? e : waiter->status;
}

// A negative count tries until it succeeds or the engine stops; a count of 0 sends nothing and
// returns the error. Five attempts against a silent controller take about 9 s: five waits of 1 s
// and four pauses between them.
int32_t sysmon_sync(sysmon_waiter* waiter, int32_t attempts) {
  int32_t status = kStatusError;
  while (attempts != 0 && !state.stop) {
    if (attempts > 0) --attempts;
    status = send('$', kSysmonNone, nullptr, waiter);
    // Without a waiter the sync is sent but not awaited, and 0 means only that it was written.
    if (status == 0 && waiter) status = sysmon_wait_1s(waiter);
    if (status == 0) return 0;
    if (attempts != 0) sysmon_port_sleep_ms(1000);
  }
  return status;
}

int32_t sysmon_get_request(const char* name, uint8_t type, sysmon_waiter* waiter) {
  // A rejected name costs no synchronisation, as the check comes first.
  if (!name_is_safe(name) || strlen(name) >= kRequestRoom) return kStatusError;
  int32_t status = ensure_synchronised(waiter);
  if (status != 0) return status;
  return send('<', type, name, waiter);
}

int32_t sysmon_get_wait(const char* name, uint8_t type, sysmon_waiter* waiter) {
  int32_t status = sysmon_get_request(name, type, waiter);
  return status != 0 ? status : wait_bounded(waiter);
}

int32_t sysmon_get(const char* name, uint8_t type, void* result) {
  sysmon_entity* e = find_entity(name);
  // Both flags are needed: an entity that is polled but whose last reading failed is asked for
  // directly, and so is one the poll task has dropped.
  if (e && e->type == type && (e->flags & (kSysmonPolled | kSysmonValid)) == (kSysmonPolled | kSysmonValid)) {
    // The int and the float are both 4 bytes, so the caller's result must have room for 4.
    memcpy(result, &e->value, 4);
    return 0;
  }
  sysmon_waiter* w = command_waiter();
  if (!w) return kStatusError;
  int32_t status = sysmon_get_wait(name, type, w);
  if (status == 0) memcpy(result, &w->result, 4);
  return status;
}

int32_t sysmon_set(const char* name, uint8_t type, const void* value, sysmon_waiter* waiter) {
  sysmon_entity* e = name ? find_entity(name) : nullptr;
  // A name in the table must be set with its own type; names outside it pass and are left to the
  // controller to judge.
  if (e && e->type != type) return kStatusInvalid;
  char text[64];
  if (!send_value(text, sizeof text, type, value)) return kStatusInvalid;
  return set_line(name, text, waiter);
}

int32_t sysmon_set_text(const char* name, const char* text, sysmon_waiter* waiter) {
  return set_line(name, text, waiter);
}

void sysmon_reader_run(void) {
  char line[kLineRoom];
  for (;;) {
    sysmon_request kept;
    // Nothing is read from the line until a sync request is queued. The first pass after start, a
    // read error or a broken line all come back here.
    bool have_kept = take_sync(&kept, true);
    if (!have_kept) return;  // the queue is shut down
    for (;;) {
      int32_t error = 0;
      int32_t n = sysmon_port_read_line(line, sizeof line, &error);
      if (n == 0) return;
      if (n < 0) {
        drop_in_reader(&kept, &have_kept);
        printf_line("ERROR reading from sysmon FILE*: %d\n", int(error));
        // The pause keeps a line that fails at once from turning the loop into a busy one.
        sysmon_port_sleep_ms(1000);
        break;
      }
      // A line without its newline was cut or too long. Its remainder would be read as a line of
      // its own and could pass for a reply, so synchronisation starts over.
      if (line[n - 1] != '\n') {
        drop_in_reader(&kept, &have_kept);
        printf_line("WARNING: Sysmon read didn't get newline.\n");
        break;
      }
      line[--n] = 0;
      // A carriage return before the newline goes too, so that a payload of "OK" compares equal.
      if (n > 0 && line[n - 1] == '\r') line[--n] = 0;
      handle_line(line, &kept, &have_kept);
    }
  }
}

void sysmon_poll_run(void) {
  char error_chars[256];
  sysmon_text error = {sizeof error_chars, error_chars};
  sysmon_waiter waiter;
  if (sysmon_waiter_init(&waiter, &error) != 0) return;
  while (!state.stop) {
    for (auto& e : sysmon_entities) {
      if (state.stop) break;
      // With a count of -1 the sync fails only when the engine is stopping, and the test above
      // then ends the round.
      if (!state.synchronised && sysmon_sync(&waiter, -1) != 0) continue;
      bool fan_ok = true;
      // This runs before each entity rather than once a round, so after a resynchronisation the
      // fan mode and the booted state go out before the next reading.
      push_fan_mode(&fan_ok, &waiter);
      if (fan_ok) push_booted();
      if (!(e.flags & kSysmonPolled)) continue;
      // Emptied so that a failure without a text of its own does not print the previous error.
      error_chars[0] = 0;
      int32_t status = sysmon_get_request(e.name, e.type, &waiter);
      if (status == 0) status = sysmon_wait_1s(&waiter);
      if (status == 0) continue;
      // A silent controller says nothing about this entity, so its flags stay and only the
      // synchronisation is given up.
      if (status == kStatusTimedOut && state.resync_after_timeout) {
        drop_synchronisation();
        continue;
      }
      printf_line("Sysmon: Error reading %s: %s; %s\n", e.name, error_name(status), error_chars);
      // An entity that has answered before stays polled and only loses its valid reading, so
      // sysmon_get asks directly until it recovers. One that has not answered yet is no longer
      // polled until sysmon_engine_init restores its flag.
      if (e.flags & kSysmonAnswered) e.flags &= uint8_t(~kSysmonValid);
      else e.flags &= uint8_t(~kSysmonPolled);
    }
    if (state.stop) break;
    // The pause comes on top of the time the round's requests took, so the real rate is lower than
    // 10 or 2 rounds a second.
    sysmon_port_sleep_ms(sysmon_port_option("sysmon.poll_10Hz") ? 100 : 500);
    push_hsst(&waiter);
  }
  sysmon_waiter_destroy(&waiter);
}

int32_t sysmon_command(const char* command, char* output, uint32_t size) {
  if (output && size) output[0] = 0;
  char scratch[1];
  // Without an output the command still runs, on a one-byte buffer; commands that produce text
  // then fail because nothing fits.
  if (!output || size == 0) {
    output = scratch;
    size = 1;
    scratch[0] = 0;
  }
  int32_t status = command ? run_command(command, output, size) : kStatusError;
  // A command that left no text gets its status as text, for successes and failures alike.
  if (output[0] == 0 && output != scratch)
    snprintf(output, size, "Result: %s", error_name(status));
  return status;
}

// "tpower" reads VTg1 and "tadapt" reads LCA into a buffer of at least 4 bytes; any other name is
// taken as an entity and needs a size of exactly 4. The result is the float's 4 raw bytes, not
// text.
int32_t sysmon_target_value(const char* name, char* result, uint32_t size) {
  if (!name || !result) return kStatusError;
  const char* entity = nullptr;
  if (strcmp(name, "tpower") == 0 && size >= 4) entity = "VTg1";
  else if (strcmp(name, "tadapt") == 0 && size >= 4) entity = "LCA";
  else if (strcmp(name, "tpower") != 0 && strcmp(name, "tadapt") != 0 && size == 4) entity = name;
  if (!entity) return kStatusError;
  float value;
  int32_t status = sysmon_get(entity, kSysmonFloat, &value);
  if (status == 0) memcpy(result, &value, 4);
  return status;
}
