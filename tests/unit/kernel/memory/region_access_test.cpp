// Access through regions: the guarded single read and write against the board's memory map,
// and the restartable fill and copies, made through real CallBlocks so that their progress is
// seen in the block's words.
#include <string.h>

#include <vector>

#include "kernel/calls/call_table.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/unit/kernel/memory/region_world.h"

namespace {

using RegionAccess = RegionTest;

// Physical addresses in these tests can be used directly as host pointers.
uint8_t* At(uint32_t physical) { return reinterpret_cast<uint8_t*>(uintptr_t(physical)); }

// Runs a call on a region from the user task, as its trap would, repeating while Preempted
// with a forced reschedule every `countdown` tests; answers the Error entry.
struct Dispatch {
  // Kept from one attempt to the next. A restarted call finds its progress here and nowhere else.
  std::vector<MessageBuffer> block;
  int attempts = 0;
  std::vector<MessageBuffer> after_first;  // the block after the first preempted attempt

  int32_t Run(KernelObject* region, uint32_t countdown = 0) {
    int32_t trap;
    do {
      // Set anew for each attempt, so that every attempt makes the same number of tests before it
      // is preempted.
      RescheduleRequested = 0;
      RescheduleTestCountdown = countdown;
      Object word = 0;
      trap = DispatchKernelCall(kClassMemoryRegion, region, block.data(), &word);
      // The counter is raised only below, so it is still 0 during the first attempt and later
      // attempts leave the copy alone.
      if (trap == Preempted && attempts == 0) after_first = block;
      attempts++;
    } while (trap == Preempted && attempts < 1000);
    // The trap only says that the call was carried out. The call's own error is in the block's
    // last entry.
    EXPECT_EQ(trap, 0);
    return int32_t(block.back().Address);
  }
};

Dispatch Block(std::vector<MessageBuffer> entries) {
  Dispatch d;
  d.block = entries;
  // The filler makes an Error entry that the call never wrote show up as a wrong answer.
  d.block.push_back({kBufferLast, 0xeeeeeeee, 0, 0});
  return d;
}

TEST_F(RegionAccess, ValueErrorsComeInOrder) {
  AsUser();
  KernelObject* rw = PoolRegion(W.user, 0, 1);
  KernelObject* write_only = PoolRegion(W.user, 1, 1, kRegionWrite);
  KernelObject* read_only = PoolRegion(W.user, 1, 1, kRegionRead);
  // This region ends at the very top of the address space and serves two rows: 0xfffffffe plus 4
  // bytes wraps round to 2, while 0xfffffff0 lies inside the region but in no entry of the memory
  // map.
  KernelObject* high = CreateMemoryRegionObject(W.user, KernelSpace, 0xfffffff0u, 0xffffffffu,
                                                kRwx, nullptr);
  uint32_t base = PoolPage(0);
  uint32_t value;
  // Some rows hold two faults, and the one named is found first. The straddling read starts at
  // kPageSize - 2, which is also 2 modulo 4, yet the region error wins over the alignment error.
  struct ReadCase {
    const char* what;
    KernelObject* region;
    uint32_t address, size;
    uint32_t* out;
    Error error;
  } reads[] = {
      {"no read right", write_only, PoolPage(1), 4, &value, InsufficientPermissions},
      {"size 3", rw, base, 3, &value, IllegalSizeForRead},
      {"below the region", rw, base - 4, 4, &value, AddressNotInMemoryRegion},
      {"straddles the end", rw, base + kPageSize - 2, 4, &value, AddressNotInMemoryRegion},
      {"wraps past the top", high, 0xfffffffeu, 4, &value, AddressNotInMemoryRegion},
      {"no output", rw, base, 4, nullptr, MustNotBeNULL},
      {"4 bytes at 2 modulo 4", rw, base + 2, 4, &value, ImplementationDependentAlignmentRestriction},
      {"no map entry", high, 0xfffffff0u, 4, &value, IllegalOrRestrictedPhysicalAddress},
  };
  for (const ReadCase& c : reads)
    EXPECT_EQ(ReadMemoryRegionValue(c.region, c.address, c.size, c.out), c.error) << c.what;
  struct WriteCase {
    const char* what;
    KernelObject* region;
    uint32_t address, size;
    Error error;
  } writes[] = {
      {"no write right", read_only, PoolPage(1), 4, InsufficientPermissions},
      {"size 8", rw, base, 8, IllegalSizeForWrite},
      {"past the end", rw, base + kPageSize, 1, AddressNotInMemoryRegion},
      {"2 bytes at an odd address", rw, base + 1, 2, ImplementationDependentAlignmentRestriction},
  };
  for (const WriteCase& c : writes)
    EXPECT_EQ(WriteMemoryRegionValue(c.region, c.address, c.size, 0x11223344), c.error) << c.what;
  // The pool is filled with 0xa5, so this byte shows that nothing was written.
  EXPECT_EQ(At(base)[0], 0xa5) << "no write went through";
  // Done last, as it spoils the user space for further accesses. The region is made after the flag
  // is set, so the error comes from the read and not from making the region.
  W.user_object->StateFlags |= kObjectUseless;
  KernelObject* user_region = UserRegion(kUserPage0, kPageSize);
  EXPECT_EQ(ReadMemoryRegionValue(user_region, kUserPage0, 4, &value), AddressSpaceIsUseless);
}

TEST_F(RegionAccess, ValuesOfEachSize) {
  AsUser();
  KernelObject* rw = PoolRegion(W.user, 0, 1);
  uint32_t base = PoolPage(0);
  ASSERT_EQ(WriteMemoryRegionValue(rw, base + 8, 4, 0x11223344), Success);
  ASSERT_EQ(WriteMemoryRegionValue(rw, base + 6, 2, 0xbeef), Success);
  ASSERT_EQ(WriteMemoryRegionValue(rw, base + 5, 1, 0x7f), Success);
  uint32_t value;
  // The last row reads the three neighbours as one little-endian word: a5 at offset 4, 7f at 5,
  // and ef be at 6 and 7 give 0xbeef7fa5. The a5 is the pool's fill, which the writes around it
  // must not disturb.
  struct Case {
    uint32_t offset, size, want;
  } cases[] = {{8, 4, 0x11223344}, {6, 2, 0xbeef}, {5, 1, 0x7f}, {4, 1, 0xa5}, {4, 4, 0xbeef7fa5}};
  for (const Case& c : cases) {
    ASSERT_EQ(ReadMemoryRegionValue(rw, base + c.offset, c.size, &value), Success) << c.offset;
    EXPECT_EQ(value, c.want) << c.offset;
  }
}

TEST_F(RegionAccess, TheMemoryMapDecidesThePhysicalRights) {
  AsKernel();
  uint32_t value;
  EXPECT_EQ(SafeReadMemory(KernelSpace, W.read_only_page, 4, 0, &value), Success);
  // The same read succeeded just above; the flag makes it ask for the write right as well, which
  // this page lacks.
  EXPECT_EQ(SafeReadMemory(KernelSpace, W.read_only_page, 4, kSafeRequireWrite, &value),
            InsufficientPermissions);
  EXPECT_EQ(SafeWriteMemory(KernelSpace, W.read_only_page, 4, 0, 1), InsufficientPermissions);
  EXPECT_EQ(SafeWriteMemory(KernelSpace, W.privileged_page, 4, 0, 1), InsufficientPermissions);
  // The same write was refused one line earlier, so only kSafePrivileged makes the difference.
  EXPECT_EQ(SafeWriteMemory(KernelSpace, W.privileged_page, 4, kSafePrivileged, 0x5a5a), Success);
  EXPECT_EQ(SafeReadMemory(KernelSpace, W.privileged_page, 4, kSafePrivileged, &value), Success);
  EXPECT_EQ(value, 0x5a5au);
  // A range that starts in an entry and ends beyond it is covered by none.
  EXPECT_EQ(ValidatePhysicalRange(0, PoolPage(kPoolPages) - 2, 4, kRegionRead, false),
            IllegalOrRestrictedPhysicalAddress);
  EXPECT_EQ(ValidatePhysicalRange(1, PoolPage(0), 4, kRegionRead, false),
            IllegalOrRestrictedPhysicalAddress)
      << "another physical space";
  // 0xfffffffc plus 0x10 is 0x10000000c, which wraps to 0xc in 32 bits. An end computed that way
  // would lie below the start.
  EXPECT_EQ(ValidatePhysicalRange(0, 0xfffffffcu, 0x10, kRegionRead, false),
            IllegalOrRestrictedPhysicalAddress)
      << "a range that wraps";
}

TEST_F(RegionAccess, GuardedAccessInAVirtualSpaceTranslatesFirst) {
  AsUser();
  uint32_t value;
  // The user space's data pages are not in the board's memory map.
  EXPECT_EQ(SafeReadMemory(W.user, kUserPage0, 4, 0, &value), IllegalOrRestrictedPhysicalAddress);
  // This address fails in the translation, before the memory map is asked. The two different
  // errors tell the stages apart.
  EXPECT_EQ(SafeReadMemory(W.user, kUserUnmapped, 4, 0, &value), AddressFault);
}

TEST_F(RegionAccess, FillResumesFromTheBlocksWords) {
  AsUser();
  KernelObject* region = PoolRegion(W.user, 0, 2);
  // Starting 100 bytes into the page leaves 28 bytes to the first 128-byte boundary.
  uint32_t start = PoolPage(0) + 100, length = 1000;
  Dispatch d = Block({{0, 0x0c, 0, 0}, {3, 7, 0, 0}, {0, start, 0, 0}, {0, length, 0, 0},
                      {0x40, 0x3c, 0, 0}});
  // A countdown of 3 lets three pieces through before the first preemption: 28 + 128 + 128 = 284
  // bytes.
  EXPECT_EQ(d.Run(region, 3), Success);
  ASSERT_FALSE(d.after_first.empty());
  // Pieces end on 128-byte boundaries: 28 bytes first, then 128 each.
  EXPECT_EQ(d.after_first[2].Address, start + 28 + 2 * 128);
  // The length word counts what is left: 1000 - 284 = 716.
  EXPECT_EQ(d.after_first[3].Address, length - 28 - 2 * 128);
  // On completion the words describe an empty rest: the address just past the range, and length 0.
  EXPECT_EQ(d.block[2].Address, start + length);
  EXPECT_EQ(d.block[3].Address, 0u);
  for (uint32_t i = 0; i < length; i++) ASSERT_EQ(At(start)[i], 0x3c) << i;
  // The bytes on either side of the range must keep the pool's fill.
  EXPECT_EQ(At(start)[-1], 0xa5);
  EXPECT_EQ(At(start)[length], 0xa5);
}

TEST_F(RegionAccess, FillRangeChecks) {
  AsUser();
  KernelObject* region = PoolRegion(W.user, 0, 1);
  KernelObject* read_only = PoolRegion(W.user, 1, 1, kRegionRead);
  // In the wrapping row, 16 + 0xfffffff8 comes to 8 in 32 bits, so a careless end would fall back
  // inside the region. A length of 0 succeeds even at 0x10, outside the region, so no range check
  // applies to it.
  struct Case {
    const char* what;
    KernelObject* region;
    uint32_t address, length;
    Error error;
  } cases[] = {
      {"no write right", read_only, PoolPage(1), 1, InsufficientPermissions},
      {"one byte past the end", region, PoolPage(0), kPageSize + 1, AddressNotInMemoryRegion},
      {"a length that wraps", region, PoolPage(0) + 16, 0xfffffff8u, AddressNotInMemoryRegion},
      {"length 0 outside the region", region, 0x10, 0, Success},
      {"length 0", region, PoolPage(0), 0, Success},
  };
  for (const Case& c : cases) {
    // FillMemoryRegion takes pointers to both words, so it is given copies and the table stays as
    // written.
    uint32_t address = c.address, length = c.length;
    EXPECT_EQ(FillMemoryRegion(c.region, &address, &length, 0), c.error) << c.what;
  }
  // Covers two pages because the read-only region lies on the second one.
  for (uint32_t i = 0; i < 2 * kPageSize; i++) ASSERT_EQ(W.pool[i], 0xa5) << i;
}

TEST_F(RegionAccess, ALongReadIsCutAtTheCallersPageEndAndResumes) {
  AsUser();
  KernelObject* region = PoolRegion(W.user, 0, 1);
  // Multiplying by 7 gives 256 different bytes before the pattern repeats, so a piece copied to
  // the wrong offset would be noticed.
  for (uint32_t i = 0; i < 1000; i++) W.pool[i] = uint8_t(i * 7);
  uint32_t buffer = kUserPage1 - 8;  // 8 bytes before the end of user page 0
  Dispatch d = Block({{0, 0x0d, 0, 0}, {3, 7, 0, 0}, {0, PoolPage(0), 0, 0},
                      {0x41, buffer, 1000, 0}});
  // Two pieces per attempt: the first attempt moves 8 + 128 = 136 bytes and leaves 864.
  EXPECT_EQ(d.Run(region, 2), Success);
  ASSERT_FALSE(d.after_first.empty());
  EXPECT_EQ(d.after_first[2].Address, PoolPage(0) + 8 + 128) << "pieces of 8, then 128";
  EXPECT_EQ(d.after_first[3].Address, buffer + 136);
  EXPECT_EQ(d.after_first[3].Length, 1000u - 136);
  EXPECT_EQ(d.block[3].Length, 0u);
  // Three attempts of two pieces could move at most 8 + 5 * 128 = 648 bytes, so a fourth is
  // needed.
  EXPECT_GE(d.attempts, 4);
  // The buffer crosses from one user page into the next, so each byte's host address is looked up
  // separately.
  for (uint32_t i = 0; i < 1000; i++) ASSERT_EQ(*UserBytes(buffer + i), uint8_t(i * 7)) << i;
}

TEST_F(RegionAccess, WriteCopiesFromTheCallersBuffer) {
  AsUser();
  KernelObject* region = PoolRegion(W.user, 0, 1);
  for (uint32_t i = 0; i < 300; i++) *UserBytes(kUserPage0 + i) = uint8_t(i + 1);
  Dispatch d = Block({{0, 0x0e, 0, 0}, {3, 7, 0, 0}, {0, PoolPage(0) + 16, 0, 0},
                      {0x41, kUserPage0, 300, 0}});
  // A countdown of 1 preempts after every tested piece, so the copy has to pick up its place each
  // time.
  EXPECT_EQ(d.Run(region, 1), Success);
  for (uint32_t i = 0; i < 300; i++) ASSERT_EQ(W.pool[16 + i], uint8_t(i + 1)) << i;
  // The copy covers offsets 16 to 315, and this is the first byte after it.
  EXPECT_EQ(W.pool[316], 0xa5);

  struct Case {
    const char* what;
    uint32_t address, buffer, length;
    int32_t error;
  } cases[] = {
      {"past the region", PoolPage(0) + kPageSize - 4, kUserPage0, 8, AddressNotInMemoryRegion},
      {"an unmapped buffer", PoolPage(0), kUserUnmapped, 8, AddressFault},
  };
  for (const Case& c : cases) {
    Dispatch e = Block({{0, 0x0e, 0, 0}, {3, 7, 0, 0}, {0, c.address, 0, 0},
                        {0x41, c.buffer, c.length, 0}});
    // Both errors arrive in the Error entry, with a trap of 0. A bad caller's buffer is thus an
    // ordinary answer of the call.
    EXPECT_EQ(e.Run(region), c.error) << c.what;
  }
}

TEST_F(RegionAccess, CallsReadTheirLayouts) {
  AsUser();
  KernelObject* region = PoolRegion(W.user, 0, 2, kRwx | kRegionVolatile);
  // Only the addresses of these go into the blocks, as nonzero words that ask for an output. The
  // answers are read from the blocks' own output entries.
  uint32_t first = 1, last = 2, attributes = 3;
  Dispatch addresses = Block({{0, 0x07, 0, 0}, {0, Phys(&first), Phys(&last), 0}, {0x43, 7, 0, 0},
                              {0, 0, 0, 0}, {0, 0, 0, 0}});
  EXPECT_EQ(addresses.Run(region), Success);
  EXPECT_EQ(addresses.block[3].Address, PoolPage(0));
  // The last address is inclusive, one below the start of the page that follows.
  EXPECT_EQ(addresses.block[4].Address, PoolPage(2) - 1);
  Dispatch attrs = Block({{0, 0x08, 0, 0}, {0, Phys(&attributes), 0, 0}, {0x43, 7, 0, 0},
                          {0, 0, 0, 0}});
  EXPECT_EQ(attrs.Run(region), Success);
  EXPECT_EQ(attrs.block[3].Address, kRwx | kRegionVolatile);
  // The same call with a 0 where the output is asked for is refused.
  Dispatch unwanted = Block({{0, 0x08, 0, 0}, {0, 0, 0, 0}, {0x43, 7, 0, 0}, {0, 0, 0, 0}});
  EXPECT_EQ(unwanted.Run(region), MustNotBeNULL);
  Dispatch split = Block({{0, 0x05, 0, 0}, {0, 0, 0, 0}, {3, 7, 0, 0}, {0x40, kPageSize, 0, 0},
                          {2, 0, 0, 0}});
  EXPECT_EQ(split.Run(region), Success) << "the output is written without a wanted word";
  // In a user space the returned handle is an index into that space's objects, so it is looked up
  // rather than cast.
  KernelObject* piece = LookupObjectIndex(W.user, split.block[4].Address);
  ASSERT_NE(piece, nullptr);
  EXPECT_EQ(RegionFirst(piece), PoolPage(0));
}

}  // namespace
