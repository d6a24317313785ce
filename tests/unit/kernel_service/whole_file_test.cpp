/*
 * Runs the whole-file reader, the update program reader and the argument and load address helpers
 * against real files and a plain memory region. The fixture makes a temporary directory for each
 * of its tests, fills files with a pattern, has the gzip command compress them and can then damage
 * the result. The uncompressed bytes it hands back are what a successful read must return. The
 * tables try sizes at the limit and one byte past it, and buffers are filled with 0xEE beforehand
 * so that a byte written too far shows up.
 */
#include "kernel_services/kernel_service/whole_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array rather than a
    // pointer to a literal.
    char pattern[] = "/tmp/whole_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // A file of `size` bytes of a pattern that compresses but is not trivial.
  std::string Plain(const std::string& name, size_t size) {
    std::string data(size, 0);
    // The first term repeats every 256 bytes and the second moves the pattern on by one every 251,
    // so a misplaced block does not simply match its neighbour. At i = 251 the sum is 1757 + 1 =
    // 1758, stored as 0xDE.
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    return data;
  }
  // The same data compressed by gzip itself.
  std::string Gzip(const std::string& name, size_t size) {
    std::string data = Plain(name, size);
    // gzip replaces the file with name.gz, so callers add the suffix before they open it. The -n
    // option keeps the file name and time out of the header.
    EXPECT_EQ(std::system(("gzip -f -n " + dir_ + "/" + name).c_str()), 0);
    return data;
  }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  // Overwrites one byte counted back from the end, where 1 is the last byte. The value has to
  // differ from the byte already there for the file to change.
  void Spoil(const std::string& name, long from_end, int value) {
    int fd = open(Path(name).c_str(), O_RDWR);
    off_t size = lseek(fd, 0, SEEK_END);
    unsigned char byte = static_cast<unsigned char>(value);
    ASSERT_EQ(pwrite(fd, &byte, 1, size - from_end), 1);
    close(fd);
  }
  void Cut(const std::string& name, long keep) { ASSERT_EQ(truncate(Path(name).c_str(), keep), 0); }
  off_t Size(const std::string& name) {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0 ? st.st_size : -1;
  }

  std::string dir_;
};

struct ReadCase {
  const char* what;
  bool gzip;
  size_t data_size;
  size_t buffer_size;
  // The damage is done to the compressed file, after its uncompressed contents have been kept for
  // comparison.
  int spoil;  // 0 none, 1 cut the stream short, 2 a wrong CRC
  int result;
  const char* text;
};

TEST_F(WholeFile, ReadWholeFileTable) {
  const ReadCase cases[] = {
      {"plain", false, 5000, 8192, 0, 0, ""},
      {"gzip", true, 100000, 131072, 0, 0, ""},
      {"gzip exactly the buffer", true, 65536, 65536, 0, 0, ""},
      {"plain exactly the buffer", false, 4096, 4096, 0, 0, ""},
      {"gzip inflating past the buffer", true, 65537, 65536, 0, 1,
       "Load image too large for the buffer."},
      {"plain past the buffer", false, 4097, 4096, 0, 1, "Load image too large for the buffer."},
      {"gzip cut short", true, 100000, 131072, 1, 1, "Error decoding gzip file."},
      {"gzip with a wrong CRC", true, 100000, 131072, 2, 1, "Error decoding gzip file."},
  };
  for (const ReadCase& c : cases) {
    std::string name = std::string("f") + std::to_string(&c - cases);
    std::string data = c.gzip ? Gzip(name, c.data_size) : Plain(name, c.data_size);
    if (c.gzip) name += ".gz";
    // A gzip file ends in an 8-byte trailer, so dropping 12 bytes also takes the last 4 bytes of
    // the compressed stream.
    if (c.spoil == 1) Cut(name, Size(name) - 12);
    if (c.spoil == 2) Spoil(name, 8, 0x5A);  // first byte of the trailer's CRC
    int fd = open(Path(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << c.what;
    // The 16 bytes beyond buffer_size are a guard that the reader is not told about.
    std::vector<uint8_t> buffer(c.buffer_size + 16, 0xEE);
    char text[64];
    memset(text, 'x', sizeof text);
    uint32_t length = 0;
    // The size passed is that of the file on disk, which for gzip is the compressed size; length
    // must come back as the uncompressed one.
    int result = ReadWholeFile(fd, Size(name), buffer.data(), c.buffer_size, text, sizeof text,
                               &length);
    EXPECT_EQ(result, c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(length, c.data_size) << c.what;
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), data) << c.what;
    } else {
      EXPECT_STREQ(text, c.text) << c.what;
    }
    // Nothing is written past the buffer, and the caller's descriptor stays open.
    for (size_t i = c.buffer_size; i < buffer.size(); i++) ASSERT_EQ(buffer[i], 0xEE) << c.what;
    // F_GETFD gives 0 for an open descriptor without the close-on-exec flag and -1 for a closed
    // one.
    EXPECT_EQ(fcntl(fd, F_GETFD), 0) << c.what;
    close(fd);
  }
}

