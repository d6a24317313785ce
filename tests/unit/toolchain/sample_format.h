#pragma once
#include <stddef.h>
// Formats "name=value" into a buffer with musl's snprintf (in images) or the host's (in tests).
int sample_format(char* out, size_t size, const char* name, long value);
long sample_parse(const char* text);
