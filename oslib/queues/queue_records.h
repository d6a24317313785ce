// Where queue records and heap-form storage come from: the image's heap (host tests bring
// their own).
#pragma once

#include <stdint.h>

void* AllocateQueueRecord(uint32_t size);
void FreeQueueRecord(void* record);
void* AllocateQueueStorage(uint32_t size);
void FreeQueueStorage(void* storage);
