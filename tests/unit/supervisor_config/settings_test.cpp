// The network settings and the system-configuration server's requests over the boot-info
// block, on the board's EEPROM models, with the live values from recorded routing dumps.
#include <cstring>
#include <string>
#include <vector>

#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_byteorder.h"
#include "probe/supervisor/net_settings.h"
#include "probe/supervisor/sys_config_server.h"
#include "tests/unit/probe_i2c/fixture.h"
#include "tests/unit/supervisor_config/playback.h"

namespace {

// Gives each test its own boot-info block and OTP bytes on top of the EEPROM models. The code
// under test reaches both through installed pointers, so changes made through netcfg_set can be
// checked directly in block.
class SettingsTest : public I2cTest {
 protected:
  // The block is installed before the records are loaded into it, and the serial is set before
  // that because the default host name ends in it.
  void SetUp() override {
    I2cTest::SetUp();
    playback::reset();
    netcfg_reset();
    boot_info_init(&block);
    boot_info_set_block(&block);
    set_serial(4242);
    load_net_config();
    load_boot_config();
    // What the first load counted (the defaults' fix-ups) is saved already.
    ASSERT_EQ(boot_info_save_changes(&block), ERR_NONE);
  }
  // block and otp are members of the test and go away with it, so the installed pointers are
  // cleared first.
  void TearDown() override {
    boot_info_set_block(nullptr);
    pb_set_otp_block(nullptr);
    I2cTest::TearDown();
  }
  // The serial is a big-endian word at byte 8 and counts only behind the "OTPD" mark. With -1 the
  // bytes stay zero without the mark, as on a board that has no serial.
  void set_serial(int32_t serial) {
    memset(otp, 0, sizeof otp);
    if (serial != -1) {
      memcpy(otp, "OTPD", 4);
      pb_be32_store(otp + 8, uint32_t(serial));
    }
    pb_set_otp_block(otp);
  }
  // A new boot: the same EEPROM, a fresh block and supervisor.
  void reboot() {
    // The block's address does not change, so it stays installed; only its contents are lost, and
    // the next load has to take the records from the EEPROM.
    boot_info_init(&block);
    netcfg_reset();
  }
  err_code set32(uint32_t id, uint32_t value) { return netcfg_set(id, &value, 4); }
  uint32_t get32(uint32_t id) {
    // Starts from 0xEEEEEEEE so that a read which reports success without writing the value does
    // not pass for a 0.
    uint32_t v = 0xEEEEEEEE, n = 4;
    EXPECT_EQ(netcfg_get(id, &v, &n), ERR_NONE) << std::hex << id;
    return v;
  }
  void live_from_fixtures() {
    for (auto [type, name] : {std::pair<uint16_t, const char*>{RTNL_GETLINK, "link"},
                              {RTNL_GETADDR, "addr"}, {RTNL_GETROUTE, "route"}})
      playback::port.answers[type] = playback::load(playback::fixtures() + "/" + name + ".many");
  }
  pb_boot_info block;
  uint8_t otp[16];
};

// A number goes out low byte first in 1, 2 or 4 bytes, and a longer buffer still gets 4:
// 0x11223344 read with length 2 gives 44 33. Lengths 0 and 3 are refused with 14,
// ERR_INVALID_PARAMETER, and leave both the buffer and the length as they were.
TEST_F(SettingsTest, NumbersAreReadByTheBufferLength) {
  ASSERT_EQ(set32(NETCFG_NAME_SERVER, 0x11223344), ERR_NONE);
  struct { uint32_t length; err_code result; uint32_t stored; std::vector<uint8_t> bytes; } rows[] = {
      {0, 14, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {1, 0, 1, {0x44, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {2, 0, 2, {0x44, 0x33, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {3, 14, 3, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {4, 0, 4, {0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE, 0xEE, 0xEE}},
      {8, 0, 4, {0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (auto& r : rows) {
    std::vector<uint8_t> b(8, 0xEE);
    uint32_t n = r.length;
    EXPECT_EQ(netcfg_get(NETCFG_NAME_SERVER, b.data(), &n), r.result) << r.length;
    EXPECT_EQ(n, r.stored) << r.length;
    EXPECT_EQ(b, r.bytes) << r.length;
  }
  uint32_t n = 99;
  // Without a buffer a number reports length 0, whereas a text reports the room it needs.
  EXPECT_EQ(netcfg_get(NETCFG_NAME_SERVER, nullptr, &n), ERR_NONE);
  EXPECT_EQ(n, 0u);
}

TEST_F(SettingsTest, NumbersAreWrittenFromOneTwoOrFourBytes) {
  uint8_t bytes[4] = {0x0A, 0x0B, 0x0C, 0x0D};
  // The rows build on each other: a refused length leaves the value of the row before, so length 3
  // still shows 0x0B0A. Length 6 uses the first four bytes, which give the value already stored,
  // and so it is not counted as a change.
  struct { uint32_t length; err_code result; uint32_t stored; } rows[] = {
      {0, 14, 0xC0000263}, {1, 0, 0x0A}, {2, 0, 0x0B0A}, {3, 14, 0x0B0A}, {4, 0, 0x0D0C0B0A},
      {6, 0, 0x0D0C0B0A}};
  // DHCP has to be off, since with it on the address is read from the routing answers and not from
  // the record.
  ASSERT_EQ(set32(NETCFG_DHCP, 0), ERR_NONE);
  ASSERT_EQ(set32(NETCFG_ADDRESS, 0xC0000263), ERR_NONE);
  for (auto& r : rows) {
    uint32_t before = block.net_changes;
    EXPECT_EQ(netcfg_set(NETCFG_ADDRESS, bytes, r.length), r.result) << r.length;
    EXPECT_EQ(get32(NETCFG_ADDRESS), r.stored) << r.length;
    bool changed = block.net_changes != before;
    EXPECT_EQ(changed, r.result == 0 && r.length != 6) << "only a new value counts: " << r.length;
  }
}

TEST_F(SettingsTest, LeaseIsKeptInSecondsAndReadInWholeDays) {
  ASSERT_EQ(set32(NETCFG_LEASE_DAYS, 2), ERR_NONE);
  EXPECT_EQ(load_net_config()->lease_seconds, 2u * 86400);
  struct { uint32_t seconds, days; } rows[] = {{0, 0}, {1, 1}, {86400, 1}, {86401, 2}, {2 * 86400, 2}};
  for (auto r : rows) {
    // Written straight into the record, because the setting itself takes whole days only. Reading
    // rounds up, so 86401 seconds are 2 days and a single second is 1.
    load_net_config()->lease_seconds = r.seconds;
    EXPECT_EQ(get32(NETCFG_LEASE_DAYS), r.days) << r.seconds;
  }
  // A lease whose seconds overflow the stored word is refused, not kept as another lease.
  load_net_config()->lease_seconds = 86400;
  // 49711 days are 4295030400 seconds, more than the 4294967295 a 32-bit word holds; 49710 days
  // are 4294944000 and still fit.
  EXPECT_EQ(set32(NETCFG_LEASE_DAYS, 49711), ERR_INVALID_PARAMETER);
  EXPECT_EQ(load_net_config()->lease_seconds, 86400u);
  EXPECT_EQ(set32(NETCFG_LEASE_DAYS, 49710), ERR_NONE);
}

TEST_F(SettingsTest, DhcpSwitchClearsAddressAndGatewayOnce) {
  ASSERT_EQ(set32(NETCFG_DHCP, 0), ERR_NONE);
  set32(NETCFG_ADDRESS, 0xC000020A);
  set32(NETCFG_GATEWAY, 0xC0000201);
  set32(NETCFG_NETMASK, 0xFFFFFF00);
  uint32_t before = block.net_changes;
  // Any value other than 0 switches DHCP on, here 7. The flag, the address and the gateway change
  // together but count as one change, and the netmask is kept.
  ASSERT_EQ(set32(NETCFG_DHCP, 7), ERR_NONE);
  EXPECT_EQ(block.net_changes, before + 1);
  net_config* n = load_net_config();
  EXPECT_EQ(n->flags & NET_CONFIG_DHCP, NET_CONFIG_DHCP);
  EXPECT_EQ(n->address, 0u);
  EXPECT_EQ(n->gateway, 0u);
  EXPECT_EQ(n->netmask, 0xFFFFFF00u);
  ASSERT_EQ(set32(NETCFG_DHCP, 1), ERR_NONE);
  EXPECT_EQ(block.net_changes, before + 1) << "the same mode again changes nothing";
  EXPECT_EQ(netcfg_dhcp_enabled(), 1u);
}

TEST_F(SettingsTest, HostNameRules) {
  std::string long_name(300, 'h');
  struct { const char* what; std::string value; uint32_t length; std::string stored; } rows[] = {
      {"plain", "probe-a", 8, "probe-a"},
      {"cut by the length", "probe-abc", 5, "probe"},
      {"empty: the default", std::string(1, '\0'), 1, "qrvprobe4242"},
      {"300 characters keep 255", long_name, 301, long_name.substr(0, 255)},
      {"length 0 leaves it", "other", 0, long_name.substr(0, 255)},
  };
  // The rows run in order on one record, so the last one, with length 0, must still find the 255
  // characters of the row before. In the second row no NUL lies within the 5 bytes, and the length
  // alone ends the name at "probe".
  for (auto& r : rows) {
    EXPECT_EQ(netcfg_set(NETCFG_HOST_NAME, r.value.data(), r.length), ERR_NONE) << r.what;
    EXPECT_EQ(std::string(load_net_config()->host_name), r.stored) << r.what;
  }
  uint32_t before = block.net_changes;
  // The 300 characters have to be cut to 255 before they are compared; compared whole, they would
  // differ from the stored name each time and count as a change.
  EXPECT_EQ(netcfg_set(NETCFG_HOST_NAME, long_name.data(), 301), ERR_NONE);
  EXPECT_EQ(block.net_changes, before) << "the same name again is no change";
}

TEST_F(SettingsTest, DefaultHostNameWithoutOtpIsMinusOne) {
  // Without the OTP mark the serial reads as -1, and its sign goes into the name as well.
  set_serial(-1);
  netcfg_reset();
  EXPECT_EQ(netcfg_set(NETCFG_HOST_NAME, "", 1), ERR_NONE);
  EXPECT_STREQ(load_net_config()->host_name, "qrvprobe-1");
}

TEST_F(SettingsTest, TextsAreReadCutWithTheirNul) {
  netcfg_set(NETCFG_HOST_NAME, "sixsix", 7);
  uint32_t n = 0xFFFFFFFF;
  EXPECT_EQ(netcfg_get(NETCFG_HOST_NAME, nullptr, &n), ERR_NONE);
  // The size asked for without a buffer is the 6 characters and their NUL, whatever length was
  // passed in.
  EXPECT_EQ(n, 7u);
  char b[8];
  memset(b, 'x', sizeof b);
  n = 4;
  EXPECT_EQ(netcfg_get(NETCFG_HOST_NAME, b, &n), ERR_NONE);
  EXPECT_EQ(n, 4u);
  // Five bytes are compared, one more than the buffer was said to have: "six" and its NUL fill the
  // 4, and the 'x' behind them must be untouched. A plain string comparison would stop at the NUL.
  EXPECT_EQ(std::string(b, 5), std::string("six\0x", 5));
  // With a buffer but no room even for the NUL the read is refused.
  n = 0;
  EXPECT_EQ(netcfg_get(NETCFG_HOST_NAME, b, &n), ERR_INVALID_PARAMETER);
}

TEST_F(SettingsTest, UnknownReadOnlyAndBootIds) {
  // Set in the record directly, because a write to the console ids answers 0 and changes nothing.
  // A negative rate is read as its magnitude, 115200, while the console reads as off.
  load_boot_config()->console_baud = -115200;
  struct { uint32_t id; err_code result; } writes[] = {
      {NETCFG_MAC, 6}, {0x0FFF0B03, 6}, {NETCFG_CONSOLE_BAUD, 0}, {NETCFG_BOOT_TEXT, 0},
      {NETCFG_CONSOLE_ON, 0}};
  for (auto w : writes) EXPECT_EQ(set32(w.id, 9600), w.result) << std::hex << w.id;
  EXPECT_EQ(load_boot_config()->console_baud, -115200);
  EXPECT_EQ(get32(NETCFG_CONSOLE_BAUD), 115200u);
  EXPECT_EQ(get32(NETCFG_CONSOLE_ON), 0u);
  uint32_t n = 4, v;
  EXPECT_EQ(netcfg_get(0x0FFF0B03, &v, &n), 6u);
  uint32_t before = block.boot_changes;
  EXPECT_EQ(set32(NETCFG_BOOT_SETTING, 0x12345), ERR_NONE);
  EXPECT_EQ(set32(NETCFG_FAN_MODE, 0x1FF), ERR_NONE);
  // Values too wide for their field lose the upper bits: 0x12345 is kept as 0x2345 in 16 bits and
  // 0x1FF as 0xFF in 8. Each write counts as one change.
  EXPECT_EQ(load_boot_config()->setting, 0x2345);
  EXPECT_EQ(load_boot_config()->fan_control_mode, 0xFF);
  EXPECT_EQ(block.boot_changes, before + 2);
}

TEST_F(SettingsTest, LiveValuesWhileDhcpIsOn) {
  live_from_fixtures();
  auto want = playback::expected();
  ASSERT_EQ(set32(NETCFG_DHCP, 1), ERR_NONE);
  EXPECT_EQ(get32(NETCFG_ADDRESS), std::stoul(want["address"], nullptr, 16));
  EXPECT_EQ(get32(NETCFG_NETMASK_ALT), 0xFFFFFF00u);
  EXPECT_EQ(get32(NETCFG_GATEWAY), std::stoul(want["gateway"], nullptr, 16));
  uint8_t mac[8] = {};
  uint32_t n = 8;
  EXPECT_EQ(netcfg_get(NETCFG_MAC, mac, &n), ERR_NONE);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(mac[0], 0x02);
  EXPECT_EQ(mac[5], 0x01);
  // "et0" was asked for once and is kept.
  int links = 0;
  // Byte 5 is the low byte of the request's big-endian type, which is enough to tell the three
  // kinds of dump apart.
  for (auto& s : playback::port.sent) links += s[5] == RTNL_GETLINK;
  EXPECT_EQ(links, 2) << "one index query and the MAC's own dump";
  EXPECT_EQ(netcfg_interface_index(), std::stoi(want["index"]));
  // With DHCP off the record's values stand.
  ASSERT_EQ(set32(NETCFG_DHCP, 0), ERR_NONE);
  set32(NETCFG_ADDRESS, 0x0A000001);
  EXPECT_EQ(get32(NETCFG_ADDRESS), 0x0A000001u);
}

TEST_F(SettingsTest, NoRoutingAnswerGivesZerosAndMacFailure) {
  // With no socket the numbers still read successfully, as 0, which get32 checks; only the MAC
  // reports a failure.
  playback::port.open_fails = true;
  ASSERT_EQ(set32(NETCFG_DHCP, 1), ERR_NONE);
  EXPECT_EQ(get32(NETCFG_ADDRESS), 0u);
  EXPECT_EQ(get32(NETCFG_NETMASK), 0u);
  EXPECT_EQ(get32(NETCFG_GATEWAY), 0u);
  uint8_t mac[6];
  uint32_t n = 6;
  EXPECT_EQ(netcfg_get(NETCFG_MAC, mac, &n), ERR_GENERAL);
  EXPECT_EQ(netcfg_interface_index(), 2) << "unknown, and not kept";
}

// ---- the server's requests ----

class ConfigServerTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // Filled with 0xEE so that zeros found in a reply are known to have been written for it.
    memset(reply_buffer, 0xEE, sizeof reply_buffer);
  }
  struct answer {
    uint32_t status;
    std::vector<std::vector<uint8_t>> parts;
    // Gives 0 also for a part that is absent or shorter than 4 bytes, so where a 0 is expected the
    // status or the number of parts should be checked as well.
    uint32_t word(size_t n) const {
      uint32_t v = 0;
      if (n < parts.size() && parts[n].size() >= 4) memcpy(&v, parts[n].data(), 4);
      return v;
    }
  };
  // Sends one request through the server the way a client would and copies its parts out, so an
  // answer stays valid when the next request reuses reply_buffer. with_data decides whether a data
  // part is sent at all, which is not the same as one of length 0.
  answer ask(uint32_t code, std::vector<uint32_t> words, const void* data = nullptr,
             uint32_t data_length = 0, bool with_data = false) {
    pb_request r;
    memset(&r, 0, sizeof r);
    r.code = int32_t(code);
    r.value_count = uint32_t(words.size());
    for (size_t i = 0; i < words.size(); i++) r.values[i] = words[i];
    if (with_data) {
      r.data_count = 1;
      r.data[0] = static_cast<const uint8_t*>(data);
      r.data_length[0] = data_length;
    }
    server_reply reply;
    reply.init(reply_buffer, SERVER_BUFFER_SIZE);
    answer a;
    a.status = sys_config_request(r, reply);
    // A refused length or an overfull reply leaves no parts that may be read, so only the status
    // is returned.
    if (a.status == SERVER_ILLEGAL_LENGTH || !reply.fits()) return a;
    for (uint32_t i = 0; i < reply.count; i++) {
      // first is an address only for parts in the buffer; for an object part it would be the
      // object's number, so this helper suits replies made of data and words.
      const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(reply.parts[i].first));
      EXPECT_EQ((p - reply_buffer) % 4, 0) << "parts start at 4-byte boundaries";
      a.parts.emplace_back(p, p + reply.parts[i].length);
    }
    return a;
  }
  // length is what the request claims, while the data part is always the 4 bytes of value.
  answer change(uint32_t id, uint32_t value, uint32_t length = 4) {
    return ask(1, {id, length}, &value, 4, true);
  }
  // Parts are placed at multiples of 4 from the buffer's start, so the buffer itself has to be
  // aligned for their addresses to be so.
  alignas(4) uint8_t reply_buffer[SERVER_BUFFER_SIZE];
};

TEST_F(ConfigServerTest, ReadSizeMustFitTheReplyBuffer) {
  // The value shares the 4000 bytes with a 4-byte result word: 3996 just fits, 3997 is rounded up
  // to 4000 and leaves no room, and 0xFFFFFFFF would wrap to 0 when rounded.
  EXPECT_EQ(ask(0, {NETCFG_HOST_NAME, 3997}).status, SERVER_ILLEGAL_LENGTH);
  EXPECT_EQ(ask(0, {NETCFG_HOST_NAME, 0xFFFFFFFF}).status, SERVER_ILLEGAL_LENGTH);
  answer a = ask(0, {NETCFG_HOST_NAME, 3996});
  ASSERT_EQ(a.status, 0u);
  ASSERT_EQ(a.parts.size(), 2u);
  EXPECT_EQ(a.parts[0].size(), 3996u);
  EXPECT_EQ(a.word(1), 0u);
}

TEST_F(ConfigServerTest, UnwrittenValueBytesAreZero) {
  change(NETCFG_DHCP, 0);
  change(NETCFG_NAME_SERVER, 0x01020304);
  answer a = ask(0, {NETCFG_NAME_SERVER, 8});
  ASSERT_EQ(a.parts.size(), 2u);
  EXPECT_EQ(a.parts[0], (std::vector<uint8_t>{4, 3, 2, 1, 0, 0, 0, 0}));
  a = ask(0, {NETCFG_NAME_SERVER, 3});
  EXPECT_EQ(a.word(1), ERR_INVALID_PARAMETER);
  EXPECT_EQ(a.parts[0], (std::vector<uint8_t>{0, 0, 0})) << "a refused read writes nothing";
}

TEST_F(ConfigServerTest, ChangeNeedsAValueItsBytesAndTheOwnerWord) {
  // Failures come at two levels: a request without a value, or made while the kernel holds the
  // owner word, fails by its status, whereas a value that is refused gives status 0 and the error
  // in the reply's first word.
  EXPECT_EQ(ask(1, {NETCFG_NAME_SERVER, 4}).status, SERVER_MUST_NOT_BE_NULL);
  uint32_t value = 0x0A0B0C0D;
  // A length past the bytes that came is refused: the value would be read past them.
  answer a = ask(1, {NETCFG_NAME_SERVER, 8}, &value, 4, true);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.word(0), ERR_INVALID_PARAMETER);
  EXPECT_NE(load_net_config()->name_server, value);
  EXPECT_EQ(block.owner, 0u) << "a refused change claims nothing";
  block.owner = BOOT_INFO_OWNER_KERNEL;
  EXPECT_EQ(change(NETCFG_NAME_SERVER, value).status, 1u);
  EXPECT_NE(load_net_config()->name_server, value);
  block.owner = 0;
  a = change(NETCFG_NAME_SERVER, value);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.word(0), 0u);
  EXPECT_EQ(load_net_config()->name_server, value);
  EXPECT_EQ(block.owner, BOOT_INFO_OWNER_SUPERVISOR) << "held until the save";
  EXPECT_EQ(change(NETCFG_MAC, 1).word(0), 6u);
}

TEST_F(ConfigServerTest, SizeAndKnownRequests) {
  change(NETCFG_HOST_NAME, 0);  // a NUL first: the default name
  const char six[] = "abcdef";
  ask(1, {NETCFG_HOST_NAME, 7}, six, 7, true);
  // A text's size counts its NUL, so "abcdef" gives 7, and a number's size is 0. An unknown id is
  // an error for the size request, but the known request answers 0 with a good result.
  struct { uint32_t id; uint32_t size, result, known; } rows[] = {
      {NETCFG_HOST_NAME, 7, 0, 1}, {NETCFG_MAC, 6, 0, 1}, {NETCFG_ADDRESS, 0, 0, 1},
      {0x0FFF0B03, 0, 6, 0}};
  for (auto r : rows) {
    answer s = ask(2, {r.id});
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(s.word(0), r.size) << std::hex << r.id;
    EXPECT_EQ(s.word(1), r.result) << std::hex << r.id;
    answer k = ask(3, {r.id});
    EXPECT_EQ(k.word(0), r.known) << std::hex << r.id;
    EXPECT_EQ(k.word(1), 0u);
  }
  EXPECT_EQ(ask(5, {77}).word(0), 0u);
  // Codes 0 to 5 are in use, so 6 is the first one refused; the largest value is tried because the
  // request carries its code as a signed number.
  for (uint32_t code : {6u, 100u, 0xFFFFFFFFu}) EXPECT_EQ(ask(code, {}).status, SERVER_NOT_IMPLEMENTED);
}

TEST_F(ConfigServerTest, SaveWritesChangedRecordsOnlyWhileTheSupervisorHoldsTheWord) {
  // Nothing pending: result 0, and a word the kernel holds stays the kernel's.
  block.owner = BOOT_INFO_OWNER_KERNEL;
  answer a = ask(4, {});
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.word(0), 0u);
  EXPECT_EQ(block.owner, BOOT_INFO_OWNER_KERNEL);
  // A change pending while the kernel holds the word: nothing is written, the change stays due.
  block.owner = 0;
  change(NETCFG_DHCP, 0);
  change(NETCFG_ADDRESS, 0xC0000263);
  uint32_t pending = block.net_changes;
  ASSERT_GT(pending, 0u);
  // Set by hand, as if the kernel had taken the word between the change and the save.
  block.owner = BOOT_INFO_OWNER_KERNEL;
  a = ask(4, {});
  EXPECT_EQ(a.word(0), ERR_GENERAL);
  EXPECT_EQ(block.net_changes, pending);
  EXPECT_EQ(block.owner, BOOT_INFO_OWNER_KERNEL);
  // Free again: the record is written, the counter emptied, the word given back.
  block.owner = BOOT_INFO_OWNER_SUPERVISOR;
  change(NETCFG_LEASE_DAYS, 3);
  a = ask(4, {});
  EXPECT_EQ(a.word(0), 0u);
  EXPECT_EQ(block.net_changes, 0u);
  EXPECT_EQ(block.owner, 0u);
  // After a reboot the record reads back from the EEPROM.
  reboot();
  EXPECT_EQ(get32(NETCFG_ADDRESS), 0xC0000263u);
  EXPECT_EQ(get32(NETCFG_LEASE_DAYS), 3u);
  EXPECT_EQ(get32(NETCFG_DHCP), 0u);
}

}  // namespace
