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
