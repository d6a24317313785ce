// The probe library's OS port for host tools and fuzz targets: glibc's heap and stdio, one
// task, the monotonic clock.  Host tools run the library's code unchanged, so a package
// checked here is read exactly as the firmware reads it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>

#include "probe/lib/pb_os_port.h"

namespace {
std::map<uint32_t, void*> task_values;
std::map<uint32_t, void (*)(void*)> key_destructors;
uint32_t next_key = 1;
}  // namespace

void* pb_port_malloc(size_t size) {
  void* p = nullptr;
  return posix_memalign(&p, PB_PORT_MALLOC_ALIGN, size ? size : 1) == 0 ? p : nullptr;
}

void* pb_port_calloc(size_t count, size_t size) {
  if (size && count > static_cast<size_t>(-1) / size)
    return nullptr;
  void* p = pb_port_malloc(count * size);
  if (p)
    memset(p, 0, count * size);
  return p;
}

void* pb_port_realloc(void* block, size_t size) { return realloc(block, size); }
void pb_port_free(void* block) { free(block); }

// Fuzz targets run the same port with the library's reports on standard output silenced.
bool pb_host_port_quiet = false;

void pb_port_stdout_write(const char* text, size_t length) {
  if (!pb_host_port_quiet) fwrite(text, 1, length, stdout);
}

char* pb_port_fgets(char* buffer, int size, FILE* stream) { return fgets(buffer, size, stream); }

int pb_port_fwrite(const char* text, size_t length, FILE* stream) {
  return fwrite(text, 1, length, stream) == length ? 0 : -1;
}

uint32_t pb_port_current_task(void) { return 1; }

void pb_port_halt_current_task(void) {
  fflush(stdout);
  abort();
}

int32_t pb_port_allocate_task_key(uint32_t* key, void (*destructor)(void*)) {
  if (*key)
    return PB_OS_OPERATION_ALREADY_PERFORMED;
  *key = next_key++;
  key_destructors[*key] = destructor;
  return PB_OS_SUCCESS;
}

int32_t pb_port_get_task_key(uint32_t key, void** value) {
  auto it = task_values.find(key);
  *value = it == task_values.end() ? nullptr : it->second;
  return PB_OS_SUCCESS;
}

int32_t pb_port_set_task_key(uint32_t key, void* value) {
  task_values[key] = value;
  return PB_OS_SUCCESS;
}

int32_t pb_port_clock_time(int32_t* seconds, uint32_t* fraction) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *seconds = static_cast<int32_t>(ts.tv_sec);
  *fraction = static_cast<uint32_t>((static_cast<uint64_t>(ts.tv_nsec) << 32) / 1000000000u);
  return PB_OS_SUCCESS;
}

bool pb_port_is_read_only(const void*) { return false; }

void pb_port_assert_fail(const char* expression, const char* file, int line) {
  fflush(stdout);
  fprintf(stderr, "%s:%d: %s\n", file, line, expression);
  abort();
}
