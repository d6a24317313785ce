// The memory pool against a small model of the kernel's MemoryRegion calls: regions are
// ranges in a table that split, combine (the lower one directly below the upper one, equal
// attributes, both unmapped) and map as the kernel's do.  The model can fail the n-th split
// and the n-th record allocation, so that a failing step can be seen to leave the pool as it
// was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "oslib/calls/stub_support.h"
#include "oslib/memory/memory_pool.h"

namespace {

struct Region {
  bool live = false;
  uint32_t first = 0, last = 0, attributes = 0;
  bool mapped = false, physical = false;
};

std::vector<Region> regions;
int split_countdown = -1;   // the split that answers an error (-1: none)
int record_countdown = -1;  // the record allocation that fails
int lock_depth = 0;
std::set<void*> records;  // pools have no delete: what a test leaves is freed after it

Object NewRegion(uint32_t first, uint32_t last, uint32_t attributes, bool physical = false) {
  Region r;
  r.live = true;
  r.first = first;
  r.last = last;
  r.attributes = attributes;
  r.physical = physical;
  regions.push_back(r);
  return Object(regions.size());  // handles from 1
}

Region* Find(Object handle) {
  if (handle == 0 || handle > regions.size()) return nullptr;
  Region* r = &regions[handle - 1];
  return r->live ? r : nullptr;
}

std::vector<std::pair<uint32_t, uint32_t>> Ranges(MemoryPool* pool) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  auto* head = reinterpret_cast<MemoryPoolRange*>(pool);
  for (MemoryPoolRange* r = pool->Next; r != head; r = r->Next) {
    out.emplace_back(r->First, r->Last);
    // Every range is held by exactly its region.
    Region* region = Find(r->MemoryRegion);
    EXPECT_TRUE(region && region->first == r->First && region->last == r->Last)
        << std::hex << r->First << ".." << r->Last;
    EXPECT_EQ(r->Next->Prev, r);
  }
  return out;
}

using RangeList = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kRW = 0x3, kRWX = 0x7, kRegionWrite = 0x2, kRegionExecute = 0x4;

struct MemoryPoolTest : ::testing::Test {
  void SetUp() override {
    FreeRecords();
    regions.clear();
    split_countdown = record_countdown = -1;
    lock_depth = 0;
    LibraryMemoryPool = nullptr;
    DeviceWindowPool = nullptr;
  }
  void TearDown() override {
    EXPECT_EQ(lock_depth, 0) << "every operation lets the lock go";
    FreeRecords();
  }
  static void FreeRecords() {
    for (void* r : records) std::free(r);
    records.clear();
  }
  MemoryPool* Pool(uint32_t first, uint32_t last) {
    MemoryPool* pool = nullptr;
    EXPECT_EQ(InitializeMemoryPool(NewRegion(first, last, kRW), &pool), Success);
    return pool;
  }
};

}  // namespace

// The region calls as the kernel answers them.
Error SplitMemoryRegion(Object object, uint32_t length, Object* lower) {
  Region* r = Find(object);
  if (!r) return ObjectIsUseless;
  if (split_countdown >= 0 && split_countdown-- == 0) return ObjectTableIsFull;
  if (r->mapped) return MemoryRegionIsMapped;
  if (length == 0) return MemoryRegionMayNotBeEmpty;
  uint64_t size = uint64_t(r->last) - r->first + 1;
  if (length > size) return SizeIsTooLarge;
  uint32_t first = r->first, attributes = r->attributes;
  bool whole = length == size;
  *lower = NewRegion(first, first + length - 1, attributes);
  r = Find(object);
  if (whole) r->live = false;
  else r->first = first + length;
  return Success;
}

Error CombineMemoryRegions(Object upper, Object lower) {
  Region *u = Find(upper), *l = Find(lower);
  if (!u || !l) return ObjectIsUseless;
  if (u->attributes != l->attributes) return MemoryRegionsHaveDifferentAttributes;
  if (u == l || l->last + 1 != u->first) return MemoryRegionsNotContiguous;
  if (u->mapped || l->mapped) return MemoryRegionIsMapped;
  u->first = l->first;
  l->live = false;
  return Success;
}

