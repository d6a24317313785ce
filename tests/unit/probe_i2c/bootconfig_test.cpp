// Configuration records, their slot rotation and the boot-info block, on the board models.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_crc32.h"
#include "probe/lib/pb_eep_partition.h"
#include "tests/unit/probe_i2c/fixture.h"

namespace {

constexpr uint32_t kNetAt = 128;  // where a blank EEPROM puts the network partition

// A stored record built byte by byte: sequence word, header CRC, body, record CRC.
std::vector<uint8_t> stored_record(uint32_t word, uint32_t length, uint8_t fill,
                                   bool good_header = true, bool good_body = true) {
  std::vector<uint8_t> r(length, fill);
  pb_be32_store(&r[0], word);
  pb_be32_store(&r[4], pb_crc32(0xFFFFFFFFu, r.data(), 4) ^ (good_header ? 0 : 1));
  pb_be32_store(&r[length - 4], pb_crc32(0xFFFFFFFFu, r.data(), int32_t(length) - 4) ^
                                    (good_body ? 0 : 1));
  return r;
}

class BootConfigTest : public I2cTest {
 protected:
  void SetUp() override {
    I2cTest::SetUp();
    new_boot();
  }
  void TearDown() override {
    boot_info_set_block(nullptr);
    pb_set_otp_block(nullptr);
    I2cTest::TearDown();
  }
  // RAM as a new boot finds it: an uninitialised boot-info block.
  void new_boot() {
    memset(&block_, 0xA5, sizeof block_);
    boot_info_set_block(&block_);
    pb_set_otp_block(otp_);
  }
  // The network partition on a blank EEPROM, with its slots as given.
  eep_part_info net_partition(const std::vector<std::vector<uint8_t>>& slots) {
    eep_part_info part{};
    EXPECT_EQ(eep_find_or_create_partition(0, &table_, EPAR_NET_CONFIG, &part, 960), ERR_NONE);
    for (size_t k = 0; k < slots.size(); k++)
      if (!slots[k].empty()) eeprom(0).load(kNetAt + uint32_t(k) * 320, slots[k].data(), 320);
    return part;
  }
  uint32_t slot_word(int k) { return pb_be32_load(&eeprom(0).contents()[kNetAt + k * 320]); }
  std::vector<uint32_t> slot_words() { return {slot_word(0), slot_word(1), slot_word(2)}; }
  void set_serial(uint32_t serial) {
    memcpy(otp_, "OTPD", 4);
    pb_be32_store(otp_ + 8, serial);
  }

  pb_boot_info block_;
  eep_partition_table table_{};
  uint8_t otp_[4096] = {};
};

TEST_F(BootConfigTest, ScanOfSlotStates) {
  auto rec = [](uint32_t w) { return stored_record(w, 320, 0x11); };
  auto bad_header = [](uint32_t w) { return stored_record(w, 320, 0x11, false); };
  std::vector<uint8_t> zero(320, 0);
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> slots;
    int current, replace, alt;
    uint32_t word;
    err_code result;
  } cases[] = {
      {"three empty", {zero, zero, zero}, -1, 0, 1, 1, ERR_NO_MATCH},
      {"2 4 6 side 0", {rec(2), rec(4), rec(6)}, 2, 0, 0, 6, ERR_NONE},
      {"16s1 18s1 14s0", {rec(17), rec(19), rec(14)}, 1, 0, 1, 19, ERR_NONE},
      {"bad header first", {bad_header(20), rec(4), rec(6)}, 2, 0, 0, 6, ERR_NONE},
      {"one record", {rec(2), zero, zero}, 0, 1, 0, 2, ERR_NONE},
      // Across 2^32: 0 and 2 are newer than 0xFFFFFFFC.
      {"wrapped", {rec(0xFFFFFFFCu), rec(0), rec(2)}, 2, 0, 0, 2, ERR_NONE},
  };
  for (const Case& c : cases) {
    reboot("");
    memset(&table_, 0, sizeof table_);
    eep_part_info part = net_partition(c.slots);
    config_map map{};
    EXPECT_EQ(read_config_map(&part, &map, 320, -1), c.result) << c.what;
    EXPECT_EQ(map.current.index, c.current) << c.what;
    EXPECT_EQ(map.current.number, c.word) << c.what;
    EXPECT_EQ(map.replace_index, c.replace) << c.what;
    EXPECT_EQ(map.current_alt, c.alt) << c.what;
    EXPECT_EQ(map.valid, 1) << c.what;
  }
}

