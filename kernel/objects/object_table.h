// The object table of an AddressSpace (its record's built-in slots, then the paged extension):
// lookup by index, resizing and the guarantees callers ask of it.
#pragma once

#include <stdint.h>

#include "kernel/objects/object.h"
#include "kernel/objects/types.h"

struct AddressSpaceRecord;

KernelObject* LookupObjectIndex(AddressSpaceRecord* record, uint32_t index);
Error SetObjectTableSizeOf(AddressSpaceRecord* record, uint32_t size);
bool ExtendObjectTable(AddressSpaceRecord* record, uint32_t count);
bool EnsureTwoUnusedObjects(AddressSpaceRecord* record);
// The last slot of the table leaves it: off the free-object list, no index any more.
void DropLastObjectSlot(AddressSpaceRecord* record, KernelObject* slot);
// Pages the extension needs for n entries.
uint32_t ExtensionPagesFor(uint32_t entries);
