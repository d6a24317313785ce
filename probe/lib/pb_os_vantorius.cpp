#include "probe/lib/pb_os_vantorius.h"

#include <stdio.h>
#include <string.h>

#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_port.h"

uint32_t errstack_key;
uint32_t dtrap_halt_flag;

namespace {

[[maybe_unused]] void destroy_err_stack(void* value) { err_stack_destructor(static_cast<err_stack*>(value)); }

// Text of a %s argument that may be null, printed the same by every C library.
[[maybe_unused]] const char* shown(const char* text) { return text ? text : "(null)"; }

}  // namespace

#if !defined(FIRMWARE_KERNEL)
err_code get_err_stack(err_stack** out) {
  static const err_location no_out = {"pb_os_vantorius.c", __LINE__,
                                      "Assertion failed: stack != NULL"};
  static const err_location no_key = {
      "pb_os_vantorius.c", __LINE__,
      "Assertion failed: key = get_task_key(&errstack_key, err_stack_destructor)"};
  if (!out) {
    dtrap(&no_out);
    return ERR_INVALID_PARAMETER;
  }
  if (errstack_key == 0) {
    // A task racing for the first stack may have allocated the key meanwhile.
    int32_t r = pb_port_allocate_task_key(&errstack_key, destroy_err_stack);
    if ((r != PB_OS_SUCCESS && r != PB_OS_OPERATION_ALREADY_PERFORMED) || errstack_key == 0) {
      dtrap(&no_key);
      return ERR_GENERAL;
    }
  }
  // Failures here are converted, never recorded: the stack to record them on is what failed.
  void* value = nullptr;
  int32_t r = pb_port_get_task_key(errstack_key, &value);
  if (r != PB_OS_SUCCESS)
    return err_code_for_error(r);
  if (value) {
    *out = static_cast<err_stack*>(value);
    return ERR_NONE;
  }
  err_stack* stack = static_cast<err_stack*>(global_alloc(sizeof(err_stack)));
  if (!stack)
    return ERR_NO_MEMORY;
  err_stack_init(stack);
  r = pb_port_set_task_key(errstack_key, stack);
  if (r != PB_OS_SUCCESS) {
    global_free(stack);
    return err_code_for_error(r);
  }
  *out = stack;
  return ERR_NONE;
}
#endif

err_code pb_time_us(uint64_t* out) {
  int32_t seconds = 0;
  uint32_t fraction = 0;
  if (!out || pb_port_clock_time(&seconds, &fraction) != PB_OS_SUCCESS)
    return ERR_OS;
  // The fraction in microseconds, exactly: below 10^6 for every fraction, so the time never
  // runs backwards across a second.
  uint64_t us = (static_cast<uint64_t>(fraction) * 1000000u) >> 32;
  *out = static_cast<uint64_t>(static_cast<int64_t>(seconds) * 1000000) + us;
  return ERR_NONE;
}

uint32_t pb_time_ms(void) {
  uint64_t us = 0;
  if (pb_time_us(&us) != ERR_NONE)
    return 0;
  return static_cast<uint32_t>(us / 1000);
}

void pb_vprintf(const char* format, va_list args) {
  char small[256];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0)
    return;
  if (static_cast<size_t>(n) < sizeof small) {
    pb_port_stdout_write(small, static_cast<size_t>(n));
    return;
  }
  // Long lines (a parser message quoting a whole input line) are formatted on the heap; without
  // memory the line is printed cut.
  char* big = static_cast<char*>(pb_port_malloc(static_cast<size_t>(n) + 1));
  if (!big) {
    pb_port_stdout_write(small, sizeof small - 1);
    return;
  }
  vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
  pb_port_stdout_write(big, static_cast<size_t>(n));
  pb_port_free(big);
}

void pb_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  pb_vprintf(format, args);
  va_end(args);
}

#if defined(FIRMWARE_KERNEL)
// Kernel-space probe code stops in the kernel's own dtrap routine; the formatted forms hand it a
// location built for the occasion.
void dtrap_report(const char* file, int line, const char* message) {
  err_location here = {file, line, message};
  dtrap(&here);
}
#else
void dtrap_report(const char* file, int line, const char* message) {
  const char* client = pb_dtrap_client_name();
  uint32_t task = pb_port_current_task();
  if (pb_dtrap_send(client, file, line, message, task) != 0)
    pb_printf("Failed to log dtrap!\n");
  pb_printf("%s:Task%d %s#%d %s\n", shown(client), static_cast<int>(task), shown(file), line,
            shown(message));
  if (dtrap_halt_flag)
    pb_port_halt_current_task();
}

void dtrap(const err_location* location) {
  if (!location) {
    dtrap_report(nullptr, 0, nullptr);
    return;
  }
  dtrap_report(location->file, location->line, location->expression);
}
#endif

void dtrap_printf(const char* file, int line, const char* format, ...) {
  char message[128] = "";
  if (format) {
    va_list args;
    va_start(args, format);
    if (vsnprintf(message, sizeof message, format, args) < 0)
      message[0] = '\0';
    va_end(args);
  }
  dtrap_report(file, line, message);
}
