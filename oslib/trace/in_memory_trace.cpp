#include "oslib/trace/in_memory_trace.h"

#if FIRMWARE_USER
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/memory_pool.h"

// The Resource Manager client, when the image links it; without it the Resource Manager counts
// as not available.
Error ProcureResource(Object* object, const char* name, const char* password)
    __attribute__((weak));

namespace {

const char kBufferName[] = "inmemcv";
const char kDeviceName[] = "InMemCVIODevice";

void Say(const char* text) { WriteConsoleString(text); }
// The error's name, or null when the table has none for it.
const char* NameOf(Error e) {
  const char* name = LookupEnumName(&ErrorNameTable, e);
  if (!name || !*name || !strcmp(name, "bad enum value")) return nullptr;
  return name;
}
void SayName(Error e) {
  if (const char* name = NameOf(e)) Say(name);
}

Error Procure(Object* object, const char* name) {
  *object = 0;
  if (!ProcureResource) return ResourceManagerNotAvailable;
  // The kernel publishes both; an AddressSpace that the image's access table lists procures them
  // without a password (the kernel's own password stays the board's secret).
  return ProcureResource(object, name, nullptr);
}

// The buffer: the image's own section, else the published region mapped from the pool.
bool FindBuffer(const InMemoryTraceLibrary& library, uint32_t* start, uint32_t* end) {
  if (library.SectionStart && library.SectionEnd > library.SectionStart) {
    *start = library.SectionStart;
    *end = library.SectionEnd;
    return true;
  }
  Object region = 0;
  Error e = Procure(&region, kBufferName);
  if (e == ResourceManagerNotAvailable) {
    Say("In-Memory Chronovault Error: Resource Manager is not Available\n"
        "  and no .inmemcv section was provided\n");
    return false;
  }
  if (e == ResourceNotAvailable) {
    Say("In-Memory Chronovault Error: Could not access \"inmemcv\" MemoryRegion\n"
        "  in the Resource Manager and no .inmemcv section was provided\n");
    return false;
  }
  if (e != Success) {
    Say("In-Memory Chronovault Error: Resource Manager Error: ");
    SayName(e);
    Say("\n");
    return false;
  }
  Object mapped = 0;
  uint32_t address = 0, length = 0;
  e = MapMemory(LibraryMemoryPool, region, &mapped, &address, &length);
  if (e != Success) {
    if (const char* name = NameOf(e)) {
      Say("In-Memory Chronovault Error: Unable to MapMemory() with Error ");
      Say(name);
      Say("\n");
    }
    return false;
  }
  *start = address;
  *end = address + length;
  return true;
}

}  // namespace

void StartInMemoryTrace() {
  if (!&InMemoryTraceLibraryRecord) return;
  const InMemoryTraceLibrary& library = InMemoryTraceLibraryRecord;
  uint32_t start = 0, end = 0;
  if (!FindBuffer(library, &start, &end)) return;

  Object device = 0;
  Error e = Procure(&device, kDeviceName);
  if (e != Success && library.DeviceIndex) device = library.DeviceIndex;
  if (!device) {
    if (e == ResourceManagerNotAvailable) {
      Say("In-Memory Chronovault Warning: Resource Manager is not Available.\n");
    } else if (e == ResourceNotAvailable) {
      Say("In-Memory Chronovault Warning: Could not access IODevice.\n"
          "  Has libinmemcv.a been linked into the kernel?\n");
    } else {
      Say("In-Memory Chronovault Warning: Resource Manager Error: ");
      SayName(e);
      Say("\n");
    }
    Say("  Unable to register critical section with the kernel.\n"
        "  The trace of a system with several threads may be affected.\n");
  } else {
    e = WriteIODeviceRegister(device, 0, library.Register0);
    if (e == Success) e = WriteIODeviceRegister(device, 1, library.Register1);
    if (e != Success) {
      Say("In-Memory Chronovault Warning: WriteIODeviceRegister() Error:\n");
      SayName(e);
      Say("\n");
      return;
    }
  }
  if (library.Start) library.Start(start, end);
}
#endif
