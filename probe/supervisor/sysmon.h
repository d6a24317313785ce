#pragma once
// The system monitor's operations the supervisor calls.  They live with the monitor's own code;
// the supervisor binds them weakly, so that a supervisor built without the monitor behaves as a
// board whose monitor controller never answers.
#include <stdint.h>

// Opens the monitor line and starts the monitor's reader and poll tasks: 0 or 1.
int32_t sysmon_start(void) __attribute__((weak));
// The operations behind the supervisor server's system-monitor requests.
int32_t sysmon_command(const char* command, char* output, uint32_t size) __attribute__((weak));
int32_t sysmon_target_value(const char* name, char* result, uint32_t size)
    __attribute__((weak));

// The engine behind them, over the port of sysmon_port.h.
enum : uint8_t { kSysmonNone = 0, kSysmonInt = 1, kSysmonFloat = 2, kSysmonText = 3 };
// kSysmonAnswered: a value arrived at least once since start; a failure then clears only the
// valid flag, however often it fails, and the entity stays polled.
enum : uint8_t { kSysmonPolled = 1, kSysmonValid = 2, kSysmonAnswered = 4 };
enum : uint8_t { kSysmonAdc = 1, kSysmonLed = 2, kSysmonFan = 3, kSysmonOther = 4 };

struct sysmon_entity;
typedef void (*sysmon_change_fn)(sysmon_entity* entity);
struct sysmon_entity {
  const char* name;
  uint8_t type;
  uint8_t flags;
  uint8_t cls;
  union {
    int32_t i;
    float f;
  } value;
  sysmon_change_fn change;
};
enum : uint32_t { kSysmonEntityCount = 36 };
extern sysmon_entity sysmon_entities[kSysmonEntityCount];

// A text buffer {capacity, characters}: results and error texts are cut to capacity - 1
// characters so that the NUL always fits.
struct sysmon_text {
  uint32_t capacity;
  char* chars;
};

struct sysmon_waiter {
  union {
    int32_t i;
    float f;
    sysmon_text* text;
  } result;
  uint32_t seq;
  void* sem;
  int32_t status;
  sysmon_text* error;
};

// The pending-request record the queue holds.
struct sysmon_request {
  char op;
  uint8_t type;
  uint16_t reserved;
  uint32_t seq;
  sysmon_waiter* waiter;
};

// Resets the monitor's state (sequence numbers from 1, not synchronised, nothing sent).
void sysmon_engine_init(void);
// The bodies of the reader task and the poll task.  The reader returns once the line is closed
// for good; the poll task once sysmon_engine_stop has been called.
void sysmon_reader_run(void);
void sysmon_poll_run(void);
void sysmon_engine_stop(void);
bool sysmon_synchronised(void);

int32_t sysmon_waiter_init(sysmon_waiter* waiter, sysmon_text* error);
void sysmon_waiter_destroy(sysmon_waiter* waiter);
int32_t sysmon_wait(sysmon_waiter* waiter);
int32_t sysmon_wait_1s(sysmon_waiter* waiter);
int32_t sysmon_sync(sysmon_waiter* waiter, int32_t attempts);
int32_t sysmon_get_request(const char* name, uint8_t type, sysmon_waiter* waiter);
int32_t sysmon_get_wait(const char* name, uint8_t type, sysmon_waiter* waiter);
int32_t sysmon_get(const char* name, uint8_t type, void* result);
int32_t sysmon_set(const char* name, uint8_t type, const void* value, sysmon_waiter* waiter);
int32_t sysmon_set_text(const char* name, const char* text, sysmon_waiter* waiter);
// The HSST temperatures last read (NaN until read) and the push error flag.
void sysmon_hsst(float* fpga, float* u118, bool* push_error);
