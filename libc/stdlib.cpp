// The rest of the C library that owns process state: the heap's growth through sbrk, time,
// the environment, assert and exit.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "libc/c_library.h"
#include "oslib/calls/library_calls.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/startup/exit_handlers.h"
#include "oslib/posix/heap_break.h"
#include "oslib/tasks/tasks.h"

extern "C" {

char** environ;

// The heap asks for more memory when no free block fits: whole 64 KB steps from sbrk, which
// may come from anywhere (the AddressSpace's heap moves to new pages on each growth).
void* HeapGrowthArea(size_t need, size_t* got) {
  constexpr size_t kStep = 64 * 1024;
  if (need > (size_t(1) << 30)) return nullptr;
  size_t size = (need + kStep - 1) & ~(kStep - 1);
  void* more = sbrk(int32_t(size));
  if (more == reinterpret_cast<void*>(-1)) return nullptr;
  *got = size;
  return more;
}

time_t time(time_t* out) {
  Time now = {0, 0};
  time_t seconds = GetClockTime(LibraryClock, &now) == Success ? time_t(now.Seconds) : time_t(-1);
  if (out) *out = seconds;
  return seconds;
}

char* getenv(const char* name) {
  if (!name || !environ) return nullptr;
  size_t length = strlen(name);
  for (char** e = environ; *e; e++)
    if (strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
  return nullptr;
}

#if FIRMWARE_USER
[[noreturn]] void exit(int status) {
  FlushAllStreams();
  ExitWithHandlers(status);
}

[[noreturn]] void abort() {
  FlushAllStreams();
  ExitAbnormally();
}
#endif

// A failed assertion is the abnormal end of the program (of the task, in the kernel).
[[noreturn]] void __assert_fail(const char* expression, const char* file, int line,
                                const char* function) {
  fprintf(stderr, "Assertion failed: %s (%s: %s: %d)\n", expression, file, function, line);
  FlushAllStreams();
#if FIRMWARE_USER
  ExitAbnormally();
#else
  ExitCurrentTask(1);
#endif
}

}  // extern "C"
