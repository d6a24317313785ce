#pragma once
// The serial lines as file descriptors.  The code lives with the serial files themselves; the
// supervisor binds it weakly.
#include <stdint.h>

// A descriptor of the named serial IODevice, or -1 with errno (23 no descriptor free, 2 no such
// name, 12 no memory, 5 any other failure).
int32_t serial_open(const char* name) __attribute__((weak));
