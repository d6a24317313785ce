/*
 * Implements the library's port functions over the C library and one global state, so a test
 * steers them through fields of port and reads what they recorded there. Task key values live
 * outside that state, keyed by task and then by key, and port.task picks whose values a call sees.
 * Hence reset() has to end the tasks as well as replace the state.
 */
#include "tests/unit/probe_lib/fake_port.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "probe/lib/pb_error.h"
#include "probe/lib/pb_ind_debug.h"
#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pb_os_vantorius.h"

namespace fake {

state port;

namespace {
struct key_slot {
  void (*destructor)(void*);
};
// reset() leaves this table alone, so a key handed out before it still passes the range checks
// afterwards.
std::vector<key_slot> keys(1);  // key 0 is never handed out
std::map<uint32_t, std::map<uint32_t, void*>> values;

// Counts successes down and then stays at 0: with 2, two allocations succeed and the later ones
// fail until the test changes the field.
bool allocation_allowed() {
  if (port.allocations_until_failure < 0)
    return true;
  if (port.allocations_until_failure == 0)
    return false;
  port.allocations_until_failure--;
  return true;
}
}  // namespace

void end_task(uint32_t task) {
  auto it = values.find(task);
  if (it == values.end())
    return;
  // The values are copied and the entry erased first, so a destructor may call the key functions
  // without disturbing this loop.
  auto slots = it->second;
  values.erase(it);
  for (auto& [key, value] : slots)
    if (value && keys[key].destructor)
      keys[key].destructor(value);
}

void reset() {
  // Each round looks up the first task again, because end_task() erases entries and a destructor
  // may add some. Whatever the destructors print goes into the old state and is dropped below.
  while (!values.empty())
    end_task(values.begin()->first);
  port = state{};
  dtrap_halt_flag = 0;
  pb_ind_debug_mask = nullptr;
  malloc_max_alloc_size = 0x100000;
}

std::string take_output() {
  std::string s;
  s.swap(port.out);
  return s;
}

}  // namespace fake

using fake::port;

void* pb_port_malloc(size_t size) {
  if (!fake::allocation_allowed())
    return nullptr;
  void* p = nullptr;
  // A size of 0 asks for one byte, so a null result means failure only.
  return posix_memalign(&p, PB_PORT_MALLOC_ALIGN, size ? size : 1) == 0 ? p : nullptr;
}

// Uses up one count of allocations_until_failure, through pb_port_malloc().
void* pb_port_calloc(size_t count, size_t size) {
  void* p = pb_port_malloc(count * size);
  if (p)
    memset(p, 0, count * size);
  return p;
}

void* pb_port_realloc(void* block, size_t size) {
  // A refused call leaves the old block valid and still owned by the caller.
  if (!fake::allocation_allowed())
    return nullptr;
  return realloc(block, size);
}

void pb_port_free(void* block) { free(block); }

void pb_port_stdout_write(const char* text, size_t length) { port.out.append(text, length); }

char* pb_port_fgets(char* buffer, int size, FILE* stream) { return fgets(buffer, size, stream); }

int pb_port_fwrite(const char* text, size_t length, FILE* stream) {
  return fwrite(text, 1, length, stream) == length ? 0 : -1;
}

uint32_t pb_port_current_task(void) { return port.task; }

void pb_port_halt_current_task(void) { port.halts++; }

int32_t pb_port_allocate_task_key(uint32_t* key, void (*destructor)(void*)) {
  if (port.allocate_key_hook)
    return port.allocate_key_hook(key);
  // A nonzero key counts as already allocated and is kept.
  if (*key)
    return PB_OS_OPERATION_ALREADY_PERFORMED;
  fake::keys.push_back({destructor});
  *key = static_cast<uint32_t>(fake::keys.size() - 1);
  return PB_OS_SUCCESS;
}

int32_t pb_port_get_task_key(uint32_t key, void** value) {
  if (port.get_key_result)
    return port.get_key_result;
  if (key == 0 || key >= fake::keys.size())
    return PB_OS_ARGUMENT_ERROR;
  auto& slots = fake::values[port.task];
  auto it = slots.find(key);
  *value = it == slots.end() ? nullptr : it->second;
  return PB_OS_SUCCESS;
}

int32_t pb_port_set_task_key(uint32_t key, void* value) {
  if (port.set_key_result)
    return port.set_key_result;
  if (key == 0 || key >= fake::keys.size())
    return PB_OS_ARGUMENT_ERROR;
  fake::values[port.task][key] = value;
  return PB_OS_SUCCESS;
}

int32_t pb_port_clock_time(int32_t* seconds, uint32_t* fraction) {
  if (port.clock_result)
    return port.clock_result;
  *seconds = port.clock_seconds;
  *fraction = port.clock_fraction;
  return PB_OS_SUCCESS;
}

bool pb_port_is_read_only(const void* address) {
  return port.read_only_begin && address >= port.read_only_begin && address < port.read_only_end;
}

// Returns to the caller, so the code after a failed assertion still runs in tests.
void pb_port_assert_fail(const char* expression, const char* file, int) {
  port.assertions.push_back({expression, file});
}

#if !defined(FAKE_PORT_LIBRARY_SENDS)
// The library's send paths, replaced here so that tests see what would leave the AddressSpace.
// A test binary built with FAKE_PORT_LIBRARY_SENDS links the library's own instead.
int32_t pb_dtrap_send(const char* client, const char* file, int line, const char* message,
                      uint32_t task) {
  port.dtraps.push_back({client ? client : "", file ? file : "", message ? message : "", line, task});
  return port.dtrap_send_result;
}

const char* pb_dtrap_client_name(void) { return port.client_name; }

void pb_ind_debug_send(uint32_t mask, uint32_t time_ms, const char* text) {
  port.traces.push_back({mask, time_ms, text ? text : ""});
}
#endif
