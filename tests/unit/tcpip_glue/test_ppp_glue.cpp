// The PPP glue's start over scripted devices: the board without a configuration device, the
// port item (no PPP, a read error, one interface only) and the client or server form.
#include <gtest/gtest.h>

#include <string>

#include "tcpip/glue/config_access.h"
#include "tcpip/glue/ppp_glue.h"
#include "tests/unit/tcpip_glue/scripted_device.h"

namespace {

constexpr char kNoConfigLine[] =
    "TCP/IP: No configuration access provided by BSP.  PPP unsupported.\n";

void Fresh() {
  ResetWorld();
  pppGlueReset();
}

// The configuration device with the PPP port item and the two client credentials.
ScriptedDevice& ConfigDevice(uint32_t port, const std::string& secret = "",
                             const std::string& name = "") {
  ScriptedDevice& c = Device("ConfigurationIODevice");
  c.registers[kPppItemPort] = port;
  c.registers[kPppItemClientSecret] = uint32_t(secret.size());
  c.statusStrings[kPppItemClientSecret] = secret;
  c.registers[kPppItemClientName] = uint32_t(name.size());
  c.statusStrings[kPppItemClientName] = name;
  return c;
}

TEST(PppGlueStart, NoConfigurationDeviceSaysSoOnTheDiagnosticStreamOnly) {
  Fresh();
  Device("SerialDev1");
  EXPECT_EQ(pppGlueStart(), Success);
  EXPECT_EQ(World.diagnostic, kNoConfigLine);
  EXPECT_EQ(World.console, "");
  EXPECT_EQ(pppGlueInterfaces, 0u);
  EXPECT_EQ(pppGlueRecord.device, 0u);
}

TEST(PppGlueStart, PortMinusOneStartsNoPpp) {
  Fresh();
  ConfigDevice(0xFFFFFFFFu, "secret", "user");
  Device("SerialDev1");
  EXPECT_EQ(pppGlueStart(), Success);
  EXPECT_EQ(World.diagnostic, "");
  EXPECT_EQ(pppGlueInterfaces, 0u);
  EXPECT_EQ(pppGlueRecord.device, 0u);
}

TEST(PppGlueStart, PortReadErrorIsReturned) {
  Fresh();
  ConfigDevice(1).registers.erase(kPppItemPort);
  EXPECT_EQ(pppGlueStart(), IllegalRegisterNumber);
  EXPECT_EQ(pppGlueInterfaces, 0u);
}

TEST(PppGlueStart, MissingSerialDeviceIsReturned) {
  Fresh();
  ConfigDevice(2);
  Device("SerialDev1");
  EXPECT_EQ(pppGlueStart(), ResourceNotAvailable);
  EXPECT_EQ(pppGlueRecord.device, 0u);
}

TEST(PppGlueStart, ASecondInterfaceIsRefused) {
  Fresh();
  ConfigDevice(1);
  Device("SerialDev1");
  pppGlueStart();
  EXPECT_EQ(pppGlueInterfaces, 1u);
  EXPECT_EQ(pppGlueStart(), MaximumNumberOfResourcesExceeded);
  EXPECT_EQ(pppGlueInterfaces, 1u);
}

// Either client credential makes the client form; none makes the server form.  A text longer
// than the 32-byte read limit still counts as present.
TEST(PppGlueCreate, EitherClientItemChoosesTheClientForm) {
  struct Case {
    const char* secret;
    const char* name;
    int32_t server;
  } cases[] = {
      {"", "", 1},
      {"s", "", 0},
      {"", "user", 0},
      {"s", "user", 0},
      {"a-secret-far-longer-than-the-thirty-two-byte-limit", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.secret) + "/" + c.name);
    Fresh();
    ConfigDevice(1, c.secret, c.name);
    Device("SerialDev1");
    ASSERT_EQ(tfConfigOpen(), Success);
    pppGlueRecord.server = -1;
    pppGlueCreate(&pppGlueRecord, 1);
    EXPECT_NE(pppGlueRecord.device, 0u);
    EXPECT_EQ(pppGlueRecord.server, c.server);
  }
}

TEST(PppGlueCreate, CredentialReadErrorIsReturned) {
  Fresh();
  ConfigDevice(1).registers.erase(kPppItemClientName);
  Device("SerialDev1");
  ASSERT_EQ(tfConfigOpen(), Success);
  pppGlueRecord.server = -1;
  EXPECT_EQ(pppGlueCreate(&pppGlueRecord, 1), IllegalRegisterNumber);
  EXPECT_EQ(pppGlueRecord.server, -1);
}

}  // namespace
