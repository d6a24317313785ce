#include "oslib/queues/queue_records.h"

#if FIRMWARE_KERNEL || FIRMWARE_USER
#include "oslib/memory/heap.h"

void* AllocateQueueRecord(uint32_t size) { return malloc(size); }
void FreeQueueRecord(void* record) { free(record); }
void* AllocateQueueStorage(uint32_t size) { return malloc(size); }
void FreeQueueStorage(void* storage) { free(storage); }
#endif
