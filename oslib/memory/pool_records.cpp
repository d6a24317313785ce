// Pool records live in the image's heap.
#include "oslib/memory/memory_pool.h"

#if FIRMWARE_KERNEL || FIRMWARE_USER
#include "oslib/memory/heap.h"

void* AllocatePoolRecord(uint32_t size) { return malloc(size); }
void FreePoolRecord(void* record) { free(record); }
#endif
