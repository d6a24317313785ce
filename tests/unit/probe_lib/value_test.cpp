/*
 * Checks how pb_value records become text, first through val_format_element and val_get_byte, then
 * through the %v and %*v conversions of pb_snprintf and an error text. make_value lays out each
 * record byte by byte, and the value_buffer it returns must outlive the pointer its get() hands
 * out. Standard conversions are run through the host's snprintf as well, so the two texts and
 * lengths can be compared. The bounds tests fix what is left in the buffer when room or memory
 * runs out.
 */
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "probe/lib/pb_error.h"
#include "probe/lib/pb_value.h"
#include "tests/unit/probe_lib/test_support.h"

namespace {

using PbValue = ProbeLibTest;

// A pb_value record with its data, built from bytes as stored.
struct value_buffer {
  // Owns the record's storage; resizing it may move the bytes and leave pointers from get()
  // dangling.
  std::vector<uint8_t> bytes;
  pb_value* get() { return reinterpret_cast<pb_value*>(bytes.data()); }
};

value_buffer make_value(uint16_t bits, uint16_t size, uint16_t flags,
                        const std::vector<uint8_t>& data) {
  value_buffer v;
  // 12 bytes of header, the data and 4 spare zero bytes. The spare ones stay out of p->size: one
  // data byte gives 17 bytes of storage but a size of 13.
  v.bytes.resize(12 + data.size() + 4);
  pb_value* p = v.get();
  p->size = static_cast<uint32_t>(12 + data.size());
  p->elm_bits = bits;
  p->elm_size = size;
  // Whole elements only, and a zero element size gives a count of 0 instead of a division by zero.
  p->elm_count = static_cast<uint16_t>(size ? data.size() / size : 0);
  p->elm_flags = flags;
  memcpy(p->data, data.data(), data.size());
  return v;
}

std::string element(pb_value* v, unsigned index, int size = 64, int* result = nullptr) {
  char buf[80];
  // The '#' fill keeps a missing terminator from being hidden by zero bytes that happen to be
  // there. The size passed in must not exceed the 80 bytes of buf.
  memset(buf, '#', sizeof buf);
  int n = val_format_element(v, index, 0, buf, size);
  if (result)
    *result = n;
  return size > 0 ? std::string(buf) : std::string();
}

struct element_case {
  const char* what;
  uint16_t bits, size, flags;
  std::vector<uint8_t> data;  // one element, as stored
  // Size handed to the formatter, with the terminator included.
  int buffer;
  const char* text;
};

// The digit count follows elm_bits, so 12 bits give 3 digits and 33 bits give 9, with a colon
// before each group of eight counted from the right. Short buffers lose the low digits: size 14
// leaves 11 places after "0x", which hold ten digits and a colon, while size 12 leaves 9, and the
// ninth stays unused because a colon would need a digit after it.
const element_case kElements[] = {
    {"8-bit", 8, 1, 0, {0x5A}, 64, "0x5a"},
    {"64-bit", 64, 8, 0, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 64,
     "0x11223344:55667788"},
    {"64-bit, room for 9", 64, 8, 0, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 12,
     "0x11223344"},
    {"64-bit, room for 11", 64, 8, 0, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 14,
     "0x11:22334455"},
    {"12-bit with p", 12, 2, VAL_TRANSLATED_P, {0xBC, 0x0A}, 64, "0xabcp"},
    {"12-bit, stray high bits", 12, 2, 0, {0xBC, 0xFA}, 64, "0xabc"},
    {"1-bit", 1, 1, 0, {0x01}, 64, "0x1"},
    {"33-bit", 33, 5, 0, {0x78, 0x56, 0x34, 0x12, 0x01}, 64, "0x1:12345678"},
    {"big-endian 16-bit", 16, 2, VAL_BIG_ENDIAN, {0x12, 0x34}, 64, "0x1234"},
    {"little-endian 16-bit", 16, 2, 0, {0x12, 0x34}, 64, "0x3412"},
    {"all tags", 8, 1, VAL_TRANSLATED_V | VAL_TAG_R | VAL_TAG_I, {0x07}, 64, "0x07vri"},
    {"translated 12 prints no letter", 8, 1, VAL_TRANSLATED_MASK, {0x07}, 64, "0x07"},
    {"96-bit", 96, 12, 0, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, 64,
     "0x00000003:00000002:00000001"},
    {"no room for digits", 8, 1, VAL_TAG_R, {0x07}, 4, "0x"},
    {"room for one digit", 8, 1, 0, {0x07}, 4, "0x"},
    {"size 3", 8, 1, 0, {0x07}, 3, "0x"},
};

TEST_F(PbValue, FormatsOneElement) {
  for (const element_case& c : kElements) {
    value_buffer v = make_value(c.bits, c.size, c.flags, c.data);
    int n = 0;
    std::string text = element(v.get(), 0, c.buffer, &n);
    EXPECT_EQ(text, c.text) << c.what;
    // The count includes the terminator, so "0x5a" returns 5; pb_snprintf's result leaves it out.
    EXPECT_EQ(n, static_cast<int>(strlen(c.text)) + 1) << c.what;
    EXPECT_LE(n, c.buffer) << c.what;
  }
}

TEST_F(PbValue, FormatsPlaceholdersAndTinyBuffers) {
  value_buffer v = make_value(8, 1, 0, {1});
  int n = 0;
  EXPECT_EQ(element(nullptr, 0, 64, &n), "NULL");
  EXPECT_EQ(n, 5);
  // Index 1 is past the only element, which gives a placeholder instead of an assertion.
  // Placeholders are cut to fit, as "em" in 3 bytes shows.
  EXPECT_EQ(element(v.get(), 1, 64, &n), "empty");
  EXPECT_EQ(element(v.get(), 1, 3, &n), "em");
  EXPECT_EQ(n, 3);
  // Two bytes cannot hold "0x" and its terminator, so the text is empty and the result is 0.
  EXPECT_EQ(element(v.get(), 0, 2, &n), "");
  EXPECT_EQ(n, 0);
  char untouched = '#';
  EXPECT_EQ(val_format_element(v.get(), 0, 0, &untouched, 0), 0);
  EXPECT_EQ(untouched, '#');
  char big[64];
  // A size of -1 sets no limit, so the caller must supply enough room; this text takes 5 bytes.
  EXPECT_EQ(val_format_element(v.get(), 0, 0, big, -1), 5);
  EXPECT_STREQ(big, "0x01");
}

TEST_F(PbValue, ReadsBytesByNumber) {
  // Byte 0 is the least significant one, which big-endian data stores last: 0xBC. Byte 1 is stored
  // as 0xFA, but only 4 of the 12 bits remain for it, which leaves 0x0A.
  value_buffer be = make_value(12, 4, VAL_BIG_ENDIAN, {0xFF, 0xFF, 0xFA, 0xBC});
  EXPECT_EQ(val_get_byte(be.get(), 0, 0), 0xBC);
  EXPECT_EQ(val_get_byte(be.get(), 0, 1), 0x0A);  // bits beyond elm_bits cleared
  EXPECT_EQ(val_get_byte(be.get(), 0, 2), 0x00);
  EXPECT_EQ(val_get_byte(be.get(), 0, 4), 0x00);  // beyond elm_size
  // Byte numbers past the element read as 0 without an assertion, unlike the null value and the
  // bad index below.
  EXPECT_TRUE(fake::port.dtraps.empty());

  EXPECT_EQ(val_get_byte(nullptr, 0, 0), 0);
  EXPECT_EQ(fake::port.dtraps.back().message, "Assertion failed: val != NULL");
  EXPECT_EQ(fake::port.dtraps.back().file, "pb_value.c");
  EXPECT_EQ(val_get_byte(be.get(), 1, 0), 0);
  EXPECT_EQ(fake::port.dtraps.back().message, "Assertion failed: val->elm_count > index");
}

// At most four elements are printed, and "..." marks those left out on either side. Starting at 2
// in six elements shows the last four with no dots after them. A record of one element is printed
// without braces.
TEST_F(PbValue, PrintsVectorsThroughTheConversion) {
  value_buffer three = make_value(8, 1, 0, {1, 2, 3});
  value_buffer six = make_value(8, 1, 0, {1, 2, 3, 4, 5, 6});
  value_buffer one = make_value(16, 2, 0, {0x34, 0x12});
  char buf[128];
  struct {
    const char* format;
    int start;
    pb_value* value;
    const char* text;
  } cases[] = {
      {"%v", 0, three.get(), "{0x01, 0x02, 0x03}"},
      {"%*v", 1, three.get(), "{..., 0x02, 0x03}"},
      {"%v", 0, six.get(), "{0x01, 0x02, 0x03, 0x04, ...}"},
      {"%*v", 2, six.get(), "{..., 0x03, 0x04, 0x05, 0x06}"},
      {"%v", 0, one.get(), "0x1234"},
      {"%v", 0, nullptr, "NULL"},
      {"[%*v]", 3, three.get(), "[{...}]"},
  };
  for (auto& c : cases) {
    // Only a format with '*' takes the start index; passing it to the others would shift the value
    // to the wrong argument.
    int n = strchr(c.format, '*') ? pb_snprintf(buf, sizeof buf, c.format, c.start, c.value)
                                  : pb_snprintf(buf, sizeof buf, c.format, c.value);
    EXPECT_STREQ(buf, c.text) << c.format << " " << c.start;
    EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
  }
}

// Every conversion of the standard formatter, mixed with %v, must take exactly its own
// arguments: on i386 a double and a long long take two words, a long double three.
#define EXPECT_LIKE_SNPRINTF(format, ...)                          \
  do {                                                             \
    char ours[256], theirs[256];                                   \
    int n = pb_snprintf(ours, sizeof ours, format, __VA_ARGS__);   \
    snprintf(theirs, sizeof theirs, format, __VA_ARGS__);          \
    EXPECT_STREQ(ours, theirs) << format;                          \
    EXPECT_EQ(n, static_cast<int>(strlen(theirs))) << format;      \
  } while (0)

TEST_F(PbValue, WalksTheArgumentsOfEveryConversion) {
  EXPECT_LIKE_SNPRINTF("%d|%f|%lld|%s|%c|%e", -3, 2.5, 0x123456789ALL, "str", 'q', 1e10);
  // The length modifiers must narrow the values as well: 300 prints as 44 under %hhd and 70000 as
  // 4464 under %hd.
  EXPECT_LIKE_SNPRINTF("%hhd %hd %ld %llu %zu %td %jd", 300, 70000, -5L, ~0ULL, size_t{9},
                       ptrdiff_t{-2}, intmax_t{1} << 40);
  // Each '*' takes an int of its own ahead of the value, and %% takes nothing.
  EXPECT_LIKE_SNPRINTF("%*d|%.*s|%-*.*f|%%|%p", 6, 42, 3, "abcdef", 9, 2, 3.14159,
                       static_cast<void*>(&fake::port));
  EXPECT_LIKE_SNPRINTF("%Lf %g %x %o %G %a", 1.25L, 0.5, 255u, 8u, 1e-7, 1.0);
  EXPECT_LIKE_SNPRINTF("no conversions at all%s", "");
}

TEST_F(PbValue, ValuesMixWithOtherConversions) {
  value_buffer v = make_value(8, 1, 0, {0xAB});
  char buf[128];
  int n = pb_snprintf(buf, sizeof buf, "%f %v %lld %*v %s", 1.5, v.get(), -7LL, 0, v.get(), "end");
  EXPECT_STREQ(buf, "1.500000 0xab -7 0xab end");
  EXPECT_EQ(n, 25);
}

TEST_F(PbValue, CountConversionStoresTheWholeCount) {
  char buf[64];
  int at = -1;
  // Starting at -1 sets all 64 bits, so a store of only 32 bits would not compare equal to 6.
  long long at_ll = -1;
  pb_snprintf(buf, sizeof buf, "%s-%n%d%lln", "abc", &at, 12, &at_ll);
  EXPECT_STREQ(buf, "abc-12");
  EXPECT_EQ(at, 4);
  EXPECT_EQ(at_ll, 6);
}

TEST_F(PbValue, BoundsAndFailures) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(pb_snprintf(buf, 0, "%d", 1), -1);
  EXPECT_EQ(buf[0], '#');