TEST_F(BootConfigTest, WritesRotateWithRisingEvenNumbers) {
  eep_part_info part = net_partition({});
  config_map map{};
  EXPECT_EQ(read_config_map(&part, &map, 320, -1), ERR_NO_MATCH);
  std::vector<uint8_t> rec(320, 0x33);
  uint8_t back[320];
  EXPECT_EQ(load_config_record(&part, &map, back, 320, 1), ERR_NO_MATCH);
  eeprom(0).clear_commits();
  ASSERT_EQ(write_config_map(&part, &map, rec.data(), 320, 0), ERR_NONE);
  // The body goes in in rising address order, its CRC last; the slot header after it.
  const auto& commits = eeprom(0).commits();
  ASSERT_GE(commits.size(), 3u);
  EXPECT_EQ(commits.front().address, kNetAt + 8);
  EXPECT_EQ(commits[commits.size() - 2].address + commits[commits.size() - 2].length,
            kNetAt + 320);
  EXPECT_EQ(commits.back().address, kNetAt);
  EXPECT_EQ(commits.back().length, 8u);
  for (size_t i = 1; i + 1 < commits.size(); i++)
    EXPECT_LT(commits[i - 1].address, commits[i].address);
  for (int i = 1; i < 4; i++) ASSERT_EQ(write_config_map(&part, &map, rec.data(), 320, 0), ERR_NONE);
  EXPECT_EQ(slot_words(), (std::vector<uint32_t>{8, 4, 6}));
}

TEST_F(BootConfigTest, ABootNeverOverwritesTheNewestRecordFromBeforeIt) {
  auto rec = [](uint32_t w) { return stored_record(w, 320, 0x11); };
  eep_part_info part = net_partition({rec(2), rec(4), rec(6)});
  config_map map{};
  ASSERT_EQ(read_config_map(&part, &map, 320, -1), ERR_NONE);
  std::vector<uint8_t> r(320, 0x22);
  for (int i = 0; i < 4; i++) ASSERT_EQ(write_config_map(&part, &map, r.data(), 320, 0), ERR_NONE);
  EXPECT_EQ(slot_words(), (std::vector<uint32_t>{13, 15, 6}));  // 8 10 12 14 on side 1
  // The next boot takes side 1 as current and writes side 0.
  ASSERT_EQ(read_config_map(&part, &map, 320, -1), ERR_NONE);
  for (int i = 0; i < 3; i++) ASSERT_EQ(write_config_map(&part, &map, r.data(), 320, 0), ERR_NONE);
  EXPECT_EQ(slot_words(), (std::vector<uint32_t>{20, 15, 18}));
}

TEST_F(BootConfigTest, SequenceNumbersGoOnAcross2To32) {
  auto rec = [](uint32_t w) { return stored_record(w, 320, 0x11); };
  eep_part_info part = net_partition({rec(0xFFFFFFF8u), rec(0xFFFFFFFAu), rec(0xFFFFFFFCu)});
  config_map map{};
  ASSERT_EQ(read_config_map(&part, &map, 320, -1), ERR_NONE);
  std::vector<uint8_t> r(320, 0x44);
  r[100] = 1;
  ASSERT_EQ(write_config_map(&part, &map, r.data(), 320, 0), ERR_NONE);  // 0xFFFFFFFE | 1
  r[100] = 2;
  ASSERT_EQ(write_config_map(&part, &map, r.data(), 320, 0), ERR_NONE);  // 0 | 1
  r[100] = 3;
  ASSERT_EQ(write_config_map(&part, &map, r.data(), 320, 0), ERR_NONE);  // 2 | 1
  // A new boot loads the last one written.
  config_map after{};
  ASSERT_EQ(read_config_map(&part, &after, 320, -1), ERR_NONE);
  EXPECT_EQ(after.current.number, 3u);
  uint8_t back[320];
  ASSERT_EQ(load_config_record(&part, &after, back, 320, 1), ERR_NONE);
  EXPECT_EQ(back[100], 3);
}

