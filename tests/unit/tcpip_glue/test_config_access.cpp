// The configuration access over scripted devices: the providers' road (Ethernet devices by
// unit) and the configuration device's, the zero-argument rule and the host name's ends.
#include <gtest/gtest.h>

#include <cstring>

#include "tcpip/glue/config_access.h"
#include "tcpip/glue/glue_port.h"
#include "tests/unit/tcpip_glue/scripted_device.h"

namespace {

// A failed procure is only recorded by EXPECT, so the case runs on with whatever the call left in
// o, which starts at 0.
Object Procured(const char* name) {
  Object o = 0;
  EXPECT_EQ(gluePortProcure(name, &o), Success);
  return o;
}

// Scripts an Ethernet device that reports its unit in register 0x5f. strncpy fills the whole field
// 0x1C to 0x11B, padding a short name with NULs; a name of 256 characters or more would leave no
// terminator. The returned reference lets a case adjust the record before procuring the device.
ScriptedDevice& Provider(const char* name, uint32_t unit, const char* host) {
  ScriptedDevice& d = Device(name);
  d.registers[0x5f] = unit;
  strncpy(reinterpret_cast<char*>(d.record.data() + 0x1C), host, 256);
  return d;
}

// Copies the word in host byte order; offset + 4 must stay within the 0x32C-byte record.
void PutWord(ScriptedDevice& d, uint32_t offset, uint32_t value) {
  memcpy(d.record.data() + offset, &value, 4);
}

TEST(ConfigAccess, NoSourceAnswersFailure) {
  ResetWorld();
  EXPECT_EQ(tfConfigOpen(), ResourceNotAvailable);
  char name[256];
  EXPECT_EQ(tfConfigGetHostName(name, sizeof name), Failure);
  int32_t unit;
  uint32_t word;
  EXPECT_EQ(tfConfigGetGateway(&unit, &word, 0), Failure);
  EXPECT_EQ(tfConfigSetNameServer(&word, 0), Failure);
  EXPECT_EQ(tfConfigReadRegister(0x98, &word), Failure);
}

TEST(ConfigAccess, TheSmallestUnitServesTheSystemItems) {
  ResetWorld();
  PutWord(Provider("EtherDev4", 3, "unit-three"), 0x18, 0x0A000001);
  EXPECT_EQ(tfConfigAddProvider(Procured("EtherDev4")), Success);
  char name[256];
  ASSERT_EQ(tfConfigGetHostName(name, sizeof name), Success);
  EXPECT_STREQ(name, "unit-three");
  uint32_t dns = 0;
  EXPECT_EQ(tfConfigGetNameServer(&dns, 0), Success);
  EXPECT_EQ(dns, 0x0A000001u);
  // Unit 0 arrives after unit 3 yet takes over the host name, so the order of adding does not
  // decide.
  Provider("EtherDev", 0, "unit-zero");
  EXPECT_EQ(tfConfigAddProvider(Procured("EtherDev")), Success);
  ASSERT_EQ(tfConfigGetHostName(name, sizeof name), Success);
  EXPECT_STREQ(name, "unit-zero");
}

TEST(ConfigAccess, ProvidersByUnit) {
  ResetWorld();
  Provider("EtherDev", 0, "a");
  Provider("EtherDev2", 0, "b");
  Object first = Procured("EtherDev");
  EXPECT_EQ(tfConfigAddProvider(first), Success);
  // Adding the same object again succeeds and is counted again, hence 2 for a single device.
  EXPECT_EQ(tfConfigAddProvider(first), Success);
  EXPECT_EQ(tfConfigState.providerCount, 2u);
  // Another device claiming unit 0, already taken, is refused.
  EXPECT_EQ(tfConfigAddProvider(Procured("EtherDev2")), Failure);
  Provider("EtherDev3", 7, "c");
  EXPECT_EQ(tfConfigAddProvider(Procured("EtherDev3")), MaximumNumberOfResourcesExceeded);
}

// The record holds 256 bytes of name and nothing promises a NUL among them.
TEST(ConfigAccess, TheProvidersHostNameEndsAtItsLastByte) {
  ResetWorld();
  ScriptedDevice& d = Provider("EtherDev", 0, "");
  memset(d.record.data() + 0x1C, 'n', 256);
  // Any X in the result, or a length above 256, would show a copy that ran past the name field.
  memset(d.record.data() + 0x11C, 'X', 16);  // the flags word and what follows
  tfConfigAddProvider(Procured("EtherDev"));
  char name[300];
  // The z filling means a terminator can only come from the call. With 300 bytes of room, the cut
  // to 255 characters plus NUL is due to the field's size, not the buffer's.
  memset(name, 'z', sizeof name);
  ASSERT_EQ(tfConfigGetHostName(name, sizeof name), Success);
  EXPECT_EQ(strlen(name), 255u);
  EXPECT_EQ(name[254], 'n');
}

TEST(ConfigAccess, ProviderSettersWriteTheThreeWordsTogether) {
  ResetWorld();
  ScriptedDevice& d = Provider("EtherDev", 0, "x");
  PutWord(d, 8, 0xC000020A);
  PutWord(d, 0x10, 0xFFFFFF00);
  tfConfigAddProvider(Procured("EtherDev"));
  uint32_t gateway = 0xC0000201;
  // Index 1 is refused before anything reaches the device: only one status write exists after both
  // calls.
  EXPECT_EQ(tfConfigSetGateway(0, &gateway, 1), Failure);
  EXPECT_EQ(tfConfigSetGateway(0, &gateway, 0), Success);
  ASSERT_EQ(d.statusWrites.size(), 1u);
  uint32_t words[4];
  memcpy(words, d.statusWrites[0].second.data(), 16);
  EXPECT_EQ(d.statusWrites[0].first, 8u);
  // Only the gateway was passed in, so the address and mask must have been taken from the record
  // (offsets 8 and 0x10) and sent along unchanged.
  EXPECT_EQ(words[1], 0xC000020Au);
  EXPECT_EQ(words[2], 0xC0000201u);
  EXPECT_EQ(words[3], 0xFFFFFF00u);
  // Starts at 9 so that the 0 expected below must have been written by the call.
  int32_t unit = 9;
  uint32_t read = 0;
  EXPECT_EQ(tfConfigGetGateway(&unit, &read, 0), Success);
  EXPECT_EQ(unit, 0);
  EXPECT_EQ(read, gateway);
  uint32_t dns = 1;
  EXPECT_EQ(tfConfigSetNameServer(&dns, 0), NotSupported);
  uint32_t address = 0, mask = 0;
  EXPECT_EQ(tfConfigGetAddress(0, &address, 0), Success);
  EXPECT_EQ(tfConfigGetNetmask(0, &mask, 2), Failure);
  // No provider has unit 1.
  EXPECT_EQ(tfConfigGetAddress(1, &address, 0), Failure);
}

TEST(ConfigAccess, TheConfigurationDeviceServesItsNumbers) {
  ResetWorld();
  ScriptedDevice& c = Device("ConfigurationIODevice");
  c.hostName = std::string(256, 'h');
  c.registers = {{0x96, 0x0A000001}, {0x97, 2}, {0x98, 24}, {0x43, 5}};
  c.statusStrings[0x43] = "hello";
  ASSERT_EQ(tfConfigOpen(), Success);
  char name[256];
  // 256 characters fill the buffer exactly and leave no room for the NUL.
  EXPECT_EQ(tfConfigGetHostName(name, sizeof name), NotEnoughBuffers);
  c.hostName = "board-name";
  EXPECT_EQ(tfConfigGetHostName(name, sizeof name), Success);
  EXPECT_STREQ(name, "board-name");
  uint32_t word = 0;
  EXPECT_EQ(tfConfigReadRegister(0x98, &word), Success);
  EXPECT_EQ(word, 24u);
  int32_t unit = 0;
  EXPECT_EQ(tfConfigGetGateway(&unit, &word, 0), Success);
  EXPECT_EQ(unit, 2);
  uint32_t address = 0xC000020A;
  EXPECT_EQ(tfConfigSetAddress(3, &address, 0), Success);
  // The unit sits in the top byte of the register number: 3 << 24 | 0x78 = 0x03000078.
  EXPECT_EQ(c.registers[0x03000078], address);
  char text[8];
  // The length is the buffer's capacity going in and the text's size with its NUL coming out: 8
  // becomes 6 for "hello". A capacity of 5 is therefore one short.
  uint32_t length = sizeof text;
  EXPECT_EQ(tfConfigReadString(0x43, &length, text), Success);
  EXPECT_EQ(length, 6u);
  EXPECT_STREQ(text, "hello");
  length = 5;
  EXPECT_EQ(tfConfigReadString(0x43, &length, text), IllegalLength);
  EXPECT_EQ(tfConfigReadString(0x47, &length, text), IllegalRegisterNumber);
}

}  // namespace
