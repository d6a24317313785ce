/*
 * Maps keys to values through sorted, non-overlapping runs held in a linked list of chunks. locate
 * finds the run or the gap for a key, and the insert, remove and neighbour calls build on its
 * answer: inserting extends or joins adjacent runs where it can, removing shrinks or splits them.
 * Empty chunks are freed at once, and the code relies on this when it takes the last run of a
 * chunk. The runs field counts runs, while clist_count adds up the pairs.
 */
#include "storage/klfs2/klfs_clist.h"

#include <string.h>

#include "storage/klfs2/klfs_pool.h"

uint32_t klfs_clist_chunk_size(void) { return sizeof(CListChunk); }

namespace {

// The first chunk of a list is used without setting count, prev or next, so this relies on the
// pool handing out zeroed memory.
CListChunk* newChunk() { return static_cast<CListChunk*>(pool_alloc(&KlfsCListChunkPool)); }

// Leaves l->runs alone; the caller adjusts it.
void unlinkChunk(CList* l, CListChunk* c) {
  if (c->prev) c->prev->next = c->next; else l->head = c->next;
  if (c->next) c->next->prev = c->prev; else l->tail = c->prev;
  pool_free(&KlfsCListChunkPool, c);
}

// Inserts a run at index i of chunk c (i may equal its count), splitting a full chunk.
bool insertRun(CList* l, CListChunk* c, uint32_t i, const CListRun& r) {
  if (!c) {
    c = newChunk();
    if (!c) return false;
    l->head = l->tail = c;
    i = 0;
  }
  if (c->count == KLFS_CLIST_RUNS) {
    CListChunk* n = newChunk();
    if (!n) return false;
    uint32_t half = KLFS_CLIST_RUNS / 2;
    memcpy(n->runs, c->runs + half, sizeof(CListRun) * (c->count - half));
    n->count = c->count - half;
    c->count = half;
    n->prev = c;
    n->next = c->next;
    if (c->next) c->next->prev = n; else l->tail = n;
    c->next = n;
    // The old chunk keeps 32 runs. Index 40 becomes 8 in the new chunk, while index 32 still goes
    // at the end of the old one.
    if (i > half) {
      c = n;
      i -= half;
    }
  }
  memmove(c->runs + i + 1, c->runs + i, sizeof(CListRun) * (c->count - i));
  c->runs[i] = r;
  ++c->count;
  ++l->runs;
  return true;
}

// May free c, so the caller must not use the chunk afterwards.
void eraseRun(CList* l, CListChunk* c, uint32_t i) {
  memmove(c->runs + i, c->runs + i + 1, sizeof(CListRun) * (c->count - i - 1));
  --c->count;
  --l->runs;
  if (!c->count) unlinkChunk(l, c);
}

// The run covering key, or the position before which key would go.
bool locate(CList* l, uint64_t key, CListChunk** chunk, uint32_t* index) {
  for (CListChunk* c = l->head; c; c = c->next)
    for (uint32_t i = 0; i < c->count; ++i) {
      const CListRun& r = c->runs[i];
      if (key < r.key) {
        *chunk = c;
        *index = i;
        return false;
      }
      if (key < r.key + r.length) {
        *chunk = c;
        *index = i;
        return true;
      }
    }
  *chunk = l->tail;
  *index = l->tail ? l->tail->count : 0;
  return false;
}

CListRun* prevRun(CListChunk** c, uint32_t* i) {
  if (*i > 0) {
    --*i;
  } else {
    *c = (*c)->prev;
    if (!*c) return nullptr;
    *i = (*c)->count - 1;
  }
  return &(*c)->runs[*i];
}

}  // namespace

int clist_insert(CList* l, uint64_t value, uint64_t key) {
  ++l->operations;
  CListChunk* c;
  uint32_t i;
  // The stored value stays, even when the new one differs.
  if (locate(l, key, &c, &i)) return 1;  // already covered
  // The run before the position: continue it when key and value both follow on.
  CListChunk* pc = c;
  uint32_t pi = i;
  // The neighbour below may be the last run of the previous chunk, which is why prevRun works on
  // copies of c and i.
  CListRun* before = c ? prevRun(&pc, &pi) : nullptr;
  CListRun* after = (c && i < c->count) ? &c->runs[i] : nullptr;
  // With {5,100,2} and {8,103,1}, inserting key 7 with value 102 grows the first run to 3, then
  // absorbs the second, leaving {5,100,4}.
  if (before && before->key + before->length == key && before->value + before->length == value) {
    ++before->length;
    if (after && after->key == key + 1 && after->value == value + 1) {
      before->length += after->length;
      eraseRun(l, c, i);
    }
    return 1;
  }
  if (after && after->key == key + 1 && after->value == value + 1) {
    after->key = key;
    after->value = value;
    ++after->length;
    return 1;
  }
  return insertRun(l, c, i, CListRun{key, value, 1}) ? 1 : 0;
}

