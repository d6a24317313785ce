#pragma once
// A growable array of pointers kept sorted by the caller's comparison, with binary search,
// insertion at a computed position and removal; and a pool of unique strings built on it.
// The array does not own its items and does not store the comparison.
#include <stddef.h>
#include <stdint.h>

struct dynamic_array {
  uint32_t count;     // items in use
  uint32_t capacity;  // slots allocated; slots from count on hold null
  void** items;       // null while capacity is 0
};

// (key, item) -> negative when the key sorts before the item, 0 when equal, positive after.
typedef int (*dynamic_array_compare)(const void* key, const void* item);

void dynamic_array_init(dynamic_array* array);
// Frees the items block (not the items) and initialises the array again.
void dynamic_array_free(dynamic_array* array);
// Stores the item at the index (negative: from the end, -1 appends) and gives the index used,
// or -1 when the index lies beyond the end or the block cannot grow (the array is unchanged).
int dynamic_array_insert(dynamic_array* array, void* item, int index);
// Takes out the item at the index (negative: from the end); null when out of range.
void* dynamic_array_remove(dynamic_array* array, int index);
void* dynamic_array_find(const dynamic_array* array, const void* key,
                         dynamic_array_compare compare);
// The index of an equal item, or -(count + 1) when absent; -1 for a null or empty array.
int dynamic_array_find_index(const dynamic_array* array, const void* key,
                             dynamic_array_compare compare);
// The index at which the key belongs (that of an equal item when there is one).
int dynamic_array_insertion_point(const dynamic_array* array, const void* key,
                                  dynamic_array_compare compare);

// The pool's copy of the first `length` characters of the text (-1: all of it), added when
// absent; null for a null text or without memory.  Copies come from global_alloc.
const char* string_pool_add(dynamic_array* pool, const char* text, int length);
