// The firmware's download region: 24 MB of RAM inside the kernel image that the kernel service
// lends to the supervisor and the loader reads whole images into.  The memory map lists it as
// "_download" (readable, writable, executable); start-up hands its MemoryRegion to the kernel
// service and never registers the name, so no AddressSpace can procure it.
#include "bsp/memory/memory_map.h"

BSP_LINKER_REGION(rwe__download, 24u << 20);
