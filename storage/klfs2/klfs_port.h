// What the block store needs of its surroundings.
//
// The store is linked into the kernel and is compiled for host tests and host tools as well;
// each of them provides these few services: the heap, a task mutex, the console and the board's
// list of flash ranges (BSP_GetFlashDeviceRanges on the board, a table in tests and tools).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bsp/board/flash_range.h"

enum : uint32_t { KLFS_RANGE_USER_TYPE = 2, KLFS_MEMORY_NOR = 0 };

// Zeroed heap memory, or null.
void* klfs_port_calloc(size_t size);
void klfs_port_free(void* block);

// A TaskMutex.  Create answers 0 on success; lock and unlock answer 0 on success.
typedef void* KlfsMutex;
int klfs_port_mutex_create(KlfsMutex* mutex);
int klfs_port_mutex_lock(KlfsMutex mutex);
int klfs_port_mutex_unlock(KlfsMutex mutex);
void klfs_port_mutex_destroy(KlfsMutex mutex);

// The kernel console.
void klfs_port_console(const char* text);

// Stops the calling task after a failure that leaves it no safe way on (a lost mutex).
void klfs_port_halt(const char* why);

// The board's flash ranges; the list belongs to the board and is not freed.
const FlashDeviceRange* klfs_port_flash_ranges(uint32_t* count);