TEST_F(WholeFile, ErrorTextIsCopiedLikeStrncpy) {
  Plain("big", 100);
  int fd = open(Path("big").c_str(), O_RDONLY);
  char text[8];
  memset(text, 'x', sizeof text);
  uint8_t buffer[10];
  EXPECT_EQ(ReadWholeFile(fd, 100, buffer, sizeof buffer, text, sizeof text), 1);
  // The message fills all 8 bytes and leaves no room for a terminator, so the string is built with
  // an explicit length.
  EXPECT_EQ(std::string(text, 8), "Load ima");
  char untouched = 'x';
  EXPECT_EQ(ReadWholeFile(fd, 100, buffer, sizeof buffer, &untouched, 0), 1);
  EXPECT_EQ(untouched, 'x');
  close(fd);
}

// The region holds words + 1 pointers, the last one null, followed by the strings. The offsets
// count 4 bytes for each pointer, so the test relies on 32-bit pointers. For "a b c d" the strings
// start at 5 * 4 = 20 and used may be at most 20 + 7 + 1 = 28.
TEST(UpdateLayout, ArgumentVectorAndLoadAddress) {
  struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {{"", {}},
               {"update", {"update"}},
               {"  -f   image.bin  ", {"-f", "image.bin"}},
               {"a b c d", {"a", "b", "c", "d"}}};
  for (auto& c : cases) {
    alignas(4) uint8_t region[256];
    memset(region, 0xEE, sizeof region);
    // A value no case expects, so that the count must be written even for the empty line, where it
    // is 0.
    uint32_t words = 99;
    uint32_t used = BuildArgumentVector(region, c.line, &words);
    ASSERT_EQ(words, c.words.size()) << c.line;
    EXPECT_EQ(SplitArguments(c.line), words);
    char** vector = reinterpret_cast<char**>(region);
    for (uint32_t i = 0; i < words; i++) EXPECT_EQ(std::string(vector[i]), c.words[i]) << c.line;
    EXPECT_EQ(vector[words], nullptr) << c.line;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(vector[0] ? vector[0] : nullptr),
              words ? region + (words + 1) * 4 : nullptr);
    // Everything built lies below `used`, and used never passes the line's own bound.
    EXPECT_LE(used, (words + 1) * 4 + strlen(c.line) + 1) << c.line;
    EXPECT_EQ(region[used], 0xEE) << c.line;
  }
  // The program size is rounded up to a multiple of 0x1000 and added to the base: 9 takes one
  // whole step, 0x1000 stays as it is and 0x1001 takes two.
  EXPECT_EQ(UpdateLoadAddress(0x01000000, 9), 0x01001000u);
  EXPECT_EQ(UpdateLoadAddress(0x01000000, 0x1000), 0x01001000u);
  EXPECT_EQ(UpdateLoadAddress(0x01000000, 0x1001), 0x01002000u);
}

TEST_F(WholeFile, UpdateProgramTable) {
  struct {
    const char* what;
    bool gzip;
    size_t size;
    uint32_t room;
    int spoil;
    const char* message;
  } cases[] = {
      {"plain", false, 3000, 4096, 0, nullptr},
      {"gzip", true, 50000, 65536, 0, nullptr},
      {"exactly the room", true, 4096, 4096, 0, nullptr},
      {"past the room", true, 4097, 4096, 0, "Update program too large."},
      {"cut short", true, 50000, 65536, 1, "Error decoding gzip file."},
      {"bad CRC", true, 50000, 65536, 2, "Error decoding gzip file."},
      {"missing", false, 0, 4096, 3, "Failed to initialize gzip file."},
  };
  for (auto& c : cases) {
    std::string name = std::string("u") + std::to_string(&c - cases);
    std::string data;
    // With spoil 3 no file is created, so the path leads nowhere.
    if (c.spoil != 3) data = c.gzip ? Gzip(name, c.size) : Plain(name, c.size);
    if (c.gzip) name += ".gz";
    if (c.spoil == 1) Cut(name, Size(name) - 12);
    if (c.spoil == 2) Spoil(name, 8, 0x5A);
    std::vector<uint8_t> region(c.room + 16, 0xEE);
    uint32_t count = 0;
    // Success is a null pointer and failure is the message itself, the reverse of a usual text
    // result.
    const char* message = ReadUpdateProgram(Path(name).c_str(), region.data(), c.room, &count);
    if (!c.message) {
      // The message is streamed only if the expectation fails, and then it is not null.
      EXPECT_EQ(message, nullptr) << c.what << ": " << message;
      EXPECT_EQ(std::string(region.begin(), region.begin() + count), data) << c.what;
    } else {
      ASSERT_NE(message, nullptr) << c.what;
      EXPECT_STREQ(message, c.message) << c.what;
    }
    for (size_t i = c.room; i < region.size(); i++) ASSERT_EQ(region[i], 0xEE) << c.what;
  }
}

}  // namespace
