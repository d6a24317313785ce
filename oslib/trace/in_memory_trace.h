// The AddressSpace's connection to the in-memory trace facility: a trace library linked into
// the program records into a memory buffer, and the kernel's trace IODevice lets the kernel
// take part.  Every AddressSpace carries StartInMemoryTrace; it does anything only in an image
// that links a trace library, which describes itself in the record below.
#pragma once

#include <stdint.h>

// Defined by a trace library (weak here: without one the routine returns at once).
struct InMemoryTraceLibrary {
  void (*Start)(uint32_t buffer_start, uint32_t buffer_end);
  uint32_t Register0;     // the two values that register the library's critical section
  uint32_t Register1;
  uint32_t DeviceIndex;   // an IODevice object to use when none is published; 0 for none
  uint32_t SectionStart;  // the image's own trace section, start and end; 0 when it has none
  uint32_t SectionEnd;
};
extern InMemoryTraceLibrary InMemoryTraceLibraryRecord __attribute__((weak));

// Finds the buffer and the device and starts the trace library; every outcome is reported on
// the console.
void StartInMemoryTrace();
