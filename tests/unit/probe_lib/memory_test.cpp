/*
 * Exercises the accounted allocator and the masked trace printing against the faked platform port.
 * The tests share the allocator's global counters, so they compare differences from a value taken
 * at their start instead of absolute figures. Failures are provoked by lowering the size limit,
 * exhausting the fake heap or overwriting the byte counter, and are then recognised by the dtrap
 * line in the captured output. A dtrap returns here, so the tests also check what the allocator
 * does after it.
 */
#include <stddef.h>
#include <string.h>

#include <set>
#include <string>

#include "probe/lib/pb_ind_debug.h"
#include "probe/lib/pb_memory.h"
#include "tests/unit/probe_lib/test_support.h"

namespace {

using PbMemory = ProbeLibTest;

// Types whose alignment the blocks must keep: a misaligned store of one of them is reported by
// the undefined-behaviour sanitizer.
struct alignas(16) vector_register {
  // Two doubles fill exactly 16 bytes, so a block of 16 bytes or more can hold one.
  double lanes[2];
};

TEST_F(PbMemory, BlocksAreAccountedAndAlignedForEveryType) {
  // A request for 0 bytes must still give a distinct, non-null block. 0xFFFFF is the largest size
  // accepted by default, since 0x100000 is refused in the next test.
  const size_t sizes[] = {0, 1, 3, 4, 5, 8, 15, 16, 17, 31, 100, 4096, 0xFFFFF};
  std::set<void*> seen;
  int32_t before = malloc_bytes_allocated;
  int32_t expected = before;
  void* blocks[sizeof sizes / sizeof sizes[0]];
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
    blocks[i] = global_alloc(sizes[i]);
    ASSERT_NE(blocks[i], nullptr) << sizes[i];
    EXPECT_TRUE(seen.insert(blocks[i]).second) << "distinct";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % alignof(max_align_t), 0u) << sizes[i];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % alignof(vector_register), 0u) << sizes[i];
    // The size word lies directly below the caller's bytes.
    uint32_t stored;
    // The word is copied out with memcpy instead of being read through a cast pointer, which keeps
    // the check free of aliasing and alignment assumptions.
    memcpy(&stored, static_cast<char*>(blocks[i]) - 4, 4);
    EXPECT_EQ(stored, sizes[i]);
    expected += static_cast<int32_t>(sizes[i]);
    EXPECT_EQ(malloc_bytes_allocated, expected);
    // The size guards keep the test's own stores inside the block: 15 bytes cannot hold a
    // vector_register, 16 can.
    if (sizes[i] >= sizeof(vector_register))
      new (blocks[i]) vector_register{{1.5, 2.5}};
    if (sizes[i] >= sizeof(long double))
      new (blocks[i]) long double(3.25L);
    if (sizes[i] >= sizeof(max_align_t))
      new (blocks[i]) max_align_t();
  }
  for (void* b : blocks)
    global_free(b);
  EXPECT_EQ(malloc_bytes_allocated, before);
}

TEST_F(PbMemory, TooLargeRequestIsADtrap) {
  EXPECT_EQ(global_alloc(0x100000), nullptr);
  EXPECT_EQ(fake::take_output(),
            "??:Task7 pb_memory.c#125 Assertion failed: size < malloc_max_alloc_size\n");
  // The limit is read at each call and is exclusive: with 64, a request for 64 is refused and one
  // for 63 succeeds.
  malloc_max_alloc_size = 64;
  EXPECT_EQ(global_alloc(64), nullptr);
  void* p = global_alloc(63);
  EXPECT_NE(p, nullptr);
  global_free(p);
}

TEST_F(PbMemory, ExhaustedHeapIsADtrap) {
  uint32_t allocations = malloc_alloc_count;
  fake::port.allocations_until_failure = 0;
  EXPECT_EQ(global_alloc(10), nullptr);
  // The text gives the size asked of the heap, which is the caller's 10 bytes plus the header, not
  // the 10 bytes alone.
  EXPECT_EQ(fake::take_output(),
            "??:Task7 pb_memory.c#130 malloc(" + std::to_string(10 + PB_ALLOC_HEADER) +
                ") failed\n");
  EXPECT_EQ(malloc_alloc_count, allocations);
}

TEST_F(PbMemory, CountersAndFreeList) {
  uint32_t allocs = malloc_alloc_count, frees = malloc_free_count;
  int32_t before = malloc_bytes_allocated;
  void* a = global_alloc(10);
  void* b = global_alloc(20);
  void* c = global_alloc(30);
  global_free(c);
  // Freeing null is accepted and not counted, so the free count rises by 1 for the two calls.
  global_free(nullptr);
  EXPECT_EQ(malloc_alloc_count - allocs, 3u);
  EXPECT_EQ(malloc_free_count - frees, 1u);

  // The list ends at the pointer value 1, not at null. A null entry is passed over, so a, null, b
  // frees two blocks and brings the count from 1 to 3.
  global_free_list(reinterpret_cast<void*>(1));
  EXPECT_EQ(malloc_free_count - frees, 1u);
  global_free_list(a, nullptr, b, reinterpret_cast<void*>(1));
  EXPECT_EQ(malloc_free_count - frees, 3u);
  EXPECT_EQ(malloc_bytes_allocated, before);
}

