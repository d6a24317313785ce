// Sorted extent lists of (key, value) pairs in chunks of up to 64 runs ("CListChunk").  A run
// {key, value, length} stands for the pairs (key + i, value + i), i below length.  The store
// keys its cluster lists by header sequence and keeps the cluster number as the value.
#pragma once

#include <stdint.h>

enum : uint32_t { KLFS_CLIST_RUNS = 64 };

struct CListRun {
  uint64_t key;
  uint64_t value;
  uint64_t length;
};

struct CListChunk {
  CListChunk* prev;
  CListChunk* next;
  uint32_t count;
  CListRun runs[KLFS_CLIST_RUNS];
};

struct CList {
  CListChunk* head;
  CListChunk* tail;
  uint32_t runs;
  uint32_t operations;
};

int clist_insert(CList* list, uint64_t value, uint64_t key);
int clist_remove(CList* list, uint64_t value, uint64_t key);
int clist_find(CList* list, uint64_t key, uint64_t* value);
// Finds the key of a value (lists are small: a walk).
int clist_find_value(CList* list, uint64_t value, uint64_t* key);
int clist_first(CList* list, uint64_t* value, uint64_t* key);
int clist_last(CList* list, uint64_t* value, uint64_t* key);
int clist_next(CList* list, uint64_t key, uint64_t* value, uint64_t* next_key);
int clist_prev(CList* list, uint64_t key, uint64_t* value, uint64_t* prev_key);
uint64_t clist_count(const CList* list);
void clist_clear(CList* list);
int clist_append(CList* list, CList* other);
void clist_remove_all(CList* list, CList* other);
