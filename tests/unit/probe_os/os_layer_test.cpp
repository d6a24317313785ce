// The OS layer's mutex handles, time and memory statistics over the fake port.
#include <gtest/gtest.h>

#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pb_os_vantorius.h"
#include "tests/unit/probe_lib/fake_port.h"
#include "tests/unit/probe_os/fake_os_port.h"

namespace {

// Resets both fakes around each test and frees the handles that Make has recorded.
class OsLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake_os::reset();
  }
  void TearDown() override {
    // Frees only the cells; the mutex objects they point to belong to fake_os, whose reset deletes
    // them.
    for (PbMutex m : made) pb_port_free(m);
    fake_os::reset();
    fake::reset();
  }
  PbMutex Make() {
    PbMutex m = nullptr;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A test must therefore check the handle before using it.
    EXPECT_EQ(PbMutexCreate(&m), PB_OS_SUCCESS);
    made.push_back(m);
    return m;
  }
  std::vector<PbMutex> made;
};

TEST_F(OsLayerTest, MutexHandlesAreCheckedBeforeTheMutex) {
  void* empty_cell = nullptr;
  // A valid handle whose cell holds no mutex yet, which must give a different error from a null
  // handle.
  PbMutex uninitialised = &empty_cell;
  struct row {
    PbMutex handle;
    int32_t expected;
  } rows[] = {{nullptr, PB_OS_MUST_NOT_BE_NULL}, {uninitialised, PB_OS_ARGUMENT_ERROR}};
  for (const row& r : rows) {
    EXPECT_EQ(PbMutexGet(r.handle), r.expected);
    EXPECT_EQ(PbMutexPut(r.handle), r.expected);
  }
  EXPECT_EQ(fake::port.halts, 0) << "argument errors never stop the caller";
  EXPECT_EQ(PbMutexCreate(nullptr), PB_OS_MUST_NOT_BE_NULL);
}

TEST_F(OsLayerTest, MutexIsRecursiveAndOwned) {
  PbMutex m = Make();
  ASSERT_NE(m, nullptr);
  ASSERT_NE(*m, nullptr) << "the cell holds the TaskMutex";
  EXPECT_EQ(PbMutexGet(m), PB_OS_SUCCESS);
  EXPECT_EQ(PbMutexGet(m), PB_OS_SUCCESS);
  fake::port.task = 8;
  // The refused unlock leaves the count at 2, so the owner's two Puts below bring it to 0 and a
  // third gets 140.
  EXPECT_EQ(PbMutexPut(m), 140) << "another task's unlock is the TaskMutex's answer";
  fake::port.task = 7;
  EXPECT_EQ(PbMutexPut(m), PB_OS_SUCCESS);
  EXPECT_EQ(PbMutexPut(m), PB_OS_SUCCESS);
  EXPECT_EQ(PbMutexPut(m), 140);
}

TEST_F(OsLayerTest, MutexCreationFailures) {
  // A marker that is compared but never dereferenced; it shows that a failed create leaves the
  // caller's variable alone.
  PbMutex m = reinterpret_cast<PbMutex>(uintptr_t(0x1234));
  fake::port.allocations_until_failure = 0;
  EXPECT_EQ(PbMutexCreate(&m), PB_OS_MEMORY_ALLOCATION_FAILED);
  EXPECT_EQ(m, reinterpret_cast<PbMutex>(uintptr_t(0x1234))) << "no handle on failure";
  // Allocation has to work again, or the second create would fail before it reached the mutex
  // creation.
  fake::port.allocations_until_failure = -1;
  fake_os::os.create_result = 161;
  EXPECT_EQ(PbMutexCreate(&m), 161);  // the cell goes back (the sanitizer sees a leak if not)
  EXPECT_EQ(m, reinterpret_cast<PbMutex>(uintptr_t(0x1234)));
}

TEST_F(OsLayerTest, AClockNeverSetReadsAsNoTime) {
  fake::port.clock_result = 118;  // TheTimeHasNeverBeenSet
  uint64_t us = 55;
  EXPECT_EQ(pb_time_us(&us), ERR_OS);
  // With no status to return, pb_time_ms reports a failed clock as 0.
  EXPECT_EQ(pb_time_ms(), 0u);
  fake::port.clock_result = 0;
  fake::port.clock_seconds = 3;
  // The fraction counts in units of 1/2^32 second, so 0x80000000 is half a second and the time is
  // 3.5 s.
  fake::port.clock_fraction = 0x80000000u;
  EXPECT_EQ(pb_time_us(&us), ERR_NONE);
  EXPECT_EQ(us, 3500000u);
  EXPECT_EQ(pb_time_ms(), 3500u);
}

TEST_F(OsLayerTest, SettingTheTime) {
  EXPECT_EQ(pb_set_time(0), ERR_NONE);
  EXPECT_EQ(pb_set_time(1234), ERR_NONE);
  EXPECT_EQ(fake_os::os.clock_settings, (std::vector<int32_t>{0, 1234}));
  // Any port failure here becomes ERR_OS, whereas PbMutexCreate passes the port's own code
  // through.
  fake_os::os.set_clock_result = 133;
  EXPECT_EQ(pb_set_time(5), ERR_OS);
}

TEST_F(OsLayerTest, MemoryStatisticsRecord) {
  malloc_alloc_count = 0;
  malloc_free_count = 0;
  // The byte total is measured from a baseline, since earlier allocations may still be live. The
  // three blocks add 60 bytes and freeing b takes off 20, hence the 40 expected below.
  int32_t bytes_before = malloc_bytes_allocated;
  void* a = global_alloc(10);
  void* b = global_alloc(20);
  void* c = global_alloc(30);
  global_free(b);
  // Freeing null must not count, so the record shows 3 allocations and 1 free.
  global_free(nullptr);
  fake_os::os.free_pages = 17;
  fake_os::os.table_size = 64;
  uint32_t record[PB_MEMORY_STATS_WORDS];
  pb_memory_stats(record);
  uint32_t none = 0xFFFFFFFFu;
  uint32_t bytes = uint32_t(bytes_before + 40);
  // Words with no figure to report hold 0xFFFFFFFF. The byte total is word 3, the allocation and
  // free counts are words 5 and 6, and the port's two answers are words 7 and 8.
  std::vector<uint32_t> expected = {none, none, none, bytes, none, 3, 1, 17, 64};
  EXPECT_EQ(std::vector<uint32_t>(record, record + PB_MEMORY_STATS_WORDS), expected);

  // When the port's queries fail, their words must turn to 0xFFFFFFFF and not keep the 17 and 64
  // of the first call.
  fake_os::os.pages_result = 2;
  fake_os::os.table_result = 2;
  pb_memory_stats(record);
  EXPECT_EQ(record[7], none);
  EXPECT_EQ(record[8], none);
  global_free(a);
  global_free(c);
}

}  // namespace
