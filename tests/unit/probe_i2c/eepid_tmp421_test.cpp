// Identity EEPROMs and the TMP421 on the board models.
#include <cstring>
#include <string>
#include <vector>

#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_drv_tmp421.h"
#include "probe/lib/pb_eepid.h"
#include "probe/lib/pb_i2c.h"
#include "tests/unit/probe_i2c/fixture.h"

namespace {

// An identity image: version, n, header length, string offset, fpga offset, strings.
std::vector<uint8_t> id_image(uint8_t version, uint8_t n, uint8_t header_length,
                              uint8_t strings_at, uint8_t fpga, const char* fpga_text,
                              bool good_checksum = true) {
  // The rest of the image stays zero, so a header field without a parameter reads as 0.
  std::vector<uint8_t> img(256, 0);
  img[0] = version;
  img[1] = n;
  img[2] = header_length;
  img[3] = strings_at;
  // The offset counts from the start of the strings, not of the image. It is the 14th byte, so a
  // header length of 13 leaves it outside the header.
  img[13] = fpga;
  memcpy(&img[strings_at + fpga], fpga_text, strlen(fpga_text) + 1);
  // The checksum covers the n bytes before it, text included, so it is worked out after the text
  // is in place. Its low byte is stored at img[n]; for the bad image all its bits are inverted, so
  // it can't match by chance.
  uint32_t h = 5381;
  for (int i = 0; i < n; i++) h = h * 33 + img[i];
  img[n] = uint8_t(h) ^ (good_checksum ? 0 : 0xFF);
  return img;
}

// Adds an OTP block with a board revision to the common set-up, because the revision decides
// whether the identity EEPROMs are read at all.
class EepidTest : public I2cTest {
 protected:
  void SetUp() override {
    // The base comes first: it resets the fake port and makes the board.
    I2cTest::SetUp();
    set_revision("k7Q-2.1");
  }
  void TearDown() override {
    // otp_ goes away with this test object, so the library is given null in its place before that.
    pb_set_otp_block(nullptr);
    I2cTest::TearDown();
  }
  void set_revision(const char* text) {
    // Clearing the whole block first keeps the tail of a longer earlier revision from showing
    // behind a shorter one. The text starts at byte 16.
    memset(otp_, 0, sizeof otp_);
    strcpy(reinterpret_cast<char*>(otp_) + 16, text);
    pb_set_otp_block(otp_);
  }
  uint8_t otp_[4096] = {};
};

// With n = 40 and strings at 16, offset 24 points at byte 40, which is the checksum and no longer
// part of the image. Offset 22 puts "Y" at 38 and its terminator at 39, the last byte that counts.
TEST_F(EepidTest, FpgaTypeOfEachImage) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    const char* type;  // null: none
  } cases[] = {
      {"header 14", id_image(3, 40, 14, 16, 0, "XC7K325T"), "XC7K325T"},
      {"header 13", id_image(3, 40, 13, 16, 0, "XC7K325T"), nullptr},
      {"fpga at n - strings", id_image(3, 40, 14, 16, 24, "X"), nullptr},
      {"fpga just inside", id_image(3, 40, 14, 16, 22, "Y"), "Y"},
      {"strings past n", id_image(3, 40, 14, 60, 0, "Z"), nullptr},
  };
  for (const Case& c : cases) {
    eeprom(26).load(0, c.image.data(), 256);
    // Without the reset the image cached for the previous case would answer.
    eepid_reset();
    const char* type = board_fpga_type();
    if (c.type) {
      ASSERT_NE(type, nullptr) << c.what;
      EXPECT_STREQ(type, c.type) << c.what;
    } else {
      EXPECT_EQ(type, nullptr) << c.what;
    }
    // A type that can't be used costs the type alone; the image still counts as valid.
    EXPECT_EQ(eepid_board_state(), EEPID_VALID) << c.what;
  }
}

TEST_F(EepidTest, FailedImagesAreCachedUntilForced) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    err_code code;
    const char* text;
  } cases[] = {
      {"blank", std::vector<uint8_t>(256, 0xFF), ERR_GENERAL, "Unsupported ID EEPROM version"},
      {"version 2", id_image(2, 40, 14, 16, 0, "A"), ERR_GENERAL, "Unsupported ID EEPROM version"},
      {"checksum", id_image(3, 40, 14, 16, 0, "A", false), ERR_CRC, "ID EEPROM checksum failed"},
  };
  for (const Case& c : cases) {
    eeprom(26).load(0, c.image.data(), 256);
    eepid_image img;
    // The direct read gives the caller the code and leaves a record, unlike the cached reader
    // below.
    EXPECT_EQ(eepid_read(26, &img), c.code) << c.what;
    EXPECT_EQ(error_text(), c.text) << c.what;
    eepid_reset();
    // Removes the record of the direct read, so that an empty text afterwards says something about
    // the cached reader.
    err_clear();
    EXPECT_STREQ(board_fpga_type(), "K7QTW") << c.what;
    EXPECT_EQ(eepid_board_state(), EEPID_FAILED) << c.what;
    EXPECT_EQ(error_text(), "") << c.what;  // the cached reader leaves no record
    iic(1).clear_trace();
    // With 0 the remembered failure is the answer, and the bus stays quiet.
    EXPECT_EQ(eepid_board(0), nullptr);
    EXPECT_TRUE(iic(1).trace().empty()) << c.what;
  }
  auto good = id_image(3, 40, 14, 16, 0, "GOOD");
  eeprom(26).load(0, good.data(), 256);
  // With 1 the part is read again, so the repaired image is found without a call to eepid_reset().
  ASSERT_NE(eepid_board(1), nullptr);
  EXPECT_STREQ(board_fpga_type(), "GOOD");
}

