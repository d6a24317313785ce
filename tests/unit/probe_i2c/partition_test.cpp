// The partition table of the configuration EEPROM on the board models.
#include <cstring>
#include <vector>

#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_crc32.h"
#include "probe/lib/pb_eep_partition.h"
#include "tests/unit/probe_i2c/fixture.h"

namespace {

// One partition as the tests spell it. stored_table turns it into twelve bytes: the type in the
// first, the offset at 4 and the length at 8, with bytes 1 to 3 left zero.
struct Entry {
  uint8_t type;
  uint32_t offset, length;
};

// A stored table built byte by byte, as the part would hold it.
std::vector<uint8_t> stored_table(const std::vector<Entry>& entries, int count = -1,
                                  uint16_t header_length = 108, bool good_crc = true,
                                  uint32_t magic = 0x45706172u) {
  // The size is an 8-byte header, eight entries of 12 bytes and a 4-byte CRC: 8 + 96 + 4 = 108.
  std::vector<uint8_t> t(108, 0);
  pb_be32_store(&t[0], magic);
  // A negative count stands for the real number of entries. An explicit one lets the header
  // disagree with them, as 9 does over a single entry.
  t[4] = uint8_t(count < 0 ? entries.size() : count);
  pb_be16_store(&t[6], header_length);
  for (size_t i = 0; i < entries.size() && i < 8; i++) {
    t[8 + 12 * i] = entries[i].type;
    pb_be32_store(&t[8 + 12 * i + 4], entries[i].offset);
    pb_be32_store(&t[8 + 12 * i + 8], entries[i].length);
  }
  // The CRC covers the header length less 4, so 104 bytes for 108 and 96 for 100. The limit of 108
  // keeps the sum inside the vector whatever length the header claims.
  uint32_t covered = header_length < 108 ? header_length : 108;
  uint32_t crc = pb_crc32(0xFFFFFFFFu, t.data(), int32_t(covered) - 4);
  pb_be32_store(&t[104], good_crc ? crc : crc ^ 1);
  return t;
}

// put and stored work on the EEPROM model directly, not through the functions under test. A put
// does not count as a commit, so an empty commits() after one means that the tested call wrote
// nothing.
class PartitionTest : public I2cTest {
 protected:
  void put(const std::vector<uint8_t>& bytes, uint32_t at = 0) {
    eeprom(0).load(at, bytes.data(), uint32_t(bytes.size()));
  }
  std::vector<uint8_t> stored(uint32_t at, uint32_t n) {
    // The range is copied, so a copy taken before a call can be compared with the part afterwards.
    // The caller must keep at + n within the part.
    const auto& m = eeprom(0).contents();
    return {m.begin() + at, m.begin() + at + n};
  }
  eep_partition_table table_{};
};

// Partitions are laid out one behind the other from 128, so the second starts at 128 + 960 = 1088.
// The table stores each length as it was asked for, 984 included.
TEST_F(PartitionTest, BlankEepromGetsATableAndPartitionsAt128And1088) {
  eep_part_info net{}, boot{};
  ASSERT_EQ(eep_find_or_create_partition(0, &table_, EPAR_NET_CONFIG, &net, 960), ERR_NONE);
  EXPECT_EQ(net.dev, 0u);
  EXPECT_EQ(net.type, 2u);
  EXPECT_EQ(net.index, 0);
  EXPECT_EQ(net.offset, 128u);
  EXPECT_EQ(net.length, 960u);
  ASSERT_EQ(eep_find_or_create_partition(0, &table_, EPAR_BOOT_CONFIG, &boot, 984), ERR_NONE);
  EXPECT_EQ(boot.offset, 1088u);
  EXPECT_EQ(boot.index, 1);
  EXPECT_EQ(stored(0, 108), stored_table({{2, 128, 960}, {1, 1088, 984}}));
  // The expected failure of reading the blank table left no record.
  EXPECT_EQ(error_text(), "");
  // A new board finds both where they were.
  reboot("");
  put(stored_table({{2, 128, 960}, {1, 1088, 984}}));
  // A zeroed table object makes the call read the EEPROM; table_ still holds both entries and
  // would prove nothing about the stored ones.
  eep_partition_table fresh{};
  eep_part_info again{};
  ASSERT_EQ(eep_find_or_create_partition(0, &fresh, EPAR_BOOT_CONFIG, &again, 984), ERR_NONE);
  EXPECT_EQ(again.offset, 1088u);
  EXPECT_TRUE(eeprom(0).commits().empty());
}

// The last four tables carry a matching CRC and fail only on their contents, hence the other code.
// The entry at 32000 would end at 32960, beyond the part. The wrapping one ends at 0xFFFFFF00 +
// 0x200 = 0x100 in 32 bits, which looks like a valid end unless the overflow is caught.
TEST_F(PartitionTest, StoredTablesThatFailTheirChecks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    err_code code;
  } cases[] = {
      {"blank", std::vector<uint8_t>(108, 0xFF), ERR_CRC},
      {"wrong CRC", stored_table({{2, 128, 960}}, -1, 108, false), ERR_CRC},
      {"wrong magic", stored_table({{2, 128, 960}}, -1, 108, true, 0x45706173u), ERR_CRC},
      {"count 9", stored_table({{2, 128, 960}}, 9), ERR_GENERAL},
      {"short header", stored_table({{2, 128, 960}}, -1, 100), ERR_GENERAL},
      {"beyond the part", stored_table({{2, 32000, 960}}), ERR_GENERAL},
      {"wrapping entry", stored_table({{2, 0xFFFFFF00u, 0x200}}), ERR_GENERAL},
  };
  for (const Case& c : cases) {
    put(c.bytes);
    // Cleared so that nothing the previous case left in the table can decide this one.
    memset(&table_, 0, sizeof table_);
    EXPECT_EQ(eep_read_partition_table(0, &table_), c.code) << c.what;
    EXPECT_EQ(table_.magic, EEP_TABLE_INVALID) << c.what;
  }
  // The next find-or-create starts a new table (count 9 above).
  eep_part_info part{};
  put(stored_table({{2, 128, 960}}, 9));
  table_.magic = EEP_TABLE_INVALID;
  // Type 5 lands at 128, where the rejected table had type 2: no entry of a table that failed its
  // checks is carried over.
  ASSERT_EQ(eep_find_or_create_partition(0, &table_, 5, &part, 100), ERR_NONE);
  EXPECT_EQ(part.offset, 128u);
  EXPECT_EQ(stored(0, 108), stored_table({{5, 128, 100}}));
}

