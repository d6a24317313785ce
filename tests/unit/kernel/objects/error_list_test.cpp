// The Error list: one row per value from -1 to 224, in value order, with the documented names
// at the places where callers and the name table rely on them.
#include <gtest/gtest.h>

#include <string.h>

#include "kernel/objects/error.h"

namespace {

struct Row {
  int value;
  const char* name;
};
const Row kRows[] = {
#define KERNEL_ERROR(value, name) {value, #name},
#include "kernel/objects/error_list.h"
};

TEST(KernelErrors, EveryValueOnceInOrder) {
  ASSERT_EQ(sizeof kRows / sizeof kRows[0], size_t(kErrorCount));
  for (int i = 0; i < kErrorCount; i++) EXPECT_EQ(kRows[i].value, i - 1);
}

TEST(KernelErrors, NamesAtTheirValues) {
  struct {
    Error value;
    const char* name;
  } const cases[] = {{Preempted, "Preempted"},
                     {Success, "Success"},
                     {IncorrectObjectType, "IncorrectObjectType"},
                     {UnknownSystemCall, "UnknownSystemCall"},
                     {NotRestartable, "NotRestartable"},
                     {AddressSpaceContainsResources, "AddressSpaceContainsResources"},
                     {IllegalError, "IllegalError"},
                     {LastError, "LastError"}};
  for (const auto& c : cases) EXPECT_STREQ(kRows[c.value + 1].name, c.name);
  EXPECT_EQ(UnknownSystemCall, 63);
  EXPECT_EQ(NotRestartable, 98);
  EXPECT_EQ(WaitingForAReply, 81);
}

}  // namespace
