// Fixture file kinds of the start-up scenario's program: a descriptor layer that records what
// the start-up installs, console and host kinds that write to the kernel console under their
// own mark, and a socket kind that a fixture socket library installs and whose hand-over slot
// makes handles from the record's object.
#pragma once

#include <stdint.h>

// "d=handle/kind;" for every descriptor the start-up installed, in order.
const char* InstalledDescriptors();
// Writes text through the write slot of each installed descriptor's kind.
void WriteThroughDescriptors(const char* text);
