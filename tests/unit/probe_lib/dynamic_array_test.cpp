/*
 * Tests a growable array of pointers and a pool of unique strings kept sorted in such an array.
 * The array tests store small integers as the pointers themselves, so items are compared by value
 * and never dereferenced. Each fixture initialises its array after the base SetUp and frees it
 * before the base TearDown. Failed allocations are provoked through fake::port, and the tests then
 * check that the contents are unchanged.
 */
#include <string.h>

#include <string>
#include <vector>

#include "probe/lib/dynamic_array.h"
#include "probe/lib/pb_memory.h"
#include "tests/unit/probe_lib/test_support.h"

namespace {

using PbDynamicArray = ProbeLibTest;

// The key comes first and the stored item second, passed as the item itself and not as the address
// of its slot. Comparing instead of subtracting avoids overflow.
int by_value(const void* key, const void* item) {
  intptr_t a = reinterpret_cast<intptr_t>(key), b = reinterpret_cast<intptr_t>(item);
  return a < b ? -1 : a > b ? 1 : 0;
}

void* v(intptr_t x) { return reinterpret_cast<void*>(x); }

std::vector<intptr_t> contents(const dynamic_array& a) {
  std::vector<intptr_t> out;
  for (uint32_t i = 0; i < a.count; i++)
    out.push_back(reinterpret_cast<intptr_t>(a.items[i]));
  return out;
}

struct PbArray : PbDynamicArray {
  dynamic_array a;
  void SetUp() override {
    PbDynamicArray::SetUp();
    dynamic_array_init(&a);
  }
  void TearDown() override {
    dynamic_array_free(&a);
    PbDynamicArray::TearDown();
  }
  // A failed ASSERT in a helper leaves only the helper, so the calling test would go on with a
  // shorter array.
  void fill(std::initializer_list<intptr_t> xs) {
    for (intptr_t x : xs)
      ASSERT_GE(dynamic_array_insert(&a, v(x), -1), 0);
  }
};

TEST_F(PbArray, GrowsFromFourSlotsByDoubling) {
  // The array grows as soon as an insertion would fill it: the fourth item brings 8 slots and the
  // eighth 16. At least one zero slot therefore follows the last item.
  const uint32_t capacity_after[] = {4, 4, 4, 8, 8, 8, 8, 16};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(dynamic_array_insert(&a, v(i + 1), -1), i);
    EXPECT_EQ(a.capacity, capacity_after[i]) << "insertion " << i + 1;
    for (uint32_t k = a.count; k < a.capacity; k++)
      EXPECT_EQ(a.items[k], nullptr);  // the slots beyond count hold zero
  }
  EXPECT_EQ(contents(a), (std::vector<intptr_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The steps build on each other. A negative index has count + 1 added: -2 on two items gives 1,
// and -3 on an empty array gives -2. A result still negative is returned as it is.
TEST_F(PbArray, InsertAtIndices) {
  struct step {
    int index;
    intptr_t item;
    int result;
    std::vector<intptr_t> after;
  } steps[] = {
      {-3, 9, -2, {}},       // -3 on an empty array stays negative and is returned
      {-1, 10, 0, {10}},     // -1 on an empty array stores at 0
      {-3, 11, -1, {10}},    // -3 on one item: -1, nothing inserted
      {0, 20, 0, {20, 10}},
      {-2, 30, 1, {20, 30, 10}},  // before the last item
      {3, 40, 3, {20, 30, 10, 40}},
      {5, 50, -1, {20, 30, 10, 40}},  // past the end: refused
      {1000, 60, -1, {20, 30, 10, 40}},
  };
  for (const step& s : steps) {
    EXPECT_EQ(dynamic_array_insert(&a, v(s.item), s.index), s.result) << s.index;
    EXPECT_EQ(contents(a), s.after) << s.index;
  }
}

TEST_F(PbArray, FailedGrowthLeavesTheArrayAsItWas) {
  // Three items in four slots: the next insertion has to grow the array.
  fill({1, 2, 3});
  void** items = a.items;
  fake::port.allocations_until_failure = 0;
  EXPECT_EQ(dynamic_array_insert(&a, v(4), -1), -1);
  EXPECT_EQ(a.count, 3u);
  EXPECT_EQ(a.capacity, 4u);
  EXPECT_EQ(a.items, items);
}

// Here a negative index has only count added, unlike insertion: -1 on three items is index 2, the
// last one, and -4 gives -1 and is refused.
TEST_F(PbArray, RemoveByIndex) {
  fill({1, 2, 3});
  EXPECT_EQ(dynamic_array_remove(&a, 3), nullptr);
  EXPECT_EQ(dynamic_array_remove(&a, -4), nullptr);
  EXPECT_EQ(dynamic_array_remove(&a, -1), v(3));
  EXPECT_EQ(dynamic_array_remove(&a, 0), v(1));
  EXPECT_EQ(contents(a), (std::vector<intptr_t>{2}));
  EXPECT_EQ(a.items[1], nullptr);
  dynamic_array empty;
  dynamic_array_init(&empty);
  EXPECT_EQ(dynamic_array_remove(&empty, 0), nullptr);
}

// A miss gives -(count + 1), so -6 for five items and -1 for an empty or null array. It says
// nothing about where the key belongs; 5, 35 and 55 all give -6, and the insertion point has to be
// asked for separately.
TEST_F(PbArray, SearchesASortedArray) {
  fill({10, 20, 30, 40, 50});
  struct {
    intptr_t key;
    int find_index, insertion_point;
    bool found;
  } cases[] = {
      {30, 2, 2, true}, {10, 0, 0, true}, {50, 4, 4, true},
      {5, -6, 0, false}, {35, -6, 3, false}, {55, -6, 5, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(dynamic_array_find_index(&a, v(c.key), by_value), c.find_index) << c.key;
    EXPECT_EQ(dynamic_array_insertion_point(&a, v(c.key), by_value), c.insertion_point) << c.key;
    EXPECT_EQ(dynamic_array_find(&a, v(c.key), by_value), c.found ? v(c.key) : nullptr);
  }
  dynamic_array empty;
  dynamic_array_init(&empty);
  EXPECT_EQ(dynamic_array_find(nullptr, v(1), by_value), nullptr);
  EXPECT_EQ(dynamic_array_find(&empty, v(1), by_value), nullptr);
  EXPECT_EQ(dynamic_array_find_index(nullptr, v(1), by_value), -1);
  EXPECT_EQ(dynamic_array_find_index(&empty, v(1), by_value), -1);
  EXPECT_EQ(dynamic_array_insertion_point(nullptr, v(1), by_value), 0);
  EXPECT_EQ(dynamic_array_insertion_point(&empty, v(1), by_value), 0);
}

struct PbStringPool : PbDynamicArray {
  dynamic_array pool;
  void SetUp() override {
    PbDynamicArray::SetUp();
    dynamic_array_init(&pool);
  }
  // The pool's copies are freed one by one before the array. Texts pooled in place lie in the
  // read-only range and were never allocated, so they must be skipped.
  void TearDown() override {
    for (uint32_t i = 0; i < pool.count; i++)
      if (!fake::port.read_only_begin || pool.items[i] < fake::port.read_only_begin ||
          pool.items[i] >= fake::port.read_only_end)
        global_free(pool.items[i]);
    dynamic_array_free(&pool);
    PbDynamicArray::TearDown();
  }
  std::vector<std::string> strings() {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pool.count; i++)
      out.push_back(static_cast<const char*>(pool.items[i]));
    return out;
  }
};

TEST_F(PbStringPool, KeepsUniqueStringsInByteOrder) {
  char ab[] = "ab";
  const char* pooled = string_pool_add(&pool, ab, -1);
  ASSERT_NE(pooled, nullptr);
  EXPECT_NE(pooled, ab);  // a stack text is copied
  EXPECT_EQ(string_pool_add(&pool, "abc", 2), pooled);
  EXPECT_EQ(string_pool_add(&pool, "ab", 99), pooled);  // the length is cut at the text's end
  const char* a = string_pool_add(&pool, "a", -1);
  EXPECT_STREQ(a, "a");
  // 0xE9 sorts behind "b", which holds only if bytes are compared as unsigned.
  char high[] = "\xE9t\xE9";
  string_pool_add(&pool, high, -1);
  string_pool_add(&pool, "b", -1);
  string_pool_add(&pool, "abd", -1);
  EXPECT_EQ(strings(), (std::vector<std::string>{"a", "ab", "abd", "b", high}));
  EXPECT_EQ(string_pool_add(&pool, nullptr, -1), nullptr);
}

// Text is used in place only if it lies in the read-only range and its NUL stands right at the
// requested length.
TEST_F(PbStringPool, ReadOnlyTextIsPooledInPlace) {
  static const char names[] = "fpga.lowdrive\0sysmon";
  fake::port.read_only_begin = names;
  fake::port.read_only_end = names + sizeof names;
  EXPECT_EQ(string_pool_add(&pool, names, -1), names);
  // Read-only, but not ending at the length: copied.
  const char* cut = string_pool_add(&pool, names, 4);
  EXPECT_NE(cut, names);
  EXPECT_STREQ(cut, "fpga");
}

TEST_F(PbStringPool, NoMemoryGivesNull) {
  string_pool_add(&pool, "one", -1);
  fake::port.allocations_until_failure = 0;
  EXPECT_EQ(string_pool_add(&pool, "two", -1), nullptr);
  EXPECT_EQ(strings(), (std::vector<std::string>{"one"}));
}

}  // namespace
