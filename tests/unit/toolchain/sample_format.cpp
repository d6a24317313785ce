/*
 * Wraps snprintf and strtol so callers share one formatter and parser.
 */
#include "tests/unit/toolchain/sample_format.h"

#include <stdio.h>
#include <stdlib.h>

// A result of size or more means the text was cut short.
int sample_format(char* out, size_t size, const char* name, long value) {
  return snprintf(out, size, "%s=%ld", name, value);
}

long sample_parse(const char* text) { return strtol(text, nullptr, 0); }
