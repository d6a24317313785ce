// The image's heap: malloc, calloc, realloc and free over one address range, under the
// standard-library lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Gives the heap its range (once, before the first allocation; the AddressSpace start-up
// passes its record's heap start and end).  The kernel's heap is its own 4 MB section.
void SetHeapRange(uintptr_t start, uintptr_t end);

extern "C" {
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* memory, size_t size);
void free(void* memory);
}