// After one corrupted read the table has to be read again before it is judged. Type 7 is stored at
// 2112; a table started anew would place it at 128 and overwrite the other entries.
TEST_F(PartitionTest, OneBadReadOfTheTableDestroysNothing) {
  auto good = stored_table({{2, 128, 960}, {1, 1088, 984}, {7, 2112, 64}});
  put(good);
  std::string error;
  ASSERT_TRUE(board().devices.set_switch("eeprom0.flip_reads=1", &error));
  eep_part_info part{};
  ASSERT_EQ(eep_find_or_create_partition(0, &table_, 7, &part, 64), ERR_NONE);
  EXPECT_EQ(part.offset, 2112u);
  EXPECT_EQ(stored(0, 108), good);
  EXPECT_TRUE(eeprom(0).commits().empty());
}

// Type 1 is not in the stored table, so taking the silent part for a blank one would end in a new
// table with type 1 at 128. The caller has to see the error instead.
TEST_F(PartitionTest, AnUnreachablePartIsReportedNotRebuilt) {
  auto good = stored_table({{2, 128, 960}});
  put(good);
  std::string error;
  ASSERT_TRUE(board().devices.set_switch("eeprom0.nack=-1", &error));
  eep_part_info part{};
  EXPECT_EQ(eep_find_or_create_partition(0, &table_, 1, &part, 984), ERR_GENERAL);
  ASSERT_TRUE(board().devices.set_switch("eeprom0.nack=0", &error));
  EXPECT_EQ(stored(0, 108), good);
  EXPECT_TRUE(eeprom(0).commits().empty());
}