Error GetMemoryRegionAddresses(Object object, uint32_t* first, uint32_t* last) {
  Region* r = Find(object);
  if (!r) return ObjectIsUseless;
  if (first) *first = r->first;
  if (last) *last = r->last;
  return Success;
}

Error GetMemoryRegionAttributes(Object object, uint32_t* attributes) {
  Region* r = Find(object);
  if (!r) return ObjectIsUseless;
  *attributes = r->attributes;
  return Success;
}

Error SetMemoryRegionAttributes(Object object, uint32_t attributes, uint32_t) {
  Region* r = Find(object);
  if (!r) return ObjectIsUseless;
  r->attributes = attributes;
  return Success;
}

Error GetMemoryRegionPageShift(Object object, uint32_t* shift) {
  if (!Find(object)) return ObjectIsUseless;
  *shift = 14;
  return Success;
}

Error MapMemoryRegion(Object object, Object physical) {
  Region *v = Find(object), *p = Find(physical);
  if (!v || !p) return ObjectIsUseless;
  if (v->last - v->first != p->last - p->first) return SizeIsTooLarge;
  if (v->attributes & ~p->attributes) return InsufficientPermissions;
  v->mapped = true;
  return Success;
}

Error UnmapMemoryRegion(Object object) {
  Region* r = Find(object);
  if (!r) return ObjectIsUseless;
  r->mapped = false;
  return Success;
}

Error InitializeTaskMutex(TaskMutex* mutex) {
  *mutex = TaskMutex{0, 1, 0, 0x99};
  return Success;
}
Error LockTaskMutex(TaskMutex*) {
  lock_depth++;
  return Success;
}
Error UnlockTaskMutex(TaskMutex*) {
  lock_depth--;
  return Success;
}

void* AllocatePoolRecord(uint32_t size) {
  if (record_countdown >= 0 && record_countdown-- == 0) return nullptr;
  void* record = std::malloc(size);
  records.insert(record);
  return record;
}
void FreePoolRecord(void* record) {
  EXPECT_EQ(records.erase(record), 1u) << "a record the pool holds";
  std::free(record);
}

TEST_F(MemoryPoolTest, InitializeHoldsTheRegionAndItsAttributes) {
  MemoryPool* pool = Pool(0x100000, 0x1fffff);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x100000, 0x1fffff}}));
  EXPECT_EQ(pool->Attributes, kRW);
  EXPECT_EQ(pool->First | pool->Last | pool->MemoryRegion, 0u);
  EXPECT_EQ(LibraryMemoryPool, pool) << "the first pool serves stacks and mappings";
  record_countdown = 0;
  MemoryPool* second = nullptr;
  EXPECT_EQ(InitializeMemoryPool(NewRegion(0, 0xfff, kRW), &second), MemoryAllocationFailed);
  EXPECT_EQ(InitializeMemoryPool(999, &second), ObjectIsUseless);
}

// The four shapes of taking a part out of a range, and what each leaves.
TEST_F(MemoryPoolTest, TakeRangeShapes) {
  const struct {
    uint32_t first, last;
    RangeList left;
  } rows[] = {
      {0x1000, 0x1fff, {{0x2000, 0x4fff}}},                    // lower end
      {0x4000, 0x4fff, {{0x1000, 0x3fff}}},                    // upper end
      {0x2000, 0x2fff, {{0x1000, 0x1fff}, {0x3000, 0x4fff}}},  // strictly inside
      {0x1000, 0x4fff, {}},                                    // the whole range
  };
  for (const auto& row : rows) {
    SetUp();
    MemoryPool* pool = Pool(0x1000, 0x4fff);
    Object got = 0;
    ASSERT_EQ(TakeRangeFromPoolEntry(pool, pool->Next, row.first, row.last, &got), Success);
    Region* r = Find(got);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, row.first);
    EXPECT_EQ(r->last, row.last);
    EXPECT_EQ(Ranges(pool), row.left) << std::hex << row.first;
  }
  MemoryPool* pool = Pool(0x1000, 0x4fff);
  Object got = 0;
  EXPECT_EQ(TakeRangeFromPoolEntry(pool, pool->Next, 0x800, 0x1fff, &got), Failure);
  EXPECT_EQ(TakeRangeFromPoolEntry(pool, pool->Next, 0x4000, 0x5fff, &got), Failure);
}