TEST_F(EepidTest, PodImageAndOtherBoards) {
  auto pod = id_image(3, 50, 14, 20, 2, "POD7");
  eeprom(30).load(0, pod.data(), 256);
  const eepid_image* img = eepid_pod(0);
  ASSERT_NE(img, nullptr);
  EXPECT_STREQ(img->fpga_type, "POD7");
  // The checksum is the byte right after the n = 50 covered ones.
  EXPECT_EQ(img->checksum, pod[50]);
  // An unreadable part: the board's reports K7QTW.
  std::string error;
  ASSERT_TRUE(board().devices.set_switch("eeprom26.nack=-1", &error));
  EXPECT_STREQ(board_fpga_type(), "K7QTW");
  // A board whose revision is not "k7Q": no identity EEPROM is read.
  set_revision("k7L-1.0");
  // Makes the library decide afresh under the new revision.
  eepid_reset();
  iic(1).clear_trace();
  EXPECT_STREQ(board_fpga_type(), "K7LM");
  // Even the forced read stays off the bus on this board.
  EXPECT_EQ(eepid_pod(1), nullptr);
  EXPECT_TRUE(iic(1).trace().empty());
}

class Tmp421Test : public I2cTest {};

// The raw value counts 1/256 degree: 0x1980 is 6528, and 6528 / 256 = 25.5. Such steps are exact
// in a float, so the results are compared for equality.
TEST_F(Tmp421Test, ReadsTheTemperaturesSetToOneTwoHundredFiftySixthDegree) {
  struct Case {
    int16_t raw;
    float degrees;
  } cases[] = {{0x1980, 25.5f}, {int16_t(0xF600), -10.0f}, {1, 1.0f / 256},
               {-1, -1.0f / 256}, {int16_t(0x8000), -128.0f}, {0x7FFF, 127.99609375f}};
  for (const Case& c : cases) {
    board().devices.tmp421().set_local(c.raw);
    // The remote channel gets the opposite sign, so swapped channels would show. The exception is
    // 0x8000, whose negation wraps back to itself: both then read -128.
    board().devices.tmp421().set_remote(int16_t(-c.raw));
    // 99 is no expected result, so a value left unwritten is noticed.
    float local = 99, remote = 99;
    ASSERT_EQ(tmp421_read(&local, &remote), ERR_NONE);
    EXPECT_EQ(local, c.degrees) << c.raw;
    EXPECT_EQ(remote, float(int16_t(-c.raw)) / 256) << c.raw;
  }
  // Only the remote channel: no local selector on the bus.
  iic(1).clear_trace();
  float remote = 0;
  ASSERT_EQ(tmp421_read(nullptr, &remote), ERR_NONE);
  std::vector<std::string> t = trace_texts(1);
  // One write of the register pointer and one read; the local channel would add its own messages.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "W 9C 01 | P");
}

TEST_F(Tmp421Test, SetupSendsResetAndNonIdealityThenPauses) {
  uint64_t start = board().ticks;
  ASSERT_EQ(tmp421_setup(), ERR_NONE);
  EXPECT_GE(board().ticks - start, 125000000u);  // 0.25 s on the time base
  EXPECT_EQ(board().devices.tmp421().resets(), 1u);
  // The order counts too: the reset at FC goes out before the value for 22.
  EXPECT_EQ(trace_texts(1), (std::vector<std::string>{"W 9C FC 00 | P", "W 9C 22 FE | P"}));
  EXPECT_EQ(board().devices.tmp421().writes().back(), (std::pair<uint8_t, uint8_t>{0x22, 0xFE}));
}

TEST_F(Tmp421Test, FailuresAreReturnedAndTheLockIsReleased) {
  static int depth;
  depth = 0;
  // The depth rises with a lock and falls with an unlock, so a failure path that forgets to unlock
  // leaves it above 0.
  i2c_set_lock_hooks([] { depth++; return err_code(ERR_NONE); },
                     [] { depth--; return err_code(ERR_NONE); });
  struct Case {
    machine::Tmp421::Mode mode;
    const char* step;
  } cases[] = {{machine::Tmp421::Mode::Absent, "i2c_send_bytes(DEV, software_reset, DIM(software_reset), 1)"},
               {machine::Tmp421::Mode::Nack, "i2c_send_bytes(DEV, software_reset, DIM(software_reset), 1)"}};
  // Absent leaves the address unanswered, while Nack takes the address and refuses the byte after
  // it. The driver must report both alike.
  for (const Case& c : cases) {
    board().devices.tmp421().set_mode(c.mode);
    // A failed set-up answers the send's code, so the caller can try again.
    EXPECT_EQ(tmp421_setup(), ERR_GENERAL);
    EXPECT_EQ(error_expression(), c.step);
    EXPECT_EQ(error_file(), "pb_drv_tmp421");
    float t = 0;
    EXPECT_EQ(tmp421_read(&t, nullptr), ERR_GENERAL);
    EXPECT_EQ(error_expression(), "i2c_send_bytes(DEV, read_local, DIM(read_local), 1)");
    EXPECT_EQ(depth, 0);
  }
  board().devices.tmp421().set_mode(machine::Tmp421::Mode::Present);
  // The earlier failures must not stick: once the sensor answers, the same call succeeds.
  EXPECT_EQ(tmp421_setup(), ERR_NONE);
}

}  // namespace
