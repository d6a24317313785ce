// Named pools of fixed-size objects carved out of 16 KB chunks taken zeroed from the heap.
// Chunks given back by destroyed pools are kept and reused before the heap; an optional limit
// caps the bytes taken from the heap.
#pragma once

#include <stdint.h>

#include "storage/klfs2/klfs_port.h"

enum : uint32_t { KLFS_POOL_CHUNK_BYTES = 16384 };

struct PoolChunk;

struct ObjectPool {
  const char* name;
  uint32_t element_size;
  uint32_t alignment;
  uint32_t may_grow;
  uint32_t locked;
  KlfsMutex mutex;
  uint32_t stride;       // element plus the back-pointer word, padded to the alignment
  uint32_t header_size;  // chunk header, padded so that elements come out aligned
  PoolChunk* chunks;
  uint32_t free_count;
  uint32_t total_count;
  uint32_t fixed_count;  // a pool that may not grow holds exactly its initial count
  ObjectPool* next;  // the list of all pools
};

// The pools created when the pool system starts.
extern ObjectPool KlfsBlockSetPool;
extern ObjectPool KlfsBlockSetNodePool;
extern ObjectPool KlfsCListChunkPool;
extern ObjectPool KlfsPhysicalStoragePool;
extern ObjectPool KlfsImagePool;

int pool_system_start(uint32_t limit_flag, uint64_t limit);
// Host tests and tools only: destroys every pool and gives every chunk back to the heap.
void pool_system_stop(void);
// Chunks in use by pools, bytes taken from the heap.
uint32_t pool_chunks_in_use(void);
uint64_t pool_heap_bytes(void);
void pool_set_limit(uint32_t limit_flag, uint64_t limit);

int pool_create(ObjectPool* pool, const char* name, uint32_t element_size, uint32_t alignment,
                uint32_t initial_count, uint32_t may_grow, uint32_t locked);
void* pool_alloc(ObjectPool* pool);
void pool_free(ObjectPool* pool, void* element);
void pool_destroy(ObjectPool* pool);