TEST_F(MemoryPoolTest, FailedInnerSplitJoinsTheHalvesBack) {
  MemoryPool* pool = Pool(0x1000, 0x4fff);
  Object got = 0;
  split_countdown = 1;  // the second split of the strictly-inside shape
  EXPECT_EQ(TakeRangeFromPoolEntry(pool, pool->Next, 0x2000, 0x2fff, &got), ObjectTableIsFull);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x1000, 0x4fff}}));
  record_countdown = 0;
  EXPECT_EQ(TakeRangeFromPoolEntry(pool, pool->Next, 0x2000, 0x2fff, &got),
            MemoryAllocationFailed);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x1000, 0x4fff}}));
}

TEST_F(MemoryPoolTest, GivingBackJoinsNeighbours) {
  MemoryPool* pool = Pool(0x10000, 0x1ffff);
  Object a = 0, b = 0, c = 0;
  ASSERT_EQ(AllocateFromMemoryPool(pool, 0x4000, &a), Success);
  ASSERT_EQ(AllocateFromMemoryPool(pool, 0x4000, &b), Success);
  ASSERT_EQ(AllocateFromMemoryPool(pool, 0x4000, &c), Success);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x1c000, 0x1ffff}}));
  ASSERT_EQ(AddToMemoryPool(pool, a), Success);  // no neighbour: a range of its own
  EXPECT_EQ(Ranges(pool), (RangeList{{0x10000, 0x13fff}, {0x1c000, 0x1ffff}}));
  ASSERT_EQ(AddToMemoryPool(pool, c), Success);  // joins the range above it
  EXPECT_EQ(Ranges(pool), (RangeList{{0x10000, 0x13fff}, {0x18000, 0x1ffff}}));
  ASSERT_EQ(AddToMemoryPool(pool, b), Success);  // touches both: one range of all three
  EXPECT_EQ(Ranges(pool), (RangeList{{0x10000, 0x1ffff}}));
  EXPECT_EQ(records.size(), 2u) << "the pool and its one range";
}

TEST_F(MemoryPoolTest, GivingBackTakesThePoolsAttributes) {
  MemoryPool* pool = Pool(0x10000, 0x1ffff);
  Object a = 0;
  ASSERT_EQ(AllocateFromMemoryPool(pool, 0x4000, &a), Success);
  Find(a)->attributes = kRWX;
  ASSERT_EQ(AddToMemoryPool(pool, a), Success);
  EXPECT_EQ(Find(pool->Next->MemoryRegion)->attributes, kRW);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x10000, 0x1ffff}}));
  EXPECT_EQ(AddToMemoryPool(nullptr, a), MustNotBeNULL);
}

TEST_F(MemoryPoolTest, AddingARegionOfItsOwnWithoutARecordChangesNothing) {
  MemoryPool* pool = Pool(0x10000, 0x1ffff);
  Object far = NewRegion(0x40000, 0x43fff, kRW);
  record_countdown = 0;
  EXPECT_EQ(AddToMemoryPool(pool, far), MemoryAllocationFailed);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x10000, 0x1ffff}}));
  ASSERT_EQ(AddToMemoryPool(pool, far), Success);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x10000, 0x1ffff}, {0x40000, 0x43fff}}));
}