// A NACK is a failed transfer, never a bad table: a few are outlasted by the retries and the
// stored table is found as it is; a run that outlasts them is reported, and nothing is written
// in either case.  The retried reads leave no record behind them.
TEST_F(PartitionTest, NacksWhileReadingTheTableNeverReplaceIt) {
  auto good = stored_table({{2, 128, 960}, {1, 1088, 984}, {7, 2112, 64}});
  struct Case {
    const char* nacks;
    err_code code;
  } cases[] = {
      {"eeprom0.nack=1", ERR_NONE},
      {"eeprom0.nack=2", ERR_NONE},
      {"eeprom0.nack=4", ERR_NONE},
      {"eeprom0.nack=5", ERR_GENERAL},
      {"eeprom0.nack=-1", ERR_GENERAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nacks);
    // Each case starts on a new board, so commits and error records of the case before cannot show
    // up in this one.
    reboot("");
    put(good);
    std::string error;
    ASSERT_TRUE(board().devices.set_switch(c.nacks, &error)) << error;
    memset(&table_, 0, sizeof table_);
    eep_part_info part{};
    // A type the table does not hold yet: a table taken for bad would get it at 128.
    EXPECT_EQ(eep_find_or_create_partition(0, &table_, 1, &part, 984), c.code);
    if (c.code == ERR_NONE) {
      // 1088 is the offset stored for type 1.
      EXPECT_EQ(part.offset, 1088u);
      EXPECT_EQ(error_text(), "");
    } else {
      // After a failed read the caller's table must not pass for a valid one, or a later call
      // could work from contents that never arrived.
      EXPECT_FALSE(eep_table_valid(&table_));
    }
    ASSERT_TRUE(board().devices.set_switch("eeprom0.nack=0", &error));
    EXPECT_EQ(stored(0, 108), good);
    EXPECT_TRUE(eeprom(0).commits().empty());
  }
}

// The table has eight slots. A length of 100 moves the next offset on by 128, so the eighth
// partition starts at 128 + 7 * 128 = 1024. The ninth request fails before the stored table is
// touched.
TEST_F(PartitionTest, NinthTypeDoesNotFitAndTheStoredTableStays) {
  eep_part_info part{};
  for (uint32_t type = 1; type <= 8; type++)
    ASSERT_EQ(eep_find_or_create_partition(0, &table_, type, &part, 100), ERR_NONE) << type;
  EXPECT_EQ(part.offset, 128u + 7 * 128);
  auto before = stored(0, 108);
  EXPECT_EQ(eep_find_or_create_partition(0, &table_, 9, &part, 100), ERR_NO_MEMORY);
  EXPECT_EQ(stored(0, 108), before);
  // Every one of the eight can be looked up.
  for (int i = 0; i < 8; i++) EXPECT_EQ(eep_get_part_info(&table_, i, &part), ERR_NONE) << i;
  EXPECT_EQ(eep_get_part_info(&table_, 8, &part), ERR_NO_MATCH);
}

// The first request would end at 128 + 40000 = 40128. The second wraps: 128 + 0xFFFFFFC0 is 0x40
// in 32 bits, which a plain comparison of the end would accept. Neither leaves even an empty table
// on the blank part.
TEST_F(PartitionTest, PartitionThatWouldEndBeyondThePartIsRefused) {
  eep_part_info part{};
  EXPECT_EQ(eep_find_or_create_partition(0, &table_, 3, &part, 40000), ERR_NO_MEMORY);
  EXPECT_EQ(eep_find_or_create_partition(0, &table_, 3, &part, 0xFFFFFFC0u), ERR_NO_MEMORY);
  EXPECT_TRUE(eeprom(0).commits().empty());
}

