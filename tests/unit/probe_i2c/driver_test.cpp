// The I2C master driver and the EEPROM access layer on the board models.
#include <string>
#include <vector>

#include "probe/lib/pb_drv_platform_i2c.h"
#include "probe/lib/pb_i2c.h"
#include "tests/unit/probe_i2c/fixture.h"

namespace {

using machine::I2cMessage;

// Runs the I2C driver and the EEPROM layer above it on a simulated board. Results are checked from
// three sides: the returned code with the recorded error, the messages in the bus trace, and the
// contents and commits of the EEPROM models. Faults come from named switches or from a hook that
// runs as a transfer starts. The fixture gives a new board per test; where a test counts messages
// or commits in two phases, it clears the earlier ones in between.
class DriverTest : public I2cTest {};

TEST_F(DriverTest, DeviceTableLookups) {
  struct Row {
    int dev, bus;
    uint8_t address;
    err_code eeprom;
    uint32_t page, size, address_bytes;
  } rows[] = {
      {0, 0, 0xA0, 0, 64, 32768, 2}, {26, 1, 0xA4, 0, 16, 256, 1}, {30, 1, 0xA8, 0, 32, 8192, 2},
      {10, 0, 0xA8, 0, 16, 256, 1},  {31, 1, 0x9C, 1, 0, 0, 0},    {35, 1, 0xE0, 1, 0, 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(i2c_device_bus(r.dev), r.bus) << r.dev;
    EXPECT_EQ(i2c_device_address(r.dev), r.address) << r.dev;
    EXPECT_EQ(i2c_is_eeprom_device(r.dev), r.eeprom) << r.dev;
    // The zeros in the last two rows are placeholders: sizes are asked of EEPROM rows alone.
    if (r.eeprom == ERR_NONE) {
      EXPECT_EQ(i2c_eeprom_page_size(r.dev), r.page);
      EXPECT_EQ(i2c_eeprom_size(r.dev), r.size);
      EXPECT_EQ(i2c_eeprom_address_bytes(r.dev), r.address_bytes);
    }
  }
  EXPECT_TRUE(fake::port.dtraps.empty());
  // Numbers that are not devices, and device 2 without a size, raise a dtrap.
  for (int dev : {3, 5, 9, 12, 23, 36, -1}) {
    EXPECT_EQ(i2c_is_eeprom_device(dev), ERR_GENERAL) << dev;
    EXPECT_EQ(i2c_device_bus(dev), -1) << dev;
  }
  EXPECT_EQ(i2c_eeprom_size(2), 0u);
  // Seven bad numbers and device 2 make eight, although the loop makes fourteen lookups, so the
  // two calls on one number must not both trap.
  EXPECT_EQ(fake::port.dtraps.size(), 8u);
  EXPECT_EQ(fake::port.dtraps[0].message.find("dtrap()") != std::string::npos, true);
}

TEST_F(DriverTest, TenBytesGoOutAsFourFourTwoInOneMessage) {
  // The first two bytes are the cell address 0x0020, high byte first, so the values 1 to 8 land at
  // 0x20 to 0x27.
  const uint8_t data[10] = {0x00, 0x20, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(i2c_send_bytes(0, data, 10, 1), ERR_NONE);
  ASSERT_EQ(iic(0).trace().size(), 1u);
  const I2cMessage& m = iic(0).trace()[0];
  // One start and address, CHT on the first two transfers, a stop after the last.
  EXPECT_EQ(m.transfers, (std::vector<uint8_t>{4, 4, 2}));
  EXPECT_EQ(m.text(), "W A0 00 20 01 02 03 04 05 06 07 08 | P");
  EXPECT_EQ(eeprom(0).contents()[0x20], 1);
  EXPECT_EQ(eeprom(0).contents()[0x27], 8);
}

TEST_F(DriverTest, ThreeByteReadIsThreeOneByteTransfersAndANullBufferDiscards) {
  uint8_t bytes[3] = {7, 8, 9};
  eeprom(0).load(0x300, bytes, 3);
  const uint8_t address[2] = {0x03, 0x00};
  // A write of just the address sets the part's read position; the read that follows carries no
  // address of its own.
  ASSERT_EQ(i2c_send_bytes(0, address, 2, 1), ERR_NONE);
  uint8_t got[3] = {};
  ASSERT_EQ(i2c_read_bytes(0, got, 3, 1), ERR_NONE);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 3), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(iic(0).trace().back().transfers, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(iic(0).trace().back().text(), "R A0 07 08 09 | P");
  // The first read moved the position on to 0x303, so it has to be set again to get the same three
  // bytes.
  ASSERT_EQ(i2c_send_bytes(0, address, 2, 1), ERR_NONE);
  // With a null buffer the bytes still cross the bus, as the trace shows, and are dropped.
  ASSERT_EQ(i2c_read_bytes(0, nullptr, 3, 1), ERR_NONE);
  EXPECT_EQ(iic(0).trace().back().text(), "R A0 07 08 09 | P");
}

TEST_F(DriverTest, NackOnWriteFailsAtOnceWhileAReadIsTriedFiveTimes) {
  std::string error;
  // With -1 the part goes on refusing: all five read attempts below fail, where a positive count
  // wears off.
  ASSERT_TRUE(board().devices.set_switch("eeprom0.nack=-1", &error));
  const uint8_t data[2] = {0, 0};
  EXPECT_EQ(i2c_send_bytes(0, data, 2, 1), ERR_GENERAL);
  EXPECT_EQ(error_text(), "I2C Write Aborted");
  EXPECT_EQ(error_file(), "pb_drv_platform_i2c");
  EXPECT_EQ(iic(0).trace().size(), 1u);

  // Drops the failed write from the trace, so that the five messages counted below are all reads.
  iic(0).clear_trace();
  EXPECT_EQ(i2c_read_bytes(0, nullptr, 2, 1), ERR_GENERAL);
  EXPECT_EQ(error_text(), "I2C: Retry limit exceeded, giving up...");
  EXPECT_EQ(iic(0).trace().size(), 5u);
  EXPECT_NE(fake::take_output().find("I2C: Aborted transfer (read)!\n"), std::string::npos);
}

TEST_F(DriverTest, StuckPtEndsEachAttemptAtTheDeadline) {
  std::string error;
  ASSERT_TRUE(board().devices.set_switch("iic0.pt_stuck=1", &error));
  const uint8_t data[1] = {0};
  // Time is taken from the board's tick counter, 50000000 ticks to 100 ms, so the result does not
  // depend on how fast the host runs.
  uint64_t start = board().ticks;
  EXPECT_EQ(i2c_send_bytes(0, data, 1, 1), ERR_TIMEOUT);
  uint64_t elapsed = board().ticks - start;
  // Five attempts of 100 ms each, and not much more.
  EXPECT_GE(elapsed, 5 * 50000000ull);
  // The five waits make 250000000 ticks; the margin of 5000000 is 10 ms for everything else the
  // driver does.
  EXPECT_LT(elapsed, 5 * 50000000ull + 5000000ull);
  EXPECT_EQ(error_text(), "I2C: Retry limit exceeded, giving up...");
  EXPECT_EQ(iic(0).trace().size(), 5u);
  std::string out = fake::take_output();
  size_t n = 0;
  // Counts the message in the output. The step past the start of a match keeps find from returning
  // the same one for ever.
  for (size_t at = 0; (at = out.find("I2C: write completion timeout!\n", at)) != std::string::npos; at++) n++;
  EXPECT_EQ(n, 5u);
}

TEST_F(DriverTest, TimeoutAfterTheFirstChunkIsNotRetried) {
  int transfers = 0;
  iic(0).before_transfer = [&] {
    // Six bytes go out as 4 and 2. The fault is switched on as the second transfer starts, when
    // the part already has the address and two data bytes.
    if (++transfers == 2) iic(0).faults().pt_stuck = true;
  };
  const uint8_t data[6] = {0, 0x40, 1, 2, 3, 4};
  EXPECT_EQ(i2c_send_bytes(0, data, 6, 1), ERR_TIMEOUT);
  EXPECT_EQ(error_text(), "I2C Write Timeout");
  // A retry would have started a third transfer.
  EXPECT_EQ(transfers, 2);
}

TEST_F(DriverTest, StaleBufferDataIsFlushedBeforeASend) {
  std::string error;
  // The switch makes the master buffer show old data once the address register is written. Sent
  // along, that data would go out ahead of 00 50 and spoil the cell address.
  ASSERT_TRUE(board().devices.set_switch("iic0.stale_mdbs=1", &error));
  const uint8_t data[3] = {0x00, 0x50, 0xEE};
  ASSERT_EQ(i2c_send_bytes(0, data, 3, 1), ERR_NONE);
  EXPECT_EQ(iic(0).trace().back().text(), "W A0 00 50 EE | P");
  EXPECT_EQ(eeprom(0).contents()[0x50], 0xEE);
}

TEST_F(DriverTest, HundredBytesAtFortyArePageWritesWithAckPollsBetween) {
  std::vector<uint8_t> data(100);
  for (int i = 0; i < 100; i++) data[i] = uint8_t(i + 1);
  ASSERT_EQ(pb_eeprom_write(0, 40, data.data(), 100), ERR_NONE);
  const auto& commits = eeprom(0).commits();
  // Pages are 64 bytes, so the write is split at 64 and 128: 64 - 40 = 24 bytes, a full page of
  // 64, and the remaining 12.
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[0].address, 40u);
  EXPECT_EQ(commits[0].length, 24u);
  EXPECT_EQ(commits[1].address, 64u);
  EXPECT_EQ(commits[1].length, 64u);
  EXPECT_EQ(commits[2].address, 128u);
  EXPECT_EQ(commits[2].length, 12u);
  // On the bus: each page write, then polls answered with no acknowledge while the part is
  // busy, then one that is acknowledged.
  std::vector<std::string> kinds;
  for (const auto& m : iic(0).trace()) {
    // A page write carries two address bytes and data, a poll no more than two bytes, so the
    // length tells them apart.
    if (m.bytes.size() > 2) kinds.push_back("page");
    else if (m.end == I2cMessage::End::Nack) kinds.push_back("busy");
    else kinds.push_back("ack");
  }
  // How many busy polls fit into a write cycle depends on timing, so runs of equal kinds are
  // reduced to one entry. The list must end in "ack": the write returns only after its last page
  // is finished too.
  std::vector<std::string> collapsed;
  for (const auto& k : kinds)
    if (collapsed.empty() || collapsed.back() != k) collapsed.push_back(k);
  EXPECT_EQ(collapsed, (std::vector<std::string>{"page", "busy", "ack", "page", "busy", "ack",
                                                 "page", "busy", "ack"}));
  EXPECT_EQ(iic(0).trace()[0].bytes[0], 0x00);
  EXPECT_EQ(iic(0).trace()[0].bytes[1], 40);
  for (int i = 0; i < 100; i++) ASSERT_EQ(eeprom(0).contents()[40 + i], data[i]) << i;
  EXPECT_TRUE(fake::port.dtraps.empty());
}

TEST_F(DriverTest, OneAddressBytePartGetsOnlyTheLowByte) {
  const uint8_t data[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_EQ(pb_eeprom_write(26, 0x28, data, 20), ERR_NONE);
  ASSERT_EQ(eeprom(26).commits().size(), 2u);  // 8 to the page end at 0x30, then 12
  // One address byte, 28, is followed directly by the first data byte.
  EXPECT_EQ(iic(1).trace()[0].text().substr(0, 10), "W A4 28 01");
  uint8_t back[20] = {};
  ASSERT_EQ(pb_eeprom_read(26, 0x28, back, 20), ERR_NONE);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 20), std::vector<uint8_t>(data, data + 20));
}

TEST_F(DriverTest, PartBusyPastFortyMillisecondsTimesOut) {
  std::string error;
  // 60 ms of write cycle is longer than the 40 ms the EEPROM layer waits.
  ASSERT_TRUE(board().devices.set_switch("eeprom0.busy_ms=60", &error));
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(pb_eeprom_write(0, 0, data, 4), ERR_TIMEOUT);
  EXPECT_EQ(error_text(), "Timeout waiting for EEPROM write to complete.");
  EXPECT_EQ(error_expression(), "pb_i2c_eeprom_ackpoll( dev, address_bytes )");
  // The poll's own failures left no record behind the one above.
  EXPECT_EQ(error_file(), "pb_i2c");
}

TEST_F(DriverTest, UpdateWritesOnlyChangedRunsInRisingOrder) {
  // Two runs differ from the 0x55 filling: offsets 0 to 7, and 316 to 319, which get 0x3C to 0x3F.
  // The start, 1088, is 17 * 64 and so a page boundary, and neither run crosses a page, so each
  // gives one commit.
  std::vector<uint8_t> old_data(320, 0x55), new_data(320, 0x55);
  eeprom(0).load(1088, old_data.data(), 320);
  for (int i = 0; i < 8; i++) new_data[i] = uint8_t(i);
  for (int i = 316; i < 320; i++) new_data[i] = uint8_t(i);
  eeprom(0).clear_commits();
  ASSERT_EQ(pb_eeprom_update(0, 1088, old_data.data(), new_data.data(), 320), ERR_NONE);
  ASSERT_EQ(eeprom(0).commits().size(), 2u);
  EXPECT_EQ(eeprom(0).commits()[0].address, 1088u);
  EXPECT_EQ(eeprom(0).commits()[0].length, 8u);
  EXPECT_EQ(eeprom(0).commits()[1].address, 1088u + 316);
  // Without an old copy the part is read first, with the same result.
  eeprom(0).load(1088, old_data.data(), 320);
  // The old contents were loaded again, so this update starts from the same state and must find
  // the same two runs by itself.
  eeprom(0).clear_commits();
  ASSERT_EQ(pb_eeprom_update(0, 1088, nullptr, new_data.data(), 320), ERR_NONE);
  ASSERT_EQ(eeprom(0).commits().size(), 2u);
  EXPECT_EQ(eeprom(0).commits()[1].address, 1088u + 316);
  for (int i = 0; i < 320; i++) ASSERT_EQ(eeprom(0).contents()[1088 + i], new_data[i]);
}

TEST_F(DriverTest, NotAnEepromFailsBeforeAnyBusTraffic) {
  uint8_t b[4] = {};
  EXPECT_EQ(pb_eeprom_write(14, 0, b, 4), ERR_GENERAL);
  EXPECT_EQ(pb_eeprom_read(14, 0, b, 4), ERR_GENERAL);
  EXPECT_EQ(error_expression(), "i2c_is_eeprom_device( dev )");
  // The device check has to come first: a write attempt on device 14 would show up in a trace.
  EXPECT_TRUE(iic(0).trace().empty());
  EXPECT_TRUE(iic(1).trace().empty());
}

TEST_F(DriverTest, LockHooksAreTakenAndNest) {
  // The hooks capture nothing, so the counters they share are static. They are set here because a
  // static keeps its value if the test runs again.
  static int depth, max_depth;
  depth = max_depth = 0;
  EXPECT_EQ(i2c_lock(0), ERR_NONE);  // the empty lock
  EXPECT_EQ(i2c_unlock(0), ERR_NONE);
  i2c_set_lock_hooks(
      [] {
        if (++depth > max_depth) max_depth = depth;
        return err_code(ERR_NONE);
      },
      [] {
        --depth;
        return err_code(ERR_NONE);
      });
  EXPECT_EQ(i2c_lock(0), ERR_NONE);
  // Devices 0 and 26 sit on different buses but go through the same pair of hooks, so the second
  // lock brings the depth to 2.
  EXPECT_EQ(i2c_lock(26), ERR_NONE);
  EXPECT_EQ(i2c_unlock(26), ERR_NONE);
  EXPECT_EQ(i2c_unlock(0), ERR_NONE);
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(max_depth, 2);
  i2c_set_lock_hooks([] { return err_code(ERR_TIMEOUT); }, [] { return err_code(ERR_NONE); });
  // The code from the lock hook reaches the caller unchanged.
  EXPECT_EQ(i2c_lock(0), ERR_TIMEOUT);
}

}  // namespace
