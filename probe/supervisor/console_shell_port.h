#pragma once
// What the console shell needs around it: its standard input and output, the heap, the time,
// the host name and the kernel debug shell.  The board gives them over the serial file and the
// OS library (console_shell_firmware.cpp); host tests give their own.
#include <stddef.h>
#include <stdint.h>

// The next byte of standard input, -1 at its end, or -2 with *error on a read failure.
int32_t shell_port_read_char(int32_t* error);
void shell_port_write(const char* text, uint32_t length);
void* shell_port_alloc(size_t size);
void shell_port_free(void* memory);
// The clock the timing line measures by: 0 with the time, else a failure.
int32_t shell_port_now(int32_t* seconds, uint32_t* fraction);
// The system time in seconds since 1970 (UTC); false while it has not been set.
bool shell_port_calendar(int64_t* seconds);
// The host name, "" when it cannot be had.
void shell_port_host_name(char* name, uint32_t size);
const char* shell_port_error_name(int32_t error);
// Runs one line of the kernel debug shell: 0 with its answer (NUL-terminated, at most size
// bytes), else the failing Error; a set-up failure is reported through *setup.
int32_t shell_port_debug(const char* text, char* answer, uint32_t size, bool* setup);