int clist_remove(CList* l, uint64_t value, uint64_t key) {
  (void)value;
  ++l->operations;
  CListChunk* c;
  uint32_t i;
  if (!locate(l, key, &c, &i)) return 0;
  // A copy, because the run is shortened before its old length is used for the tail.
  CListRun r = c->runs[i];
  uint64_t at = key - r.key;
  if (r.length == 1) {
    eraseRun(l, c, i);
  } else if (at == 0) {
    ++c->runs[i].key;
    ++c->runs[i].value;
    --c->runs[i].length;
  } else if (at == r.length - 1) {
    --c->runs[i].length;
  } else {
    // Removing key 12 from {10,100,5} leaves {10,100,2} and {13,103,2}.
    c->runs[i].length = at;
    CListRun tail{key + 1, r.value + at + 1, r.length - at - 1};
    if (!insertRun(l, c, i + 1, tail)) return 0;
  }
  return 1;
}

int clist_find(CList* l, uint64_t key, uint64_t* value) {
  CListChunk* c;
  uint32_t i;
  if (!locate(l, key, &c, &i)) return 0;
  if (value) *value = c->runs[i].value + (key - c->runs[i].key);
  return 1;
}

// Values are in no order, so the walk cannot stop early; with duplicate values the lowest key
// wins.
int clist_find_value(CList* l, uint64_t value, uint64_t* key) {
  for (CListChunk* c = l->head; c; c = c->next)
    for (uint32_t i = 0; i < c->count; ++i) {
      const CListRun& r = c->runs[i];
      if (value >= r.value && value < r.value + r.length) {
        if (key) *key = r.key + (value - r.value);
        return 1;
      }
    }
  return 0;
}

int clist_first(CList* l, uint64_t* value, uint64_t* key) {
  if (!l->head) return 0;
  const CListRun& r = l->head->runs[0];
  if (value) *value = r.value;
  if (key) *key = r.key;
  return 1;
}

int clist_last(CList* l, uint64_t* value, uint64_t* key) {
  if (!l->tail) return 0;
  const CListRun& r = l->tail->runs[l->tail->count - 1];
  if (value) *value = r.value + r.length - 1;
  if (key) *key = r.key + r.length - 1;
  return 1;
}

int clist_next(CList* l, uint64_t key, uint64_t* value, uint64_t* next_key) {
  if (key == UINT64_MAX) return 0;
  CListChunk* c;
  uint32_t i;
  // key itself need not be present. With {10,100,3} and {20,200,1}, the call for 12 tries 13,
  // finds a gap and returns key 20.
  uint64_t k = key + 1;
  bool covered = locate(l, k, &c, &i);
  if (!c || i >= c->count) return 0;
  const CListRun& r = c->runs[i];
  uint64_t found = covered ? k : r.key;
  if (value) *value = r.value + (found - r.key);
  if (next_key) *next_key = found;
  return 1;
}

int clist_prev(CList* l, uint64_t key, uint64_t* value, uint64_t* prev_key) {
  if (key == 0) return 0;
  CListChunk* c;
  uint32_t i;
  uint64_t k = key - 1;
  bool covered = locate(l, k, &c, &i);
  const CListRun* r;
  uint64_t found;
  if (covered) {
    r = &c->runs[i];
    found = k;
  } else {
    if (!c) return 0;
    if (i >= c->count) {
      r = &c->runs[c->count - 1];
    } else {
      // In a gap, locate points at the run above k, so the answer is the last pair of the run
      // before it.
      r = prevRun(&c, &i);
      if (!r) return 0;
    }
    found = r->key + r->length - 1;
  }
  if (value) *value = r->value + (found - r->key);
  if (prev_key) *prev_key = found;
  return 1;
}

uint64_t clist_count(const CList* l) {
  uint64_t n = 0;
  for (CListChunk* c = l->head; c; c = c->next)
    for (uint32_t i = 0; i < c->count; ++i) n += c->runs[i].length;
  return n;
}

void clist_clear(CList* l) {
  while (l->head) unlinkChunk(l, l->head);
  l->runs = 0;
  ++l->operations;
}

int clist_append(CList* l, CList* other) {
  // Goes pair by pair so that clist_insert can join runs; on failure the pairs added so far stay
  // in l.
  for (CListChunk* c = other->head; c; c = c->next)
    for (uint32_t i = 0; i < c->count; ++i)
      for (uint64_t j = 0; j < c->runs[i].length; ++j)
        if (!clist_insert(l, c->runs[i].value + j, c->runs[i].key + j)) return 0;
  return 1;
}

// other must be a different list, since removing may free the chunk being walked.
void clist_remove_all(CList* l, CList* other) {
  for (CListChunk* c = other->head; c; c = c->next)
    for (uint32_t i = 0; i < c->count; ++i)
      for (uint64_t j = 0; j < c->runs[i].length; ++j)
        clist_remove(l, c->runs[i].value + j, c->runs[i].key + j);
}
