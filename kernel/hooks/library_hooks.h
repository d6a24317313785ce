// The OS and C library as the kernel core and the kernel services see them: present in every
// image that links the library, absent in the core's own scenario images, which then fall back
// on the board console.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"

#define LIBRARY_HOOK __attribute__((weak))

// The library's check with the kernel's own text: the text goes out with the report.
void CheckSuccess(Error error, const char* text) LIBRARY_HOOK;
// The kernel's C library (descriptors and streams), started by the task "Initial".
extern "C" int32_t InitializeCLibrary() LIBRARY_HOOK;
