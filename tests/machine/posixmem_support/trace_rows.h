// The trace client's cases: what the fixture Resource Manager answers for the buffer and the
// device, whether the image's own section is there, and the console text each case must give.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

struct TraceRow {
  uint32_t section;        // the image's own trace section is offered
  Error buffer_answer;     // the procure of "inmemcv"
  uint32_t buffer_object;  // its object on success
  Error device_answer;     // the procure of "InMemCVIODevice"
  uint32_t device_object;
  uint32_t device_index;   // the trace library's own device object (0: none)
  uint32_t starts;         // 1 when the trace library is started
  const char* text;
};

constexpr uint32_t kTracePhysicalRegion = 12;  // a page the kernel side gives the program
constexpr uint32_t kTraceNotADevice = 4;       // an object that is no IODevice (a task)

inline constexpr TraceRow kTraceRows[] = {
    {0, ResourceManagerNotAvailable, 0, Success, 0, 0, 0,
     "In-Memory Chronovault Error: Resource Manager is not Available\n"
     "  and no .inmemcv section was provided\n"},
    {0, ResourceNotAvailable, 0, Success, 0, 0, 0,
     "In-Memory Chronovault Error: Could not access \"inmemcv\" MemoryRegion\n"
     "  in the Resource Manager and no .inmemcv section was provided\n"},
    {0, Failure, 0, Success, 0, 0, 0,
     "In-Memory Chronovault Error: Resource Manager Error: Failure\n"},
    {0, Success, kTraceNotADevice, Success, 0, 0, 0,
     "In-Memory Chronovault Error: Unable to MapMemory() with Error IncorrectObjectType\n"},
    {0, Success, kTracePhysicalRegion, ResourceNotAvailable, 0, 0, 1,
     "In-Memory Chronovault Warning: Could not access IODevice.\n"
     "  Has libinmemcv.a been linked into the kernel?\n"
     "  Unable to register critical section with the kernel.\n"
     "  The trace of a system with several threads may be affected.\n"},
    {1, ResourceManagerNotAvailable, 0, ResourceManagerNotAvailable, 0, 0, 1,
     "In-Memory Chronovault Warning: Resource Manager is not Available.\n"
     "  Unable to register critical section with the kernel.\n"
     "  The trace of a system with several threads may be affected.\n"},
    {1, Success, 0, Failure, 0, 0, 1,
     "In-Memory Chronovault Warning: Resource Manager Error: Failure\n"
     "  Unable to register critical section with the kernel.\n"
     "  The trace of a system with several threads may be affected.\n"},
    {1, Success, 0, ResourceNotAvailable, 0, kTraceNotADevice, 0,
     "In-Memory Chronovault Warning: WriteIODeviceRegister() Error:\nIncorrectObjectType\n"},
};
constexpr uint32_t kTraceRowCount = sizeof kTraceRows / sizeof kTraceRows[0];

// The program pauses before the first case and after each one, so that the kernel side can
// compare the console text of each.
constexpr uint32_t kPauseTraceBegin = 1, kPauseTraceRow = 10;
