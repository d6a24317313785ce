// Fixture file kinds of the start-up scenario's programs: a socket library whose kind writes
// under its own mark and hands handles over from a record's object, and the two descriptor
// layers a program is built with: a fixture that records what the start-up installs, or the
// image's POSIX layer and C library.
#pragma once

#include <stdint.h>

#include "tests/machine/asstart_startup/startup_layout.h"

struct FileOps;

// Where the program reports: the results page, or (started from a boot table) its own copy.
StartupResults* ProgramResults();

// "d=handle/kind;" for every descriptor the start-up installed (0 to 9), in order.
const char* InstalledDescriptors();
// Writes text through each installed descriptor.
void WriteThroughDescriptors(const char* text);
// With the C library: lines through printf and stderr, the last one left unflushed for exit.
void PrintThroughCLibrary();

// The socket kind's FileOps, and the console write of the fixture kinds: mark, handle, text.
FileOps* FixtureSocketOps();
int32_t WriteMarked(const char* mark, uint32_t handle, const void* buffer, uint32_t* count);
inline const char* KindLabel(FileOps* ops, FileOps* console, FileOps* host) {
  return ops == console ? "console" : ops == host ? "host" : ops == FixtureSocketOps() ? "socket"
                                                        : ops ? "other" : "none";
}
