/*
 * Carves heap chunks into equal slots and hands them out as zeroed objects. Each slot holds a
 * pointer back to its chunk and then the element, so pool_free finds the right free list without a
 * search. Allocation asks for another chunk only when no chunk of the pool has a free slot. Chunks
 * of destroyed pools go to a list in g_pools that is tried before the heap. Starting the system
 * clears g_pools and creates its locks, so it comes before other pool calls.
 */
#include "storage/klfs2/klfs_pool.h"

#include <string.h>

#include "storage/klfs2/klfs_trace.h"

// The next link serves either the owning pool's list or the shared free list; free_list runs
// through the first word of each free element.
struct PoolChunk {
  PoolChunk* next;
  ObjectPool* pool;
  void* free_list;
  uint32_t free_count;
  uint32_t capacity;
};

ObjectPool KlfsBlockSetPool;
ObjectPool KlfsBlockSetNodePool;
ObjectPool KlfsCListChunkPool;
ObjectPool KlfsPhysicalStoragePool;
ObjectPool KlfsImagePool;

namespace {

struct PoolSystem {
  uint32_t started;
  uint32_t limit_flag;
  uint64_t limit;
  uint64_t taken;
  PoolChunk* free_chunks;
  uint32_t chunks_in_use;
  ObjectPool* pools;
  KlfsMutex heap_lock;
  KlfsMutex free_lock;
  KlfsMutex list_lock;
};

PoolSystem g_pools;

void lock(KlfsMutex m) {
  if (m && klfs_port_mutex_lock(m) != 0) klfs_port_halt("KLFS2 pool lock");
}
void unlock(KlfsMutex m) {
  if (m && klfs_port_mutex_unlock(m) != 0) klfs_port_halt("KLFS2 pool unlock");
}

uint32_t roundUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Reused chunks are cleared because giveChunk leaves their old contents, and they are not counted
// against the limit again. With a limit of 40000, two heap chunks (32768) fit and a third (49152)
// is refused.
PoolChunk* takeChunk() {
  lock(g_pools.free_lock);
  PoolChunk* c = g_pools.free_chunks;
  if (c) g_pools.free_chunks = c->next;
  unlock(g_pools.free_lock);
  if (c) {
    memset(c, 0, KLFS_POOL_CHUNK_BYTES);
  } else {
    lock(g_pools.heap_lock);
    if (!g_pools.limit_flag || g_pools.taken + KLFS_POOL_CHUNK_BYTES <= g_pools.limit) {
      c = static_cast<PoolChunk*>(klfs_port_calloc(KLFS_POOL_CHUNK_BYTES));
      if (c) g_pools.taken += KLFS_POOL_CHUNK_BYTES;
    }
    unlock(g_pools.heap_lock);
  }
  if (c) ++g_pools.chunks_in_use;
  return c;
}

void giveChunk(PoolChunk* c) {
  lock(g_pools.free_lock);
  c->next = g_pools.free_chunks;
  g_pools.free_chunks = c;
  --g_pools.chunks_in_use;
  unlock(g_pools.free_lock);
}

bool addChunk(ObjectPool* pool) {
  PoolChunk* c = takeChunk();
  if (!c) return false;
  c->pool = pool;
  // With 8-byte pointers, 100-byte elements at alignment 8 have stride 112 and header 32, giving
  // (16384 - 32) / 112 = 146 slots.
  c->capacity = (KLFS_POOL_CHUNK_BYTES - pool->header_size) / pool->stride;
  // A fixed pool trims its last chunk: 200 such elements take 146 slots, then 54.
  if (!pool->may_grow && pool->fixed_count - pool->total_count < c->capacity)
    c->capacity = pool->fixed_count - pool->total_count;
  char* base = reinterpret_cast<char*>(c) + pool->header_size;
  // Walking down leaves slot 0 at the head, so low addresses are handed out first.
  for (uint32_t i = c->capacity; i-- > 0;) {
    char* slot = base + i * pool->stride;
    *reinterpret_cast<PoolChunk**>(slot) = c;
    void** element = reinterpret_cast<void**>(slot + sizeof(void*));
    *element = c->free_list;
    c->free_list = element;
  }
  c->free_count = c->capacity;
  c->next = pool->chunks;
  pool->chunks = c;
  pool->free_count += c->capacity;
  pool->total_count += c->capacity;
  return true;
}

struct BootPool {
  ObjectPool* pool;
  const char* name;
  uint32_t size;
};

}  // namespace

// Sizes of the boot pools' objects, given by their owners.
uint32_t klfs_blockset_size(void);
uint32_t klfs_blockset_node_size(void);
uint32_t klfs_clist_chunk_size(void);
uint32_t klfs_physical_storage_size(void);
uint32_t klfs_image_size(void);

int pool_system_start(uint32_t limit_flag, uint64_t limit) {
  if (g_pools.started) return 1;
  memset(&g_pools, 0, sizeof(g_pools));
  g_pools.limit_flag = limit_flag;
  g_pools.limit = limit;
  if (klfs_port_mutex_create(&g_pools.heap_lock) || klfs_port_mutex_create(&g_pools.free_lock) ||
      klfs_port_mutex_create(&g_pools.list_lock))
    return 0;
  g_pools.started = 1;
  const BootPool boot[] = {
      {&KlfsBlockSetPool, "BlockSet", klfs_blockset_size()},
      {&KlfsBlockSetNodePool, "BlockSetSplayNode", klfs_blockset_node_size()},
      {&KlfsCListChunkPool, "CListChunk", klfs_clist_chunk_size()},
      {&KlfsPhysicalStoragePool, "PhysicalStorage", klfs_physical_storage_size()},
      {&KlfsImagePool, "KlfsImage", klfs_image_size()},
      {nullptr, nullptr, 0},
  };
  for (const BootPool* b = boot; b->pool; ++b)
    if (!pool_create(b->pool, b->name, b->size, 8, 0, 1, 1)) return 0;
  return 1;
}

