#include "probe/lib/dynamic_array.h"

#include <string.h>

#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_port.h"

namespace {

// The result of a binary search: an equal item, or the neighbours between which the key falls.
struct search_info {
  void** equal;
  void** highest_low;   // the highest item that sorted below the key
  void** lowest_high;   // the lowest item that sorted above it
};

search_info search(const dynamic_array* a, const void* key, dynamic_array_compare compare) {
  search_info info = {nullptr, nullptr, nullptr};
  if (!a || !a->items || a->count == 0)
    return info;
  uint32_t lo = 0, hi = a->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = compare(key, a->items[mid]);
    if (c == 0) {
      info.equal = &a->items[mid];
      return info;
    }
    if (c < 0) {
      info.lowest_high = &a->items[mid];
      hi = mid;
    } else {
      info.highest_low = &a->items[mid];
      lo = mid + 1;
    }
  }
  return info;
}

struct pool_key {
  const char* text;
  size_t length;
};

// Matches the key's characters against a pooled string, which must end where the key ends;
// bytes compare unsigned, and a shorter string sorts before a longer one that starts with it.
int pool_compare(const void* key, const void* item) {
  const pool_key* k = static_cast<const pool_key*>(key);
  const unsigned char* s = static_cast<const unsigned char*>(item);
  for (size_t i = 0; i < k->length; i++) {
    unsigned char c = static_cast<unsigned char>(k->text[i]);
    if (s[i] == 0 || c != s[i])
      return s[i] == 0 ? 1 : (c < s[i] ? -1 : 1);
  }
  return s[k->length] == 0 ? 0 : -1;
}

}  // namespace

void dynamic_array_init(dynamic_array* a) {
  a->count = 0;
  a->capacity = 0;
  a->items = nullptr;
}

void dynamic_array_free(dynamic_array* a) {
  if (a->items)
    pb_port_free(a->items);
  dynamic_array_init(a);
}

int dynamic_array_insert(dynamic_array* a, void* item, int index) {
  if (index < 0)
    index = static_cast<int>(a->count) + 1 + index;
  if (index < 0)
    return index;
  // An index past the end would leave a gap of null items and could lie beyond what one growth
  // step provides; it is refused.
  if (static_cast<uint32_t>(index) > a->count)
    return -1;
  uint32_t new_count = a->count + 1;
  if (new_count >= a->capacity) {
    uint32_t grown = a->capacity ? a->capacity * 2 : 4;
    if (grown <= a->capacity || grown > 0x3FFFFFFFu)
      return -1;
    void** items = static_cast<void**>(pb_port_realloc(a->items, grown * sizeof(void*)));
    if (!items)
      return -1;
    memset(items + a->capacity, 0, (grown - a->capacity) * sizeof(void*));
    a->items = items;
    a->capacity = grown;
  }
  memmove(a->items + index + 1, a->items + index, (a->count - index) * sizeof(void*));
  a->items[index] = item;
  a->count = new_count;
  return index;
}

void* dynamic_array_remove(dynamic_array* a, int index) {
  if (!a || !a->items)
    return nullptr;
  if (index < 0)
    index = static_cast<int>(a->count) + index;
  if (index < 0 || static_cast<uint32_t>(index) >= a->count)
    return nullptr;
  void* item = a->items[index];
  memmove(a->items + index, a->items + index + 1, (a->count - index - 1) * sizeof(void*));
  a->count--;
  a->items[a->count] = nullptr;
  return item;
}

void* dynamic_array_find(const dynamic_array* a, const void* key, dynamic_array_compare compare) {
  search_info info = search(a, key, compare);
  return info.equal ? *info.equal : nullptr;
}

int dynamic_array_find_index(const dynamic_array* a, const void* key,
                             dynamic_array_compare compare) {
  if (!a || !a->items || a->count == 0)
    return -1;
  search_info info = search(a, key, compare);
  if (info.equal)
    return static_cast<int>(info.equal - a->items);
  return -static_cast<int>(a->count + 1);
}

int dynamic_array_insertion_point(const dynamic_array* a, const void* key,
                                  dynamic_array_compare compare) {
  search_info info = search(a, key, compare);
  if (info.equal)
    return static_cast<int>(info.equal - a->items);
  if (!info.highest_low)
    return 0;
  if (!info.lowest_high)
    return static_cast<int>(a->count);
  // The bisection narrows to one gap, so the two are always neighbours.
  return static_cast<int>(info.lowest_high - a->items);
}

const char* string_pool_add(dynamic_array* pool, const char* text, int length) {
  if (!text)
    return nullptr;
  size_t n = strlen(text);
  if (length >= 0 && static_cast<size_t>(length) < n)
    n = static_cast<size_t>(length);
  pool_key key = {text, n};
  search_info info = search(pool, &key, pool_compare);
  if (info.equal)
    return static_cast<const char*>(*info.equal);
  int at = dynamic_array_insertion_point(pool, &key, pool_compare);
  const char* pooled = text;
  char* copy = nullptr;
  if (!(text[n] == '\0' && pb_port_is_read_only(text))) {
    copy = static_cast<char*>(global_alloc(n + 1));
    if (!copy)
      return nullptr;
    memcpy(copy, text, n);
    copy[n] = '\0';
    pooled = copy;
  }
  if (dynamic_array_insert(pool, const_cast<char*>(pooled), at) < 0) {
    global_free(copy);
    return nullptr;
  }
  return pooled;
}
