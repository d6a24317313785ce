// The call table: the numbering, the classes that serve each number and the layouts, which the
// library stubs and the dispatchers must agree on.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <set>

#include "kernel/calls/call_table.h"

namespace {

TEST(KernelCallTable, NumbersInOrderAndUnassignedOnes) {
  ASSERT_EQ(KernelCallTableSize, kFirstUnknownCall + 1);
  std::set<uint32_t> unassigned;
  for (uint32_t n = 0; n < kFirstUnknownCall; n++) {
    EXPECT_EQ(KernelCallTable[n].Number, n);
    if (!FindKernelCall(n)) unassigned.insert(n);
  }
  EXPECT_EQ(unassigned, (std::set<uint32_t>{0x03, 0x11, 0x1b, 0x1c, 0x56, 0x76, 0x98, 0x99, 0x9a,
                                            0x9c, 0x9d}));
  EXPECT_EQ(FindKernelCall(0x9e), nullptr);
  EXPECT_EQ(FindKernelCall(0xffffffff), nullptr);
}

TEST(KernelCallTable, ClassCounts) {
  std::map<ObjectClassId, int> count;
  for (uint32_t n = 0; n < kFirstUnknownCall; n++)
    if (FindKernelCall(n)) count[KernelCallTable[n].Class]++;
  EXPECT_EQ(count[kClassSemaphore], 6);
  EXPECT_EQ(count[kClassIODevice], 11);
  EXPECT_EQ(count[kClassClock], 11);
  EXPECT_EQ(count[kClassActivity], 10);
  EXPECT_EQ(count[kClassTask], 61);
  EXPECT_EQ(count[kClassMemoryRegion], 17);
  EXPECT_EQ(count[kClassAddressSpace], 31);
  EXPECT_EQ(count[kClassConnection] + count[kClassLink], 0);
}

TEST(KernelCallTable, LayoutsParseAndFitTheBlock) {
  for (uint32_t i = 0; i < KernelCallTableSize; i++) {
    const KernelCallRow& row = KernelCallTable[i];
    if (row.Class == kObjectClassCount) continue;
    CallLayout layout;
    ASSERT_TRUE(ParseCallLayout(row.Layout, &layout)) << row.Name;
    // Entry 0, the layout's entries and the Error entry fit the ten entries of a CallBlock.
    EXPECT_LE(layout.Entries + 2, kCallBlockEntries) << row.Name;
    int wanted = 0, outputs = 0;
    for (uint32_t e = 0; e < layout.Entries; e++) {
      if (layout.Kind[e] == 'W') wanted++;
      if (strchr("VTBD", layout.Kind[e])) outputs++;
    }
    EXPECT_LE(outputs, 4) << row.Name;
    if (wanted) {
      EXPECT_LE(outputs, 2 * wanted) << row.Name;
    }
  }
}

TEST(KernelCallTable, TheTwoFormsOfCheckForActivity) {
  const KernelCallRow* row = FindKernelCall(0x38);
  ASSERT_NE(row, nullptr);
  MessageBuffer block[10] = {};
  CallLayout check, wait;
  block[2].Address = 0;
  ASSERT_TRUE(ParseCallLayout(CallLayoutOf(row, block), &check));
  block[2].Address = 1;
  ASSERT_TRUE(ParseCallLayout(CallLayoutOf(row, block), &wait));
  // The Error entry follows the layout: entry 5 for the check, entry 7 for the wait.
  EXPECT_EQ(check.Entries + 1, 5u);
  EXPECT_EQ(wait.Entries + 1, 7u);
}

}  // namespace