TEST_F(MemoryPoolTest, AllocatorErrors) {
  MemoryPool* pool = Pool(0x10000, 0x1ffff);
  Object r = 0;
  const struct {
    Error got, expected;
  } rows[] = {
      {AllocateFromMemoryPool(pool, 0, &r), IllegalLength},
      {AllocateFromMemoryPool(nullptr, 16, &r), MustNotBeNULL},
      {AllocateFromMemoryPool(pool, 0x10001, &r), ResourceNotAvailable},
      {AllocateAlignedFromMemoryPool(pool, 0, 14, &r), IllegalLength},
      {AllocateAlignedFromMemoryPool(pool, 16, 32, &r), ArgumentError},
      {AllocateAlignedFromMemoryPool(pool, 0x8000, 17, &r), ResourceNotAvailable},
      {AllocateAlignedFromEntryStart(pool, 16, 32, &r), ArgumentError},
      {AllocateMemoryRangeFromPool(pool, 0x2000, 0x1000, &r), ArgumentError},
      {AllocateMemoryRangeFromPool(nullptr, 0x1000, 0x2000, &r), MustNotBeNULL},
      // Straddling the start of the free range, and running past its end.
      {AllocateMemoryRangeFromPool(pool, 0xf000, 0x10fff, &r), ResourceNotAvailable},
      {AllocateMemoryRangeFromPool(pool, 0x1f000, 0x20fff, &r), ResourceNotAvailable},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
    EXPECT_EQ(rows[i].got, rows[i].expected) << "row " << i;
  EXPECT_EQ(Ranges(pool), (RangeList{{0x10000, 0x1ffff}})) << "failures leave the pool";
}

TEST_F(MemoryPoolTest, ExactRangeAndFirstFit) {
  MemoryPool* pool = Pool(0x10000, 0x1ffff);
  Object r = 0;
  ASSERT_EQ(AllocateMemoryRangeFromPool(pool, 0x14000, 0x17fff, &r), Success);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x10000, 0x13fff}, {0x18000, 0x1ffff}}));
  Object big = 0;
  ASSERT_EQ(AllocateFromMemoryPool(pool, 0x5000, &big), Success);
  EXPECT_EQ(Find(big)->first, 0x18000u) << "the first range with room, lowest address first";
}

TEST_F(MemoryPoolTest, AlignedFirstFit) {
  MemoryPool* pool = Pool(0x11000, 0x3ffff);
  Object r = 0;
  ASSERT_EQ(AllocateAlignedFromMemoryPool(pool, 0x10000, 16, &r), Success);
  EXPECT_EQ(Find(r)->first, 0x20000u);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x11000, 0x1ffff}, {0x30000, 0x3ffff}}));
}

// The heap-growth allocator: an aligned range start is preferred, an exact fit is taken, and
// the part below a later aligned start stays in the pool.
TEST_F(MemoryPoolTest, AlignedFromEntryStart) {
  {
    MemoryPool* pool = Pool(0x11000, 0x1ffff);
    ASSERT_EQ(AddToMemoryPool(pool, NewRegion(0x40000, 0x43fff, kRW)), Success);
    Object r = 0;
    ASSERT_EQ(AllocateAlignedFromEntryStart(pool, 0x4000, 14, &r), Success);
    EXPECT_EQ(Find(r)->first, 0x40000u) << "the exact fit at an aligned start";
    EXPECT_EQ(Ranges(pool), (RangeList{{0x11000, 0x1ffff}}));
  }
  SetUp();
  {
    // An aligned range start anywhere in the pool wins over an earlier range that fits only
    // further up.
    MemoryPool* pool = Pool(0x11000, 0x1ffff);
    ASSERT_EQ(AddToMemoryPool(pool, NewRegion(0x40000, 0x47fff, kRW)), Success);
    Object r = 0;
    ASSERT_EQ(AllocateAlignedFromEntryStart(pool, 0x4000, 14, &r), Success);
    EXPECT_EQ(Find(r)->first, 0x40000u);
    EXPECT_EQ(Ranges(pool), (RangeList{{0x11000, 0x1ffff}, {0x44000, 0x47fff}}));
  }
  SetUp();
  {
    MemoryPool* pool = Pool(0x11000, 0x1ffff);
    Object r = 0;
    ASSERT_EQ(AllocateAlignedFromEntryStart(pool, 0x4000, 14, &r), Success);
    EXPECT_EQ(Find(r)->first, 0x14000u);
    EXPECT_EQ(Ranges(pool), (RangeList{{0x11000, 0x13fff}, {0x18000, 0x1ffff}}))
        << "the part below the aligned start is still free";
  }
}