  // The result is the 7 characters stored, not the 13 that the full text would need as snprintf
  // reports.
  EXPECT_EQ(pb_snprintf(buf, sizeof buf, "abc%sxyz", "defghij"), 7);
  EXPECT_STREQ(buf, "abcdefg");

  fake::port.allocations_until_failure = 0;  // the format copy fails
  // Even without memory the buffer gets terminated text, cut to the 4 bytes given.
  EXPECT_EQ(pb_snprintf(buf, 4, "%d", 1), -1);
  EXPECT_STREQ(buf, "(nu");
  fake::port.allocations_until_failure = -1;

  // An unknown conversion asserts and ends the output there, so the "b" after it is missing.
  EXPECT_EQ(pb_snprintf(buf, sizeof buf, "a%hhhdb", 1), 1);
  EXPECT_STREQ(buf, "a");
  EXPECT_EQ(fake::port.dtraps.back().message, "Assertion failed: 0");

  // A lone % at the end of the format is copied as it stands.
  EXPECT_EQ(pb_snprintf(buf, sizeof buf, "x%", 1), 2);
  EXPECT_STREQ(buf, "x%");
}

TEST_F(PbValue, ErrorTextsUseTheFormatter) {
  value_buffer v = make_value(16, 2, VAL_BIG_ENDIAN, {0xBE, 0xEF});
  err_set_at(43, "reg.c", 9, nullptr, "bad value %v for %s", v.get(), "r3");
  EXPECT_STREQ(err_stack_get()->entries->string, "bad value 0xbeef for r3");
}

}  // namespace