// Each pool_destroy unlinks the list's head and moves its chunks to free_chunks; the locks go last
// because giveChunk still needs free_lock.
void pool_system_stop(void) {
  if (!g_pools.started) return;
  while (g_pools.pools) pool_destroy(g_pools.pools);
  while (g_pools.free_chunks) {
    PoolChunk* c = g_pools.free_chunks;
    g_pools.free_chunks = c->next;
    klfs_port_free(c);
  }
  klfs_port_mutex_destroy(g_pools.heap_lock);
  klfs_port_mutex_destroy(g_pools.free_lock);
  klfs_port_mutex_destroy(g_pools.list_lock);
  memset(&g_pools, 0, sizeof(g_pools));
}

uint32_t pool_chunks_in_use(void) { return g_pools.chunks_in_use; }
uint64_t pool_heap_bytes(void) { return g_pools.taken; }
void pool_set_limit(uint32_t limit_flag, uint64_t limit) {
  g_pools.limit_flag = limit_flag;
  g_pools.limit = limit;
}

int pool_create(ObjectPool* pool, const char* name, uint32_t element_size, uint32_t alignment,
                uint32_t initial_count, uint32_t may_grow, uint32_t locked) {
  memset(pool, 0, sizeof(*pool));
  if (alignment == 0) alignment = 1;
  uint32_t word = sizeof(void*);
  if (alignment < word) alignment = word;
  pool->name = name;
  pool->element_size = element_size;
  pool->alignment = alignment;
  pool->may_grow = may_grow;
  pool->locked = locked;
  pool->stride = roundUp(element_size + word, alignment);
  // A zero-size element at word alignment would otherwise leave no room for the free-list link
  // after the back pointer.
  if (pool->stride < 2 * word) pool->stride = 2 * word;
  // The element, not the slot, must fall on the alignment, so the back pointer sits just before
  // the boundary: with 8-byte pointers and alignment 64, the header is 56 and the first element is
  // at 64.
  pool->header_size = roundUp(uint32_t(sizeof(PoolChunk)) + word, alignment) - word;
  if (initial_count == 0 && !may_grow)
    klfs_trace("Useless pool creation for empty pool \"%s\" which may not grow\n", name);
  pool->fixed_count = initial_count;
  if (locked && klfs_port_mutex_create(&pool->mutex)) return 0;
  while (pool->total_count < initial_count) {
    if (!addChunk(pool)) {
      // The pool is not on the shared list yet, so its chunks go back and it is cleared; the zero
      // stride makes pool_alloc answer null.
      while (pool->chunks) {
        PoolChunk* c = pool->chunks;
        pool->chunks = c->next;
        giveChunk(c);
      }
      if (pool->mutex) klfs_port_mutex_destroy(pool->mutex);
      memset(pool, 0, sizeof(*pool));
      return 0;
    }
  }
  lock(g_pools.list_lock);
  pool->next = g_pools.pools;
  g_pools.pools = pool;
  unlock(g_pools.list_lock);
  return 1;
}

void* pool_alloc(ObjectPool* pool) {
  if (!pool || pool->stride == 0) return nullptr;
  if (pool->locked) lock(pool->mutex);
  PoolChunk* c = pool->chunks;
  while (c && c->free_count == 0) c = c->next;
  if (!c && pool->may_grow && addChunk(pool)) c = pool->chunks;
  void* element = nullptr;
  if (c) {
    void** e = static_cast<void**>(c->free_list);
    c->free_list = *e;
    --c->free_count;
    --pool->free_count;
    // Also wipes the free-list link kept in the element's first word.
    memset(e, 0, pool->element_size);
    element = e;
  }
  if (pool->locked) unlock(pool->mutex);
  return element;
}

// The element must come from this very pool: the chunk is found through the back pointer, but the
// lock and the total are the pool's. An emptied chunk stays with the pool until pool_destroy.
void pool_free(ObjectPool* pool, void* element) {
  if (!element) return;
  if (pool->locked) lock(pool->mutex);
  PoolChunk* c = *reinterpret_cast<PoolChunk**>(static_cast<char*>(element) - sizeof(void*));
  *static_cast<void**>(element) = c->free_list;
  c->free_list = element;
  ++c->free_count;
  ++pool->free_count;
  if (pool->locked) unlock(pool->mutex);
}

// Elements still held become invalid, as their chunks may be reused at once. Clearing the pool
// makes a second destroy harmless.
void pool_destroy(ObjectPool* pool) {
  if (!pool || pool->stride == 0) return;
  lock(g_pools.list_lock);
  for (ObjectPool** p = &g_pools.pools; *p; p = &(*p)->next)
    if (*p == pool) {
      *p = pool->next;
      break;
    }
  unlock(g_pools.list_lock);
  while (pool->chunks) {
    PoolChunk* c = pool->chunks;
    pool->chunks = c->next;
    giveChunk(c);
  }
  if (pool->mutex) klfs_port_mutex_destroy(pool->mutex);
  memset(pool, 0, sizeof(*pool));
}
