// Fixture file kinds and descriptor layer of the start-up scenario's program (see
// fixture_files.h).  They stand where an image's descriptor layer and socket library bind.
#include "tests/machine/asstart_startup/fixture_files.h"

#include <string.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"
#include "oslib/startup/arguments.h"
#include "tests/machine/asstart_startup/startup_layout.h"

// Combines a recording descriptor table with a small socket library. The setters fill the table,
// which is then reported as text or written through by way of word 2 of each entry's kind.
// libsocket_init builds the socket kind and publishes it in SocketKindFileOps, so it has to run
// before that kind can be installed from there. The socket routines count their calls and note
// what they were given in the results page.
struct FileOps {
  uintptr_t Word[32];
};

namespace {

// A fixed address, so the page has to be mapped and writable before a socket routine runs.
StartupResults* const R = reinterpret_cast<StartupResults*>(kResultsVa);

struct Installed {
  int32_t Descriptor;
  uint32_t Handle;
  FileOps* Ops;
};
Installed Table[8];
uint32_t TableCount;
char Log[kTextBytes];

typedef int32_t (*WriteOp)(uint32_t context, uint32_t handle, const void* buffer, uint32_t* count);

// Prints up to the terminating NUL whatever count says, so buffer must hold a terminated string.
int32_t WriteMarked(const char* mark, uint32_t handle, const void* buffer, uint32_t* count) {
  (void)count;  // the whole text is written
  char number[kHexTextSize];
  WriteConsoleString(mark);
  WriteConsoleString(FormatHexInto(number, handle));
  WriteConsoleString(": ");
  WriteConsoleString(static_cast<const char*>(buffer));
  return 0;
}
int32_t ConsoleWrite(uint32_t, uint32_t handle, const void* buffer, uint32_t* count) {
  return WriteMarked("[console ", handle, buffer, count);
}
int32_t HostWrite(uint32_t, uint32_t handle, const void* buffer, uint32_t* count) {
  return WriteMarked("[host ", handle, buffer, count);
}
int32_t SocketWrite(uint32_t, uint32_t handle, const void* buffer, uint32_t* count) {
  return WriteMarked("[socket ", handle, buffer, count);
}

// Slot 25: count handles made from the object the record carried.
int32_t SocketHandOver(uint32_t zero, uint32_t object, uint32_t count, uint32_t* handles) {
  // Refused before the results or the handles are touched.
  if (zero != 0) return 22;
  R->HandOverObject = object;
  R->HandOverCount = count;
  // A count of 3 gives 0x5000, 0x5001 and 0x5002; the caller's array must have room for count
  // entries.
  for (uint32_t i = 0; i < count; i++) handles[i] = 0x5000 + i;
  return 0;
}

FileOps SocketOps;

void Slot(FileOps& ops, uint32_t slot, uintptr_t routine) { ops.Word[slot] = routine; }

}  // namespace

FileOps NullConsoleFileOps = {{0, 0, uintptr_t(&ConsoleWrite)}};
FileOps HostFileOps = {{0, 0, uintptr_t(&HostWrite)}};

int32_t ReserveDescriptor(int32_t d) { return d >= 0 && d < 32 ? d : -1; }

namespace {
// Reuses the entry of a known number, so setting a descriptor twice overwrites it and keeps its
// place in the order.
Installed* EntryOf(int32_t d) {
  for (uint32_t i = 0; i < TableCount; i++)
    if (Table[i].Descriptor == d) return &Table[i];
  if (TableCount == 8) return nullptr;
  Table[TableCount] = {d, 0xffffffffu, nullptr};
  return &Table[TableCount++];
}
}  // namespace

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

extern "C" int32_t libsocket_init() {
  R->SocketInitCalls++;
  Slot(SocketOps, 2, uintptr_t(&SocketWrite));
  Slot(SocketOps, kFileOpsHandOverSlot, uintptr_t(&SocketHandOver));
  // Published after both slots are filled, so a reader of the pointer finds them set.
  SocketKindFileOps = &SocketOps;
  return 0;
}

extern "C" void libsocket_exit() {
  R->SocketExitCalls++;
  size_t at = strlen(R->ExitOrder);
  // Needs room for the mark and its NUL: in 16 bytes the last mark goes to index 14, and at length
  // 15 nothing is added.
  if (at + 1 < sizeof R->ExitOrder) {
    R->ExitOrder[at] = 's';
    R->ExitOrder[at + 1] = 0;
  }
}

const char* InstalledDescriptors() {
  Log[0] = 0;
  char number[kHexTextSize];
  for (uint32_t i = 0; i < TableCount; i++) {
    const Installed& e = Table[i];
    // One character holds the number, so the text suits descriptors 0 to 9.
    char d[2] = {char('0' + e.Descriptor), 0};
    strcat(Log, d);
    strcat(Log, "=");
    strcat(Log, FormatHexInto(number, e.Handle));
    strcat(Log, "/");
    // Kinds are told apart by address, and the null test comes last to split an unknown kind from
    // none.
    strcat(Log, e.Ops == &NullConsoleFileOps ? "console"
                : e.Ops == &HostFileOps      ? "host"
                : e.Ops == &SocketOps        ? "socket"
                : e.Ops                      ? "other"
                                             : "none");
    strcat(Log, ";");
  }
  return Log;
}

void WriteThroughDescriptors(const char* text) {
  for (uint32_t i = 0; i < TableCount; i++) {
    FileOps* ops = Table[i].Ops;
    // An entry with only a handle has no kind, and a zero word 2 would mean a call to address 0.
    if (!ops || !ops->Word[2]) continue;
    uint32_t count = uint32_t(strlen(text));
    reinterpret_cast<WriteOp>(ops->Word[2])(0, Table[i].Handle, text, &count);
  }
}
