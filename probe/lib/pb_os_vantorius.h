#pragma once
// The probe OS layer: what probe code takes from the OS library (the calling task's error
// stack, time, standard output) and the dtrap reporter.
#include <stdarg.h>
#include <stdint.h>

#include "probe/lib/pb_error.h"

// The calling task's err_stack through the task key `errstack_key`, created on first use.
err_code get_err_stack(err_stack** out);
extern uint32_t errstack_key;

// Time from the high-resolution clock: microseconds (76 when the clock cannot be read) and
// milliseconds (0 then).
err_code pb_time_us(uint64_t* out);
uint32_t pb_time_ms(void);

// Formatted printing on the AddressSpace's standard output.
void pb_printf(const char* format, ...) __attribute__((format(__printf__, 1, 2)));
void pb_vprintf(const char* format, va_list args);

// Dtraps: failure reports of probe code.  Each is sent to the health server's dtrap log and
// printed as "<client>:Task<n> <file>#<line> <message>"; the task goes on unless
// `dtrap_halt_flag` is set.  In kernel space `dtrap` is the kernel's stop routine.
void dtrap(const err_location* location);
void dtrap_printf(const char* file, int line, const char* format, ...)
    __attribute__((format(__printf__, 3, 4)));
void dtrap_report(const char* file, int line, const char* message);
extern uint32_t dtrap_halt_flag;

// The one path by which a dtrap reaches the health server, and the client name it is logged
// under ("??" until the health client is connected).  Until the health client exists the send
// does nothing and succeeds.
int32_t pb_dtrap_send(const char* client, const char* file, int line, const char* message,
                      uint32_t task);
const char* pb_dtrap_client_name(void);