TEST_F(BootConfigTest, BadBodyIsInvalidatedAndTheNextNewestLoaded) {
  eep_part_info part = net_partition({stored_record(2, 320, 0x11), stored_record(4, 320, 0x22),
                                      stored_record(6, 320, 0x33, true, false)});
  config_map map{};
  ASSERT_EQ(read_config_map(&part, &map, 320, -1), ERR_NONE);
  uint8_t back[320];
  ASSERT_EQ(load_config_record(&part, &map, back, 320, 1), ERR_NONE);
  EXPECT_EQ(back[8], 0x22);
  EXPECT_EQ(slot_word(2), 0u);
  EXPECT_EQ(pb_be32_load(&eeprom(0).contents()[kNetAt + 2 * 320 + 4]), 0u);
}

TEST_F(BootConfigTest, OneBadReadOfARecordInvalidatesNothing) {
  auto good = stored_record(6, 320, 0x33);
  eep_part_info part = net_partition({stored_record(2, 320, 0x11), stored_record(4, 320, 0x22), good});
  config_map map{};
  ASSERT_EQ(read_config_map(&part, &map, 320, -1), ERR_NONE);
  std::string error;
  ASSERT_TRUE(board().devices.set_switch("eeprom0.flip_reads=1", &error));
  uint8_t back[320];
  ASSERT_EQ(load_config_record(&part, &map, back, 320, 1), ERR_NONE);
  EXPECT_EQ(back[8], 0x33);
  EXPECT_EQ(slot_word(2), 6u);
  // A header misread during the scan is read again too, so the newest record is not taken for
  // the empty slot to be written next.
  ASSERT_TRUE(board().devices.set_switch("eeprom0.flip_reads=1", &error));
  ASSERT_EQ(read_config_map(&part, &map, 320, -1), ERR_NONE);
  EXPECT_EQ(map.current.index, 2);
  EXPECT_EQ(map.replace_index, 0);
}

TEST_F(BootConfigTest, AFailedScanIsNotUsedForTheNextWrite) {
  auto rec = [](uint32_t w) { return stored_record(w, 320, 0x11); };
  eep_part_info part = net_partition({rec(2), rec(4), rec(6)});
  config_map map{};
  ASSERT_EQ(read_config_map(&part, &map, 320, -1), ERR_NONE);
  std::string error;
  ASSERT_TRUE(board().devices.set_switch("eeprom0.nack=-1", &error));
  EXPECT_EQ(read_config_map(&part, &map, 320, -1), ERR_GENERAL);
  EXPECT_EQ(map.valid, 0);
  ASSERT_TRUE(board().devices.set_switch("eeprom0.nack=0", &error));
  std::vector<uint8_t> r(320, 0x22);
  ASSERT_EQ(write_config_map(&part, &map, r.data(), 320, 0), ERR_NONE);
  EXPECT_EQ(slot_words(), (std::vector<uint32_t>{9, 4, 6}));
}