TEST_F(MemoryPoolTest, WholeSpaceRangeServesAnySize) {
  MemoryPool* pool = Pool(0, 0xffffffffu);
  Object r = 0;
  ASSERT_EQ(AllocateFromMemoryPool(pool, 0xffffffffu, &r), Success);
  EXPECT_EQ(Find(r)->last, 0xfffffffeu);
  EXPECT_EQ(Ranges(pool), (RangeList{{0xffffffffu, 0xffffffffu}}));
}

TEST_F(MemoryPoolTest, MapMemoryAlignsToThePageAndGivesBackOnFailure) {
  MemoryPool* pool = Pool(0x10000, 0x7ffff);
  Object physical = NewRegion(0x800000, 0x80bfff, kRWX, true);  // 48 KB
  Object v = 0;
  uint32_t address = 0, length = 0;
  ASSERT_EQ(MapMemory(pool, physical, &v, &address, &length), Success);
  EXPECT_EQ(address % 0x4000, 0u);
  EXPECT_EQ(length, 0xc000u);
  EXPECT_TRUE(Find(v)->mapped);
  EXPECT_EQ(Find(v)->attributes, kRWX) << "the physical region's attributes";
  ASSERT_EQ(UnmapMemory(pool, v), Success);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x10000, 0x7ffff}}));

  // Masked bits are replaced; a mapping the kernel refuses gives the range back.
  ASSERT_EQ(MapMemoryWithAttributes(pool, physical, &v, nullptr, nullptr, kRegionExecute, 0),
            Success);
  EXPECT_EQ(Find(v)->attributes, kRW);
  ASSERT_EQ(UnmapMemory(pool, v), Success);
  Object read_only = NewRegion(0x900000, 0x903fff, 0x1, true);
  EXPECT_EQ(MapMemoryWithAttributes(pool, read_only, &v, nullptr, nullptr, kRegionWrite,
                                    kRegionWrite),
            InsufficientPermissions);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x10000, 0x7ffff}}));
  EXPECT_EQ(MapMemory(pool, physical, nullptr, nullptr, nullptr), MustNotBeNULL);
}

TEST_F(MemoryPoolTest, PageSizeLearntOnceAndRangeGivenBack) {
  MemoryPool* pool = Pool(0x10000, 0x1ffff);
  EXPECT_EQ(MemoryPoolPageSize(pool), 0x4000u);
  EXPECT_EQ(MemoryPoolPageShift(pool), 14u);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x10000, 0x1ffff}}));
}

TEST_F(MemoryPoolTest, TryCombineRegions) {
  Object lower = NewRegion(0x1000, 0x1fff, kRW), upper = NewRegion(0x2000, 0x2fff, kRW);
  EXPECT_EQ(TryCombineRegions(Object(0xffffffffu), upper), Error(1));
  EXPECT_EQ(TryCombineRegions(lower, Object(0xffffffffu)), Error(1));
  Find(lower)->mapped = true;
  EXPECT_EQ(TryCombineRegions(lower, upper), Success) << "a mapping is undone and retried";
  EXPECT_EQ(Find(upper)->first, 0x1000u);
  EXPECT_FALSE(Find(lower));
  Object far = NewRegion(0x8000, 0x8fff, kRW);
  EXPECT_EQ(TryCombineRegions(upper, far), MemoryRegionsNotContiguous);
}