// Type 0 marks a freed entry. Its slot, index 1, is taken again, but its old space at 1088 is not:
// the new partition starts behind the last one in use, at 2112 + 64 = 2176. The count stays 3.
TEST_F(PartitionTest, FreedEntryIsReusedAtTheEndOfTheUsedSpace) {
  put(stored_table({{2, 128, 960}, {0, 1088, 984}, {4, 2112, 64}}));
  eep_part_info part{};
  ASSERT_EQ(eep_find_or_create_partition(0, &table_, 9, &part, 10), ERR_NONE);
  EXPECT_EQ(part.index, 1);
  EXPECT_EQ(part.offset, 2176u);
  EXPECT_EQ(table_.count, 3);
}

// The length argument matters only when a partition is created. Callers have to go by the length
// returned, here 320 and not 960.
TEST_F(PartitionTest, ExistingPartitionIsReturnedWhateverLengthIsAsked) {
  put(stored_table({{2, 128, 320}}));
  eep_part_info part{};
  ASSERT_EQ(eep_find_or_create_partition(0, &table_, 2, &part, 960), ERR_NONE);
  EXPECT_EQ(part.length, 320u);
}

TEST_F(PartitionTest, RangesOutsideThePartitionChangeNothing) {
  put(stored_table({{2, 128, 960}}));
  eep_part_info part{};
  ASSERT_EQ(eep_find_or_create_partition(0, &table_, 2, &part, 960), ERR_NONE);
  // The lookup above used the bus; clearing the trace lets the check below prove that refused
  // calls cause no transfer at all.
  iic(0).clear_trace();
  auto before = eeprom(0).contents();
  uint8_t buf[0x100] = {};
  struct Case {
    uint32_t offset, length;
  } cases[] = {{950, 20}, {960, 1}, {0xFFFFFF00u, 0x100}, {0, 961}, {0x80000000u, 0x80000000u}};
  for (const Case& c : cases) {
    EXPECT_EQ(eep_part_read(&part, c.offset, buf, c.length), ERR_EEP_RANGE) << c.offset;
    EXPECT_EQ(eep_part_write(&part, c.offset, buf, c.length), ERR_EEP_RANGE) << c.offset;
    EXPECT_EQ(eep_part_update(&part, c.offset, nullptr, buf, c.length), ERR_EEP_RANGE);
  }
  EXPECT_TRUE(iic(0).trace().empty());
  EXPECT_EQ(eeprom(0).contents(), before);
  // The last byte of the partition is inside; an empty range at its end too.
  EXPECT_EQ(eep_part_write(&part, 959, buf, 1), ERR_NONE);
  EXPECT_EQ(eep_part_read(&part, 960, buf, 0), ERR_NONE);
  // A descriptor that reaches beyond the part is refused as well.
  eep_part_info wild = part;
  // The range 0x100 to 0x110 fits the descriptor's length of 0x200, so only a check against the
  // part can refuse it. The absolute address wraps to 0, where the partition table lies.
  wild.offset = 0xFFFFFF00u;
  wild.length = 0x200;
  EXPECT_EQ(eep_part_write(&wild, 0x100, buf, 0x10), ERR_EEP_RANGE);
}

// Without the magic both calls are refused before any bus transfer. A newly made table is valid
// but empty, so lookups change from ERR_GENERAL to ERR_NO_MATCH.
TEST_F(PartitionTest, TableOperationsWithoutTheMagic) {
  eep_part_info part{};
  memset(&table_, 0, sizeof table_);
  EXPECT_EQ(eep_write_partition_table(0, &table_), ERR_INVALID_PARAMETER);
  EXPECT_EQ(eep_get_part_info(&table_, 0, &part), ERR_GENERAL);
  EXPECT_TRUE(iic(0).trace().empty());
  ASSERT_EQ(eep_make_partition_table(&table_), ERR_NONE);
  EXPECT_TRUE(eep_table_valid(&table_));
  EXPECT_EQ(table_.crc, eep_table_crc(&table_));
  EXPECT_EQ(eep_get_part_info(&table_, 0, &part), ERR_NO_MATCH);
  int index = -1;
  EXPECT_EQ(eep_find_partition(&table_, 1, 0, &index), ERR_NO_MATCH);
}

}  // namespace
