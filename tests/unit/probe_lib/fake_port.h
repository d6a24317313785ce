#pragma once
// The OS port as host tests see it: the C library's heap (with injected failures), captured
// standard output, a settable current task with per-task keys, a settable clock, a registered
// read-only range, and records of assertion reports, dtrap sends and trace texts.
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace fake {

struct dtrap_send {
  std::string client, file, message;
  int line;
  uint32_t task;
};

struct trace_text {
  uint32_t mask, time_ms;
  std::string text;
};

struct assertion {
  std::string expression, file;
};

struct state {
  std::string out;                    // everything written to standard output
  long allocations_until_failure = -1;  // -1: never fail; 0: the next allocation fails
  uint32_t task = 7;
  int halts = 0;
  std::function<int32_t(uint32_t* key)> allocate_key_hook;  // replaces AllocateTaskKey when set
  int32_t get_key_result = 0;         // overrides GetTaskKey when not 0
  int32_t set_key_result = 0;         // overrides SetTaskKey when not 0
  int32_t clock_result = 0;
  int32_t clock_seconds = 0;
  uint32_t clock_fraction = 0;
  const void* read_only_begin = nullptr;
  const void* read_only_end = nullptr;
  std::vector<assertion> assertions;
  int32_t dtrap_send_result = 0;
  const char* client_name = "??";
  std::vector<dtrap_send> dtraps;
  std::vector<trace_text> traces;
};

extern state port;

// Restores the defaults and ends every task (running the key destructors), so each test starts
// from a clean library state.
void reset();
// Ends a task: its key values are handed to their destructors.
void end_task(uint32_t task);
// Takes what was printed so far.
std::string take_output();

}  // namespace fake