TEST_F(PbMemory, AccountingMismatchesAreDtrapsAndTheOperationCompletes) {
  int32_t saved = malloc_bytes_allocated;
  void* p = global_alloc(10);
  malloc_bytes_allocated = 4;  // smaller than the block
  global_free(p);
  EXPECT_EQ(fake::take_output(),
            "??:Task7 pb_memory.c#177 Assertion failed: malloc_bytes_allocated >= size\n");
  // The free goes on after the dtrap and still subtracts: 4 - 10 = -6. The next allocation finds
  // that negative old value and reports it, yet returns a block.
  EXPECT_EQ(malloc_bytes_allocated, -6);
  p = global_alloc(2);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(fake::take_output(), "??:Task7 pb_memory.c#137 Assertion failed: old_value >= 0\n");
  global_free(p);
  // Both blocks are freed by now, so the saved figure is the true one again; leaving the forced
  // value would make later allocations dtrap.
  malloc_bytes_allocated = saved;
}

TEST_F(PbMemory, StrdupCopiesIntoAccountedMemory) {
  int32_t before = malloc_bytes_allocated;
  char* copy = pb_strdup("system.ini");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "system.ini");
  // Ten characters and the terminating zero.
  EXPECT_EQ(malloc_bytes_allocated - before, 11);
  global_free(copy);
  fake::port.allocations_until_failure = 0;
  EXPECT_EQ(pb_strdup("x"), nullptr);
}

TEST_F(PbMemory, AllocatorTracesOnlyItsOwnCalls) {
  uint32_t mask = 0x200;
  // With no mask connected yet, tracing counts as disabled.
  EXPECT_EQ(pb_ind_debug_enabled(0x200), 0);
  pb_ind_debug_mask = &mask;
  EXPECT_EQ(pb_ind_debug_enabled(0x200), 1);
  EXPECT_EQ(pb_ind_debug_enabled(0x100), 0);
  fake::port.clock_seconds = 2;
  // The fraction is in units of 1/2^32 second, so 0x80000000 is half a second and the trace time
  // is 2 * 1000 + 500 = 2500 ms.
  fake::port.clock_fraction = 0x80000000u;

  void* p = global_alloc(8);
  global_free(p);
  global_free(nullptr);
  // The formatter's own allocations are not traced.
  ASSERT_EQ(fake::port.traces.size(), 3u);
  char expected[64];
  // The expected text is made with the same %p conversion, because the spelling of a pointer, null
  // included, depends on the C library.
  snprintf(expected, sizeof expected, "global_alloc(0x8) -> %p\n", p);
  EXPECT_EQ(fake::port.traces[0].text, expected);
  EXPECT_EQ(fake::port.traces[0].mask, 0x200u);
  EXPECT_EQ(fake::port.traces[0].time_ms, 2500u);
  snprintf(expected, sizeof expected, "global_free(%p)\n", p);
  EXPECT_EQ(fake::port.traces[1].text, expected);
  snprintf(expected, sizeof expected, "global_free(%p)\n", static_cast<void*>(nullptr));
  EXPECT_EQ(fake::port.traces[2].text, expected);
  EXPECT_EQ(mask, 0x200u);  // set again after each trace
}

TEST_F(PbMemory, TraceTextsAreFormattedAndBounded) {
  uint32_t mask = 0x1;
  pb_ind_debug_mask = &mask;
  pb_ind_debug_print(0x1, "step %d of %s", 3, "update");
  ASSERT_EQ(fake::port.traces.size(), 1u);
  EXPECT_EQ(fake::port.traces[0].text, "step 3 of update");

  // The limit applies to the format string itself: 200 characters are refused outright and leave
  // no trace.
  std::string too_long(200, 'f');
  pb_ind_debug_print(0x1, too_long.c_str());
  EXPECT_EQ(fake::port.traces.size(), 1u);  // refused

  std::string fits(199, 'f');
  // Here the format is 4 characters long and accepted, while the 398 characters it expands to are
  // cut to 199.
  pb_ind_debug_print(0x1, "%s%s", fits.c_str(), fits.c_str());
  ASSERT_EQ(fake::port.traces.size(), 2u);
  EXPECT_EQ(fake::port.traces[1].text.size(), 199u);  // the text is cut to the buffer
}

}  // namespace
