// The board of the boot-table scenario images: the low RAM (the kernel and its pages) is the
// privileged entry of the memory map, and the range above 16 MB that the image's programs and
// the table's segments come from is one system region ("BootImage").
#pragma once

#include <stdint.h>

#include "bsp/memory/memory_map.h"
#include "kernel/objects/types.h"

// The map's "BootImage" entry, as the board reports it.
const MemoryMapEntry& BootImageMapEntry();
// A KernelSpace MemoryRegion for every map entry the kernel's pages do not take, at
// consecutive indices (checked); the first one's index, as the start-up would record it.
Object MakeSystemRegions();
