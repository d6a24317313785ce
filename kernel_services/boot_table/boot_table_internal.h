// What the boot routines' files share beyond the table access.
#pragma once

#include <stdint.h>

#include "kernel/objects/object.h"
#include "kernel_services/boot_table/boot_table.h"

namespace boot_table {

// A console line (the kernel console's %d, %x and %s), and the debug-message sink.
void Print(const char* format, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0);
void DebugMessage(const char* text);

Object KernelSpaceObject();
uint32_t KernelTableSize();
KernelObject* KernelSlot(uint32_t index);
// The object at a KernelSpace index, 0 when the index is unused.
Object HandleAt(uint32_t index);
BootTableStartupInfo StartupInfo();

// A page of the kernel's to a space's free pages (MemoryPoolExhausted when none is left).
Error GivePageTo(Object space);
// Sets a space's object table, giving it pages while it asks for them.
Error SetTableSizeWithPages(Object space, uint32_t size);
// Empties an index of a space (nothing to do when it is unused).
Error EmptyIndex(Object space, uint32_t index);
// Moves a KernelSpace object, or a new Link to it, into a space's index.
Error MoveToIndex(Object space, uint32_t index, Object object, bool as_link);

}  // namespace boot_table