TEST_F(BootConfigTest, BlankEepromLoadsDefaultsWithTheirFixUps) {
  set_serial(4711);
  net_config* net = load_net_config();
  EXPECT_EQ(block_.version_major, 2);
  EXPECT_EQ(block_.version_minor, 3);
  EXPECT_EQ(block_.magic, BOOT_INFO_MAGIC);
  EXPECT_EQ(block_.console_baud, 9600);
  EXPECT_EQ(net->version, 1);
  EXPECT_EQ(net->netmask, 0xFFFFFF00u);
  EXPECT_EQ(net->flags & NET_CONFIG_DHCP, NET_CONFIG_DHCP);
  EXPECT_STREQ(net->host_name, "qrvprobe4711");
  EXPECT_EQ(block_.net_changes, 1u);
  EXPECT_TRUE(block_.flags & BOOT_INFO_NET_CONFIG_LOADED);
  boot_config* boot = load_boot_config();
  EXPECT_EQ(boot->setting, 1);
  EXPECT_EQ(boot->console_baud, 9600);
  // Both partitions were created; no record was written and no error recorded.
  EXPECT_EQ(block_.net_part.offset, 128u);
  EXPECT_EQ(block_.boot_part.offset, 1088u);
  EXPECT_EQ(error_text(), "");
  // Loaded once per boot: a second load does not touch the bus.
  iic(0).clear_trace();
  EXPECT_EQ(load_net_config(), net);
  EXPECT_TRUE(iic(0).trace().empty());
}

TEST_F(BootConfigTest, LoadFixUps) {
  struct Case {
    const char* what;
    uint16_t flags;
    uint32_t address, gateway;
    const char* host;
    uint16_t want_flags;
    uint32_t want_gateway;
    uint32_t want_changes;
    const char* want_host;
  } cases[] = {
      {"no address, no DHCP", 0, 0, 0x0A000001, "probe", 1, 0, 1, "probe"},
      {"DHCP with a gateway", 1, 0, 0x0A000001, "probe", 1, 0, 0, "probe"},
      {"static", 0, 0x0A000002, 0x0A000001, "probe", 0, 0x0A000001, 0, "probe"},
      {"no host name", 0, 0x0A000002, 0, "", 0, 0, 1, "qrvprobe-1"},
  };
  for (const Case& c : cases) {
    reboot("");
    new_boot();
    net_config n{};
    n.version = 1;
    n.flags = c.flags;
    n.address = c.address;
    n.gateway = c.gateway;
    n.netmask = 0xFFFF0000u;
    strcpy(n.host_name, c.host);
    std::vector<uint8_t> bytes(320);
    net_config_encode(&n, bytes.data());
    memset(&table_, 0, sizeof table_);
    eep_part_info part = net_partition({});
    config_map map{};
    read_config_map(&part, &map, 320, -1);
    ASSERT_EQ(write_config_map(&part, &map, bytes.data(), 320, 0), ERR_NONE);
    net_config* got = load_net_config();
    EXPECT_EQ(got->flags, c.want_flags) << c.what;
    EXPECT_EQ(got->gateway, c.want_gateway) << c.what;
    EXPECT_EQ(got->netmask, 0xFFFF0000u) << c.what;
    EXPECT_EQ(block_.net_changes, c.want_changes) << c.what;
    EXPECT_STREQ(got->host_name, c.want_host) << c.what;
  }
}

