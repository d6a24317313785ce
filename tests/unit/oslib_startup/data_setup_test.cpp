// The start-up's data set-up over a laid-out image of arrays: the first start keeps a copy of
// the initialised data, a later start over dirtied pages puts it back, and the uninitialised
// data is cleared every time.
#include "oslib/startup/data_setup.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

struct Image {
  uint8_t data[24];
  uint8_t copy[16 + 24];
  uint8_t bss[32];
  ImageDataLayout Layout(size_t copy_bytes) {
    return {data, data + sizeof data, copy_bytes ? copy : nullptr, copy + copy_bytes, bss,
            bss + sizeof bss};
  }
};

constexpr char kInitial[24] = "initial values of .data";

TEST(DataSetUp, ALaterStartPutsTheFirstDataBackAndClearsTheRest) {
  Image image;
  memcpy(image.data, kInitial, sizeof image.data);
  memset(image.copy, 0, sizeof image.copy);  // as loaded
  memset(image.bss, 0x77, sizeof image.bss);
  ASSERT_TRUE(SetUpImageData(image.Layout(sizeof image.copy)));
  EXPECT_EQ(memcmp(image.data, kInitial, sizeof image.data), 0) << "the first start keeps its data";
  for (int start = 2; start <= 3; start++) {
    SCOPED_TRACE(start);
    memset(image.data, 0xee, sizeof image.data);  // the last run's writes
    memset(image.bss, 0x55, sizeof image.bss);
    ASSERT_TRUE(SetUpImageData(image.Layout(sizeof image.copy)));
    EXPECT_EQ(memcmp(image.data, kInitial, sizeof image.data), 0);
    for (uint8_t b : image.bss) ASSERT_EQ(b, 0);
  }
}

// An image whose layout keeps no room, or too little, for the copy: its data is left as the
// loader wrote it (never a copy spilling past the room), and its .bss is still cleared.
TEST(DataSetUp, WithoutRoomForTheCopyOnlyTheUninitialisedDataIsCleared) {
  struct Case {
    const char* what;
    size_t copy_bytes;
  } cases[] = {{"no copy area", 0}, {"an area one byte short", 16 + 23}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    memcpy(image.data, kInitial, sizeof image.data);
    memset(image.copy, 0xcc, sizeof image.copy);
    memset(image.bss, 0x77, sizeof image.bss);
    EXPECT_FALSE(SetUpImageData(image.Layout(c.copy_bytes)));
    EXPECT_EQ(memcmp(image.data, kInitial, sizeof image.data), 0);
    for (uint8_t b : image.copy) ASSERT_EQ(b, 0xcc) << "the area is left alone";
    for (uint8_t b : image.bss) ASSERT_EQ(b, 0);
  }
}

// A copy area holding another image's copy (its size differs) is taken again, not put back.
TEST(DataSetUp, ACopyOfAnotherSizeIsTakenAgain) {
  Image image;
  memcpy(image.data, kInitial, sizeof image.data);
  memset(image.copy, 0xee, sizeof image.copy);
  ImageDataCopyHeader stale = {kImageDataCopyMark, 8, {0, 0}};
  memcpy(image.copy, &stale, sizeof stale);
  ASSERT_TRUE(SetUpImageData(image.Layout(sizeof image.copy)));
  EXPECT_EQ(memcmp(image.data, kInitial, sizeof image.data), 0);
  memset(image.data, 0, sizeof image.data);
  ASSERT_TRUE(SetUpImageData(image.Layout(sizeof image.copy)));
  EXPECT_EQ(memcmp(image.data, kInitial, sizeof image.data), 0);
}

}  // namespace