TEST_F(MemoryPoolTest, StartMemoryPoolOverTheHeapRegions) {
  Object heap[3] = {NewRegion(0x100000, 0x13ffff, kRW), NewRegion(0x200000, 0x23ffff, kRWX),
                    NewRegion(0x140000, 0x17ffff, kRW)};
  MemoryPool* pool = nullptr;
  uint32_t failed = 9;
  ASSERT_EQ(StartMemoryPool(heap, 3, &pool, &failed), Success);
  EXPECT_EQ(failed, 3u);
  EXPECT_EQ(Ranges(pool), (RangeList{{0x100000, 0x17ffff}, {0x200000, 0x23ffff}}));
  Object bad[2] = {NewRegion(0x400000, 0x43ffff, kRW), 999};
  MemoryPool* other = nullptr;
  EXPECT_EQ(StartMemoryPool(bad, 2, &other, &failed), ObjectIsUseless);
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(Ranges(other), (RangeList{{0x400000, 0x43ffff}})) << "the pool made so far stays";
}

// The image's heap regions cover the whole address space, but an AddressSpace of this board
// can have nothing mapped below 64 KB or from the board's page at 0xBFFF4000 up: the pool keeps
// only what lies between, so a stack or a mapping never lands where it would fault.
TEST_F(MemoryPoolTest, StartMemoryPoolKeepsOnlyWhatTheBoardCanMap) {
  const struct {
    std::vector<std::pair<uint32_t, uint32_t>> heap;
    RangeList pool;
    RangeList windows;  // the device windows' pool: from 0xC0000000 up
  } rows[] = {
      // the image's layout: the 48 KB area at 0x4000 and the rest of the space
      {{{0x4000, 0xffff}, {0x1040000, 0xffffffff}}, {{0x1040000, 0xbfff3fff}},
       {{0xc0000000, 0xffffffff}}},
      {{{0x8000, 0x1ffff}}, {{0x10000, 0x1ffff}}, {}},                 // reaching over 64 KB
      {{{0xbfff0000, 0xbfffffff}}, {{0xbfff0000, 0xbfff3fff}}, {}},     // into the board's page
      {{{0, 0xffffffff}}, {{0x10000, 0xbfff3fff}}, {{0xc0000000, 0xffffffff}}},  // the whole space
      {{{0x100000, 0x1fffff}}, {{0x100000, 0x1fffff}}, {}},             // wholly inside
      // the device windows alone beside memory: the window range is never the library's pool
      {{{0x100000, 0x1fffff}, {0xe0000000, 0xefffffff}}, {{0x100000, 0x1fffff}},
       {{0xe0000000, 0xefffffff}}},
  };
  for (const auto& row : rows) {
    SetUp();
    std::vector<Object> heap;
    for (auto [first, last] : row.heap) heap.push_back(NewRegion(first, last, kRW));
    MemoryPool* pool = nullptr;
    uint32_t failed = 9;
    ASSERT_EQ(StartMemoryPool(heap.data(), uint32_t(heap.size()), &pool, &failed), Success)
        << std::hex << row.heap[0].first;
    EXPECT_EQ(failed, heap.size());
    EXPECT_EQ(Ranges(pool), row.pool) << std::hex << row.heap[0].first;
    EXPECT_EQ(LibraryMemoryPool, pool) << "the first pool made stays the library's";
    EXPECT_EQ(DeviceWindowPool ? Ranges(DeviceWindowPool) : RangeList{}, row.windows)
        << std::hex << row.heap[0].first;
    Object taken = 0;
    ASSERT_EQ(AllocateFromMemoryPool(pool, 0x4000, &taken), Success);
    EXPECT_EQ(Find(taken)->first, row.pool[0].first) << "the first range handed out is reachable";
  }
  // Nothing reachable at all: no pool, and the start-up says why.
  SetUp();
  Object low = NewRegion(0x4000, 0xffff, kRW);
  MemoryPool* pool = nullptr;
  uint32_t failed = 9;
  EXPECT_EQ(StartMemoryPool(&low, 1, &pool, &failed), ResourceNotAvailable);
  EXPECT_EQ(pool, nullptr);
}
