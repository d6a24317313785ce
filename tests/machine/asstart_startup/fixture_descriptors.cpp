// The fixture descriptor layer of the start-up scenario's program built without the POSIX
// layer: it records what the start-up installs, and its console and host kinds write to the
// kernel console under their own mark.
#include <string.h>

#include "oslib/diagnostics/number_format.h"
#include "oslib/startup/arguments.h"
#include "tests/machine/asstart_startup/fixture_files.h"
#include "tests/machine/asstart_startup/startup_layout.h"

// Keeps a table of up to eight descriptors, one entry per number, which SetDescriptorHandle and
// SetDescriptorFile fill in either order. InstalledDescriptors turns the table into text, and
// WriteThroughDescriptors calls the write routine of each entry's kind. A kind is 32 words, with
// the write routine's address in word 2.
struct FileOps {
  uintptr_t Word[32];
};

namespace {

struct Installed {
  int32_t Descriptor;
  uint32_t Handle;
  FileOps* Ops;
};
Installed Table[8];
uint32_t TableCount;
char Log[kTextBytes];

typedef int32_t (*WriteOp)(uint32_t context, uint32_t handle, const void* buffer, uint32_t* count);

int32_t ConsoleWrite(uint32_t, uint32_t handle, const void* buffer, uint32_t* count) {
  return WriteMarked("[console ", handle, buffer, count);
}
int32_t HostWrite(uint32_t, uint32_t handle, const void* buffer, uint32_t* count) {
  return WriteMarked("[host ", handle, buffer, count);
}

// Finds the entry for d or appends one whose handle reads 0xffffffff and whose kind is null until
// a setter replaces them. A ninth number gets null, which the setters turn into -1.
Installed* EntryOf(int32_t d) {
  for (uint32_t i = 0; i < TableCount; i++)
    if (Table[i].Descriptor == d) return &Table[i];
  if (TableCount == 8) return nullptr;
  Table[TableCount] = {d, 0xffffffffu, nullptr};
  return &Table[TableCount++];
}

}  // namespace

FileOps NullConsoleFileOps = {{0, 0, uintptr_t(&ConsoleWrite)}};
FileOps HostFileOps = {{0, 0, uintptr_t(&HostWrite)}};

// Only a range check, with no entry made: 31 comes back as 31, while 32 and -1 give -1.
int32_t ReserveDescriptor(int32_t d) { return d >= 0 && d < 32 ? d : -1; }

int32_t SetDescriptorHandle(int32_t d, uint32_t handle) {
  Installed* e = EntryOf(d);
  if (!e) return -1;
  e->Handle = handle;
  return 0;
}

int32_t SetDescriptorFile(int32_t d, FileOps* ops) {
  Installed* e = EntryOf(d);
  if (!e) return -1;
  e->Ops = ops;
  return 0;
}

extern "C" int32_t close(int32_t) { return 0; }

const char* InstalledDescriptors() {
  Log[0] = 0;
  char number[kHexTextSize];
  for (uint32_t i = 0; i < TableCount; i++) {
    const Installed& e = Table[i];
    char d[2] = {char('0' + e.Descriptor), 0};
    strcat(Log, d);
    strcat(Log, "=");
    strcat(Log, FormatHexInto(number, e.Handle));
    strcat(Log, "/");
    strcat(Log, KindLabel(e.Ops, &NullConsoleFileOps, &HostFileOps));
    strcat(Log, ";");
  }
  return Log;
}

void WriteThroughDescriptors(const char* text) {
  for (uint32_t i = 0; i < TableCount; i++) {
    FileOps* ops = Table[i].Ops;
    if (!ops || !ops->Word[2]) continue;
    // Set afresh for each entry, because the routine gets a pointer to it.
    uint32_t count = uint32_t(strlen(text));
    reinterpret_cast<WriteOp>(ops->Word[2])(0, Table[i].Handle, text, &count);
  }
}

// Has nothing to print without the C library, but the program's child role calls it in either
// build.
void PrintThroughCLibrary() {}