TEST_F(BootConfigTest, SaveByChangeCountersAndANewBoardLoadsTheNewest) {
  std::string dir = "/tmp/probe_i2c_save.XXXXXX";
  ASSERT_NE(mkdtemp(&dir[0]), nullptr);
  reboot(dir);
  new_boot();
  net_config* net = load_net_config();
  for (uint32_t i = 1; i <= 4; i++) {
    net->address = 0x0A000000u + i;
    net->flags = 0;
    boot_info_note_net_change(&block_);
    ASSERT_EQ(boot_info_save_changes(&block_), ERR_NONE);
    EXPECT_EQ(block_.net_changes, 0u);
  }
  EXPECT_EQ(slot_words(), (std::vector<uint32_t>{8, 4, 6}));
  // Nothing changed: nothing written.
  eeprom(0).clear_commits();
  ASSERT_EQ(boot_info_save_changes(&block_), ERR_NONE);
  EXPECT_TRUE(eeprom(0).commits().empty());

  reboot(dir);
  new_boot();
  net = load_net_config();
  EXPECT_EQ(net->address, 0x0A000004u);
  EXPECT_EQ(net->sequence, 8u);
  for (const char* f : {"/eeprom0.bin", "/eeprom26.bin", "/eeprom30.bin"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
}

// A power cut inside every page commit of a save: a new board process loads the old record or
// the new one, never a damaged one and never the defaults.
TEST_F(BootConfigTest, PowerCutInsideEachPageCommitOfASave) {
  std::string dir = "/tmp/probe_i2c_cut.XXXXXX";
  ASSERT_NE(mkdtemp(&dir[0]), nullptr);
  auto setup = [&] {
    for (const char* f : {"/eeprom0.bin", "/eeprom26.bin", "/eeprom30.bin"}) unlink((dir + f).c_str());
    reboot(dir);
    new_boot();
    net_config* net = load_net_config();
    // Three records, so that the cut save goes over the oldest of them (address .1): a cut
    // there must not bring that one back.
    for (uint32_t i = 1; i <= 3; i++) {  // the old record: address .3, sequence 6
      net->address = 0x0A000000u + i;
      net->flags = 0;
      strcpy(net->host_name, "old-name");
      boot_info_note_net_change(&block_);
      EXPECT_EQ(boot_info_save_changes(&block_), ERR_NONE);
    }
    return net;
  };
  // How many page commits one save takes.
  net_config* net = setup();
  uint32_t before = eeprom(0).commit_count();
  net->address = 0x0A0000FFu;
  memset(net->host_name, 'n', 200);
  boot_info_note_net_change(&block_);
  ASSERT_EQ(boot_info_save_changes(&block_), ERR_NONE);
  uint32_t commits = eeprom(0).commit_count() - before;
  ASSERT_GE(commits, 4u);

  for (uint32_t cut = 1; cut <= commits; cut++) {
    for (uint32_t keep : {0u, 1u, 5u, 8u, 64u}) {
      net = setup();
      eeprom(0).faults().cut_commit = cut;
      eeprom(0).faults().cut_keep = keep;
      net->address = 0x0A0000FFu;
      memset(net->host_name, 'n', 200);
      boot_info_note_net_change(&block_);
      EXPECT_NE(boot_info_save_changes(&block_), ERR_NONE) << cut;
      reboot(dir);
      new_boot();
      net_config* got = load_net_config();
      bool is_old = got->address == 0x0A000003u && strcmp(got->host_name, "old-name") == 0;
      bool is_new = got->address == 0x0A0000FFu && got->host_name[199] == 'n';
      EXPECT_TRUE(is_old || is_new) << "cut " << cut << " keep " << keep << ": address "
                                    << std::hex << got->address;
    }
  }
  for (const char* f : {"/eeprom0.bin", "/eeprom26.bin", "/eeprom30.bin"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
}

// A load that could not read the EEPROM (every transfer refused through all retries) leaves the
// defaults in the cache; a save made on them must not become the newest record over the stored
// one.  The part fails every transfer, or only while the load runs; the failure hits the table's
// read (a fresh block) or the slot scan (the table already cached in the block).  A map whose
// slots are all damaged, read without a fault, still loads the defaults and saves them.
TEST_F(BootConfigTest, ASaveAfterALoadThatCouldNotReadTheEepromWritesNothing) {
  std::string dir = "/tmp/probe_i2c_unread.XXXXXX";
  ASSERT_NE(mkdtemp(&dir[0]), nullptr);
  struct Case {
    const char* what;
    bool fault, fault_ends_after_load, table_cached, damage_slots;
  } cases[] = {
      {"every transfer fails, at the table", true, false, false, false},
      {"every transfer fails, at the scan", true, false, true, false},
      {"only the load fails, at the table", true, true, false, false},
      {"only the load fails, at the scan", true, true, true, false},
      {"no fault, every slot damaged", false, false, false, true},
  };
  for (const Case& c : cases) {
    for (const char* f : {"/eeprom0.bin", "/eeprom26.bin", "/eeprom30.bin"}) unlink((dir + f).c_str());
    // The stored settings: a static address and a host name.
    reboot(dir);
    new_boot();
    net_config* net = load_net_config();
    net->flags = 0;
    net->address = 0x0A010203u;
    strcpy(net->host_name, "bench7");
    boot_info_note_net_change(&block_);
    ASSERT_EQ(boot_info_save_changes(&block_), ERR_NONE) << c.what;
    if (c.damage_slots)
      for (uint32_t k = 0; k < 3; k++) {
        static const uint8_t junk[2] = {'x', 'x'};
        eeprom(0).load(kNetAt + k * 320 + 100, junk, 2);
      }

    reboot(dir);
    new_boot();
    if (c.table_cached) {
      boot_info_init(&block_);
      ASSERT_EQ(eep_read_partition_table(0, &block_.table), ERR_NONE) << c.what;
    }
    if (c.fault) eeprom(0).faults().nack = -1;
    net = load_net_config();
    err_code state = net_config_load_state();
    if (c.fault_ends_after_load) eeprom(0).faults().nack = 0;
    EXPECT_EQ(net->address, 0u) << c.what;  // the defaults stand in
    EXPECT_EQ(net->flags & NET_CONFIG_DHCP, NET_CONFIG_DHCP) << c.what;
    std::vector<uint8_t> before = eeprom(0).contents();
    eeprom(0).clear_commits();
    net->netmask = 0xFFFF0000u;
    boot_info_note_net_change(&block_);
    err_code saved = boot_info_save_changes(&block_);
    if (!c.fault) {
      EXPECT_EQ(state, ERR_NONE) << c.what;
      EXPECT_EQ(saved, ERR_NONE) << c.what;
      continue;
    }
    EXPECT_NE(state, ERR_NONE) << c.what;
    EXPECT_FALSE(block_.flags & BOOT_INFO_NET_CONFIG_LOADED) << c.what;
    EXPECT_EQ(saved, state) << c.what;  // refused with the error of the load
    EXPECT_EQ(error_file(), "pb_bootconfig") << c.what;
    EXPECT_TRUE(eeprom(0).commits().empty()) << c.what;
    EXPECT_TRUE(eeprom(0).contents() == before) << c.what;
    EXPECT_EQ(block_.net_changes, 1u) << c.what;  // the refused change stays pending

    // The stored settings are all there: for the next load of this boot once the part answers
    // again, and for the next boot.
    eeprom(0).faults().nack = 0;
    net = load_net_config();
    EXPECT_EQ(net_config_load_state(), ERR_NONE) << c.what;
    EXPECT_EQ(net->address, 0x0A010203u) << c.what;
    EXPECT_STREQ(net->host_name, "bench7") << c.what;
    reboot(dir);
    new_boot();
    net = load_net_config();
    EXPECT_EQ(net->address, 0x0A010203u) << c.what;
    EXPECT_EQ(net->netmask, 0xFFFFFF00u) << c.what;
    EXPECT_STREQ(net->host_name, "bench7") << c.what;
  }
  for (const char* f : {"/eeprom0.bin", "/eeprom26.bin", "/eeprom30.bin"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
}

// The boot record likewise: a console rate changed on the defaults is not saved over the stored
// one, which the next load finds.
TEST_F(BootConfigTest, ABootRecordSaveAfterAnUnreadableLoadIsRefused) {
  boot_config* boot = load_boot_config();
  boot->console_baud = -57600;
  boot_info_note_boot_change(&block_);
  ASSERT_EQ(boot_info_save_changes(&block_), ERR_NONE);
  new_boot();
  eeprom(0).faults().nack = -1;
  boot = load_boot_config();
  err_code state = boot_config_load_state();
  eeprom(0).faults().nack = 0;
  EXPECT_NE(state, ERR_NONE);
  EXPECT_EQ(boot->console_baud, 9600);
  std::vector<uint8_t> before = eeprom(0).contents();
  boot->fan_control_mode = 3;
  boot_info_note_boot_change(&block_);
  EXPECT_EQ(boot_info_save_changes(&block_), state);
  EXPECT_TRUE(eeprom(0).contents() == before);
  new_boot();
  EXPECT_EQ(load_boot_config()->console_baud, -57600);
  EXPECT_EQ(boot_config_load_state(), ERR_NONE);
}

TEST_F(BootConfigTest, OwnerWordClaimAndRelease) {
  boot_info_init(&block_);
  const uint32_t K = BOOT_INFO_OWNER_KERNEL, S = BOOT_INFO_OWNER_SUPERVISOR;
  EXPECT_EQ(boot_info_claim(S), 0u);
  EXPECT_EQ(boot_info_claim(S), 0u);  // the holder again
  EXPECT_EQ(boot_info_claim(K), 1u);
  EXPECT_EQ(block_.owner, S);
  EXPECT_EQ(boot_info_release(K), 0u);  // not the holder: nothing changes
  EXPECT_EQ(block_.owner, S);
  EXPECT_EQ(boot_info_release(S), 0u);
  EXPECT_EQ(block_.owner, 0u);
  EXPECT_EQ(boot_info_claim(K), 0u);
  // A block of version 2.2 has no owner word yet: the claim takes it and raises the version.
  block_.version_minor = 2;
  EXPECT_EQ(boot_info_claim(S), 0u);
  EXPECT_EQ(block_.owner, S);
  EXPECT_EQ(block_.version_major, 2);
  EXPECT_EQ(block_.version_minor, 3);
}

TEST_F(BootConfigTest, RecordLayoutsRoundTripBigEndian) {
  boot_config b{};
  b.version = 1;
  b.setting = 0x0102;
  b.console_baud = -115200;
  strcpy(b.text, "text");
  b.fan_control_mode = 7;
  std::vector<uint8_t> bytes(328);
  boot_config_encode(&b, bytes.data());
  EXPECT_EQ(bytes[10], 0x01);
  EXPECT_EQ(bytes[11], 0x02);
  EXPECT_EQ(int32_t(pb_be32_load(&bytes[12])), -115200);
  EXPECT_EQ(bytes[20], 't');
  EXPECT_EQ(bytes[284], 7);
  boot_config back{};
  boot_config_decode(bytes.data(), &back);
  EXPECT_EQ(memcmp(&back, &b, sizeof b), 0);
  net_config n{};
  n.address = 0xC0A80001u;
  n.lease_seconds = 86400;
  std::vector<uint8_t> nb(320);
  net_config_encode(&n, nb.data());
  EXPECT_EQ(pb_be32_load(&nb[12]), 0xC0A80001u);
  EXPECT_EQ(pb_be32_load(&nb[28]), 86400u);
}

}  // namespace

namespace {

// Many boots, each saving a few times, some cut by a power loss at a random page commit and
// keeping a random part of that page: after every cut the next boot loads the last save that
// was acknowledged or the one that was cut, never anything else, and never the defaults once
// a save was acknowledged.  Seeded, so every run is the same.
TEST_F(BootConfigTest, RandomPowerCutsAcrossManyBoots) {
  std::string dir = "/tmp/probe_i2c_soak.XXXXXX";
  ASSERT_NE(mkdtemp(&dir[0]), nullptr);
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  uint32_t acked = 0;     // address of the last acknowledged save (0: none yet)
  uint32_t counter = 0;
  for (int boot = 0; boot < 60; boot++) {
    reboot(dir);
    new_boot();
    net_config* net = load_net_config();
    uint32_t in_flight = 0;
    if (acked == 0) {
      EXPECT_EQ(net->address, 0u) << "boot " << boot;
    } else {
      EXPECT_EQ(net->address, acked) << "boot " << boot;
    }
    uint32_t saves = 1 + next(4);
    bool cut = next(2) == 0;
    if (cut) {
      eeprom(0).faults().cut_commit = 1 + next(saves * 8);
      eeprom(0).faults().cut_keep = next(65);
    }
    for (uint32_t i = 0; i < saves; i++) {
      uint32_t address = 0x0A000000u + ++counter;
      net->address = address;
      net->flags = 0;
      memset(net->host_name, 'a' + char(counter % 26), 1 + next(255));
      net->host_name[255] = 0;
      boot_info_note_net_change(&block_);
      err_code saved = boot_info_save_changes(&block_);
      if (saved != ERR_NONE) {
        in_flight = address;
        break;
      }
      acked = address;
    }
    if (in_flight) {
      // Either outcome of the cut save is sound; the next boot decides which one holds.
      reboot(dir);
      new_boot();
      net_config* got = load_net_config();
      EXPECT_TRUE(got->address == acked || got->address == in_flight)
          << "boot " << boot << ": " << std::hex << got->address << ", acknowledged " << acked
          << ", cut " << in_flight;
      if (acked) {
        EXPECT_NE(got->address, 0u) << "boot " << boot;
      }
      acked = got->address;
    }
  }
  for (const char* f : {"/eeprom0.bin", "/eeprom26.bin", "/eeprom30.bin"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
}

}  // namespace

namespace {

// Whatever the configuration EEPROM holds (random tables, some with a right CRC and wild
// entries; random slots, some with right CRCs), a boot's loads return, and every byte they write
// lies in the table or inside a partition the final table lists within the part.  Seeded.
TEST_F(BootConfigTest, LoadsOfRandomContentsWriteOnlyInsidePartitions) {
  uint32_t seed = 777;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return n ? (seed >> 8) % n : (seed >> 8);
  };
  for (int round = 0; round < 150; round++) {
    reboot("");
    new_boot();
    std::vector<uint8_t> image(32768);
    for (auto& b : image) b = uint8_t(next(256));
    if (next(2)) {  // a table that passes its CRC check, with entries of every kind
      pb_be32_store(&image[0], 0x45706172u);
      image[4] = uint8_t(next(10));
      pb_be16_store(&image[6], next(4) ? 108 : uint16_t(next(200)));
      for (int i = 0; i < 8; i++) {
        uint8_t* e = &image[8 + 12 * i];
        e[0] = uint8_t(next(4));
        uint32_t choice = next(4);
        uint32_t offset = choice == 0 ? next(0) : choice == 1 ? 0xFFFFFF00u + next(256)
                                                              : 128 + 64 * next(400);
        pb_be32_store(e + 4, offset);
        pb_be32_store(e + 8, choice == 3 ? next(0) : next(2000));
      }
      uint16_t hl = pb_be16_load(&image[6]);
      uint32_t covered = hl < 108 ? hl : 108;
      if (covered >= 4) pb_be32_store(&image[104], pb_crc32(0xFFFFFFFFu, image.data(), int32_t(covered) - 4));
      for (int k = 0; k < 6; k++) {  // some slots with sound headers and records
        uint32_t at = 128 + 64 * next(400);
        uint32_t len = next(2) ? 320 : 328;
        if (at + len > image.size()) continue;
        auto r = stored_record(next(0), len, uint8_t(next(256)), next(4) != 0, next(3) != 0);
        memcpy(&image[at], r.data(), len);
      }
    }
    eeprom(0).load(0, image.data(), uint32_t(image.size()));
    eeprom(0).clear_commits();
    net_config* net = load_net_config();
    boot_config* boot = load_boot_config();
    ASSERT_NE(net, nullptr);
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(net->host_name[255], 0);
    // Where writes may go: the table, and the two partitions of the final table.
    std::vector<std::pair<uint32_t, uint32_t>> allowed = {{0, 108}};
    eep_partition_table t;
    eep_table_decode(eeprom(0).contents().data(), &t);
    for (uint32_t type : {1u, 2u}) {
      int index = -1;
      if (eep_find_partition(&t, type, 0, &index) == ERR_NONE)
        allowed.push_back({t.entries[index].offset, t.entries[index].length});
    }
    for (const auto& c : eeprom(0).commits()) {
      bool inside = false;
      for (const auto& a : allowed)
        inside |= c.address >= a.first && uint64_t(c.address) + c.length <= uint64_t(a.first) + a.second;
      EXPECT_TRUE(inside) << "round " << round << ": write " << c.address << "+" << c.length;
    }
  }
}

}  // namespace
