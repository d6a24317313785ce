// The I2C board models on their own, driven register by register.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "machine/control/control_registry.h"
#include "machine/devices/eeprom24/eeprom24.h"
#include "machine/devices/iic/i2c_devices.h"
#include "machine/devices/iic/iic_controller.h"
#include "machine/devices/tmp421/tmp421.h"

using machine::Eeprom24;
using machine::I2cDevices;
using machine::IicController;
using machine::Tmp421;

namespace {

// Drives the models of the I2C controllers, the EEPROMs and the temperature sensor by raw register
// accesses, with no driver in between. The Rig holds the clock the models read, and time stands
// still until a test moves it, so a state in the middle of a transfer can be looked at exactly. A
// test starts a transfer, passes some ticks, and then looks at the status registers, the message
// trace or the contents of a device. The tests with files work in a temporary directory and remove
// it at their end.
std::string temp_dir() {
  // mkdtemp writes the final name over the X's, so the pattern has to be a writable array. It
  // returns null on failure, which becomes an empty string here.
  char pattern[] = "/tmp/probe_i2c_models.XXXXXX";
  char* d = mkdtemp(pattern);
  return d ? d : "";
}

// One set of devices with its own clock. The clock function keeps the address of this Rig, so a
// Rig must not be copied or moved; "now" stands before "devices" so that it is set before the
// devices can ask for the time.
struct Rig {
  uint64_t now = 0;
  I2cDevices devices{[this] { return now; }};
  IicController& iic(int bus) { return devices.iic(bus); }

  // Reads one byte; a refused access fails the test but doesn't stop it. Reading MDBUF takes the
  // byte out of the buffer, so that register can't be read twice for the same value.
  uint8_t rd(int bus, uint32_t reg) {
    uint32_t v = 0;
    EXPECT_TRUE(iic(bus).read(reg, 1, v));
    return uint8_t(v);
  }
  void wr(int bus, uint32_t reg, uint8_t v) { EXPECT_TRUE(iic(bus).write(reg, 1, v)); }

  // One controller transfer: the bytes into the buffer, CNTL, then the bus time passes.
  void transfer(int bus, uint8_t address, std::vector<uint8_t> bytes, bool read, bool chain,
                unsigned count = 0) {
    wr(bus, IicController::LMADR, address);
    for (uint8_t b : bytes) wr(bus, IicController::MDBUF, b);
    // A write takes its length from the bytes, a read from count. The length must be at least 1,
    // because the register holds n - 1: four bytes give 3 << 4 = 0x30.
    unsigned n = read ? count : unsigned(bytes.size());
    // Writing CNTL starts the transfer, so address and data must be in place before it. The clock
    // is not moved here; the caller does that with pass().
    wr(bus, IicController::CNTL,
       uint8_t(IicController::CNTL_PT | (read ? IicController::CNTL_RW : 0) |
               (chain ? IicController::CNTL_CHT : 0) | ((n - 1) << 4)));
  }
  void pass(uint64_t ticks) { now += ticks; }
  // Both flags are cleared by writing a one to them. XFRA sits in a different register from SCMP,
  // hence two writes.
  void clear(int bus) {
    wr(bus, IicController::STS, IicController::STS_SCMP);
    wr(bus, IicController::EXTSTS, IicController::EXTSTS_XFRA);
  }
  // A whole write message to an EEPROM of bus 0, in transfers of up to 4 bytes.
  void write_message(int bus, uint8_t address, const std::vector<uint8_t>& bytes) {
    // Ten bytes go out as 4, 4 and 2. The chain flag is set on all but the last transfer, so the
    // pieces stay one message and the stop comes at the very end.
    for (size_t at = 0; at < bytes.size(); at += 4) {
      size_t n = std::min<size_t>(4, bytes.size() - at);
      transfer(bus, address, {bytes.begin() + at, bytes.begin() + at + n}, false,
               at + n < bytes.size());
      // The longest transfer is the address and four bytes, five byte times, so six are enough for
      // it to finish.
      pass(IicController::kTicksPerByte * 6);
    }
  }
  std::vector<uint8_t> read_message(int bus, uint8_t address, unsigned count) {
    std::vector<uint8_t> out;
    // One byte per transfer, chained up to the last, which ends the message with a stop. The read
    // starts wherever the device's address pointer stands, so a test sets that first.
    for (unsigned i = 0; i < count; i++) {
      transfer(bus, address, {}, true, i + 1 < count, 1);
      // Address and one byte take two byte times; the byte is fetched after three.
      pass(IicController::kTicksPerByte * 3);
      out.push_back(rd(bus, IicController::MDBUF));
    }
    return out;
  }
};

TEST(IicControllerModel, ChainedTransfersFormOneMessageAndTheLastEndsWithAStop) {
  Rig r;
  r.transfer(0, 0xA0, {0x00, 0x10, 1, 2}, false, true);
  EXPECT_EQ(r.rd(0, IicController::STS) & IicController::STS_PT, IicController::STS_PT);
  EXPECT_EQ(r.rd(0, IicController::CNTL) & IicController::CNTL_PT, IicController::CNTL_PT);
  // Exactly the time of the address and four bytes.
  r.pass(5 * IicController::kTicksPerByte);
  EXPECT_EQ(r.rd(0, IicController::STS) & (IicController::STS_PT | IicController::STS_SCMP), 0);
  // Held: the bus belongs to the master and no stop was seen.
  EXPECT_EQ(r.rd(0, IicController::EXTSTS) & IicController::EXTSTS_BCS,
            IicController::EXTSTS_BCS_MASTER);
  r.transfer(0, 0xA0, {3, 4}, false, false);
  // The message is still open, so the address isn't sent again and two byte times are enough for
  // two bytes.
  r.pass(2 * IicController::kTicksPerByte);
  EXPECT_EQ(r.rd(0, IicController::STS) & IicController::STS_SCMP, IicController::STS_SCMP);
  EXPECT_EQ(r.rd(0, IicController::EXTSTS) & IicController::EXTSTS_BCS,
            IicController::EXTSTS_BCS_FREE);
  ASSERT_EQ(r.iic(0).trace().size(), 1u);
  EXPECT_EQ(r.iic(0).trace()[0].text(), "W A0 00 10 01 02 03 04 | P");
  EXPECT_EQ(r.iic(0).trace()[0].transfers, (std::vector<uint8_t>{4, 2}));
  // SCMP is cleared by writing it.
  r.wr(0, IicController::STS, IicController::STS_SCMP);
  EXPECT_EQ(r.rd(0, IicController::STS) & IicController::STS_SCMP, 0);
  // 00 10 was the cell address, so the four data bytes of the two transfers lie at 0x10 to 0x13.
  EXPECT_EQ(r.devices.eeprom(0)->contents()[0x10], 1);
  EXPECT_EQ(r.devices.eeprom(0)->contents()[0x13], 4);
}

TEST(IicControllerModel, AnUnansweredAddressSetsErrAndXfraAndFreesTheBus) {
  Rig r;
  r.transfer(1, 0x30, {0x00}, false, true);  // nobody at 0x30
  r.pass(3 * IicController::kTicksPerByte);
  EXPECT_EQ(r.rd(1, IicController::STS) & IicController::STS_ERR, IicController::STS_ERR);
  // The transfer was chained, yet the missing answer ends the message and the bus is free, not
  // held.
  EXPECT_EQ(r.rd(1, IicController::EXTSTS),
            IicController::EXTSTS_XFRA | IicController::EXTSTS_BCS_FREE);
  r.clear(1);
  EXPECT_EQ(r.rd(1, IicController::STS) & IicController::STS_ERR, 0);
  // The data byte 00 is absent from the trace because it was never sent.
  EXPECT_EQ(r.iic(1).trace().back().text(), "W 30 | N");
}

TEST(IicControllerModel, FifoIsFourDeepFlushAndSoftResetEmptyIt) {
  Rig r;
  // Two bytes more than fit. The oldest must survive, as the read of 0 below shows.
  for (int i = 0; i < 6; i++) r.wr(0, IicController::MDBUF, uint8_t(i));
  EXPECT_EQ(r.rd(0, IicController::STS) & IicController::STS_MDBS, IicController::STS_MDBS);
  EXPECT_EQ(r.rd(0, IicController::MDBUF), 0);
  r.wr(0, IicController::MDCNTL, IicController::MDCNTL_FMDB);
  EXPECT_EQ(r.rd(0, IicController::STS) & IicController::STS_MDBS, 0);
  // Filled again, so that the soft reset has something to empty.
  for (int i = 0; i < 4; i++) r.wr(0, IicController::MDBUF, uint8_t(i));
  r.wr(0, IicController::XTCNTLSS, IicController::XTCNTLSS_SRST);
  r.wr(0, IicController::MDBUF, 9);  // ignored while in reset
  r.wr(0, IicController::XTCNTLSS, 0);
  // An empty buffer shows two things at once: the reset dropped the four bytes, and the 9 was not
  // taken in.
  EXPECT_EQ(r.rd(0, IicController::STS) & IicController::STS_MDBS, 0);
}

TEST(IicControllerModel, FaultSwitches) {
  Rig r;
  std::string error;
  ASSERT_TRUE(r.devices.set_switch("iic0.pt_stuck=1", &error)) << error;
  r.transfer(0, 0xA0, {0, 0}, false, false);
  // The transfer needs three byte times, so after a thousand a set PT can't be a transfer still
  // under way.
  r.pass(1000 * IicController::kTicksPerByte);
  EXPECT_EQ(r.rd(0, IicController::STS) & IicController::STS_PT, IicController::STS_PT);
  ASSERT_TRUE(r.devices.set_switch("iic0.pt_stuck=0", &error));
  ASSERT_TRUE(r.devices.set_switch("iic0.nack=1", &error));
  // Once the switch is off, a new transfer can start in spite of the stuck one.
  r.transfer(0, 0xA0, {0, 0}, false, false);
  r.pass(10 * IicController::kTicksPerByte);
  EXPECT_EQ(r.iic(0).trace().back().end, machine::I2cMessage::End::Nack);
  r.clear(0);
  // nack=1 was used up by the message before, so the same transfer now goes through.
  r.transfer(0, 0xA0, {0, 0}, false, false);
  r.pass(10 * IicController::kTicksPerByte);
  EXPECT_EQ(r.iic(0).trace().back().end, machine::I2cMessage::End::Stop);
  ASSERT_TRUE(r.devices.set_switch("iic0.stale_mdbs=1", &error));
  r.wr(0, IicController::LMADR, 0xA0);
  // Nothing was written to MDBUF: writing the address alone made the old data appear.
  EXPECT_EQ(r.rd(0, IicController::STS) & IicController::STS_MDBS, IicController::STS_MDBS);
}

// The control socket's "i2c-trace": both buses' messages in the order they began, each with
// its start and end on the time base, paged, and never past a message still open.
TEST(I2cDevicesTrace, ExportsBothBusesInOneOrderWithTheirTimes) {
  Rig r;
  machine::ControlRegistry registry;
  r.devices.add_controls(registry);
  // The argument is the number of the first message wanted, counted from 1. The number after "ok"
  // in the answer is the one to ask for next.
  auto page = [&](const std::string& from) { return registry.run("i2c-trace " + from, {}).line; };
  const uint64_t byte = IicController::kTicksPerByte;
  r.transfer(0, 0xA0, {0x00, 0x10, 7}, false, true);  // held open on bus 0
  r.pass(10 * byte);
  r.transfer(1, 0x9C, {0x00}, false, false);          // a whole message on bus 1 meanwhile
  r.pass(10 * byte);
  // The open message on bus 0 began first: nothing is handed out past it yet.
  EXPECT_EQ(page("1"), "ok 1");
  r.transfer(0, 0xA0, {8}, false, false);
  r.pass(10 * byte);
  r.transfer(1, 0x30, {0x00}, false, false);  // nobody there
  r.pass(10 * byte);
  // Message 1 began at 0 and was held; its last byte started at 20 and took one byte time, so it
  // ends at 21. Message 2 began at 10 and took address and one byte, so it ends at 12. It comes
  // second although it ended first, because the order is that of the starts.
  EXPECT_EQ(page("1"), "ok 4"
                       ";1 iic0 0 " + std::to_string(21 * byte) + " W A0 00 10 07 08 | P"
                       ";2 iic1 " + std::to_string(10 * byte) + " " + std::to_string(12 * byte) +
                       " W 9C 00 | P"
                       ";3 iic1 " + std::to_string(30 * byte) + " " + std::to_string(32 * byte) +
                       " W 30 | N");
  EXPECT_EQ(page("3"), "ok 4;3 iic1 " + std::to_string(30 * byte) + " " +
                           std::to_string(32 * byte) + " W 30 | N");
  // Asking for the next number when there is no newer message is no error; the answer is an empty
  // page with the same number.
  EXPECT_EQ(page("4"), "ok 4");
  // Empty, not a number, negative, two numbers, and a number too large for 64 bits.
  for (const char* bad : {"", "x", "-1", "1 2", "99999999999999999999"})
    EXPECT_EQ(registry.run(std::string("i2c-trace ") + bad, {}).line.rfind("error ", 0), 0u)
        << bad;
}

TEST(I2cDevicesTrace, APageEndsAtItsLimitAndMessagesLetGoAreNamed) {
  Rig r;
  machine::ControlRegistry registry;
  r.devices.add_controls(registry);
  // One page more than the trace can hold, so the oldest kTracePage messages are dropped.
  const size_t total = IicController::kTraceLimit + I2cDevices::kTracePage;
  for (size_t i = 0; i < total; i++) {
    r.transfer(1, 0x9C, {0x00}, false, false);
    r.pass(3 * IicController::kTicksPerByte);
  }
  // From this number on exactly one page is left: total - kTracePage + 1 up to total. The next
  // number is then total + 1.
  std::string line = registry.run("i2c-trace " + std::to_string(total - I2cDevices::kTracePage + 1), {}).line;
  // A semicolon stands before each message, so their count is the number of messages.
  EXPECT_EQ(std::count(line.begin(), line.end(), ';'), long(I2cDevices::kTracePage));
  EXPECT_EQ(line.rfind("ok " + std::to_string(total + 1) + ";", 0), 0u);
  // A reader that has fallen behind gets an error with the lowest number still held, instead of a
  // silent gap.
  EXPECT_EQ(registry.run("i2c-trace 1", {}).line,
            "error the trace holds no message below " +
                std::to_string(I2cDevices::kTracePage + 1));
}

// Controllers are named by bus, 0 and 1, and EEPROMs by device number, so iic2 and eeprom1 are
// unknown. The other refusals are values out of range or of the wrong kind, and names that don't
// exist.
TEST(I2cDevicesSwitches, SettingsAreCheckedByName) {
  Rig r;
  struct Case {
    const char* setting;
    bool ok;
  } cases[] = {
      {"iic1.nack=-1", true},          {"eeprom0.busy_ms=50", true},
      {"eeprom26.flip_reads=2", true}, {"eeprom30.cut_commit=3", true},
      {"eeprom0.cut_keep=10", true},   {"eeprom0.power=1", true},
      {"tmp421.mode=absent", true},    {"tmp421.remote=-10.5", true},
      {"iic2.nack=1", false},          {"eeprom1.nack=1", false},
      {"eeprom0.busy_ms=-1", false},   {"tmp421.mode=asleep", false},
      {"tmp421.local=200", false},     {"nonsense", false},
      {"iic0.pt_stuck=yes", false},    {"eeprom0.colour=red", false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(r.devices.set_switch(c.setting, &error), c.ok) << c.setting << ": " << error;
    // A refusal has to give a reason.
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.setting;
    }
  }
  // The later busy_ms=-1 and mode=asleep were refused, and they must leave the earlier accepted
  // values in place.
  EXPECT_EQ(r.devices.eeprom(0)->faults().busy_ms, 50u);
  EXPECT_EQ(r.devices.tmp421().mode(), Tmp421::Mode::Absent);
}

TEST(I2cDevicesSwitches, ControlFileIsReadAgainWhenItChanges) {
  Rig r;
  std::string dir = temp_dir();
  std::string path = dir + "/faults";
  {
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // it is read.
    std::ofstream(path) << "# steer the board\neeprom0.nack=2\n";
  }
  std::string error;
  ASSERT_TRUE(r.devices.watch_control_file(path, &error)) << error;
  // The file is applied as soon as the watch is set up, before there is any transfer.
  EXPECT_EQ(r.devices.eeprom(0)->faults().nack, 2);
  {
    std::ofstream(path) << "eeprom0.nack=0\ntmp421.mode=nack   # a sensor that stopped\n";
  }
  // Make the change visible even within the file system's time-stamp granularity: the size
  // differs as well.
  r.transfer(0, 0xA0, {0, 0}, false, false);
  // Between the rewrite and this check there was just a transfer, so it is the transfer that makes
  // the devices look at the file again.
  EXPECT_EQ(r.devices.eeprom(0)->faults().nack, 0);
  EXPECT_EQ(r.devices.tmp421().mode(), Tmp421::Mode::Nack);
  {
    std::ofstream(path) << "eeprom0.nack=zero\n";
  }
  // A second set of devices, so that the bad file is met at the first reading, where the caller
  // gets the error.
  Rig other;
  EXPECT_FALSE(other.devices.watch_control_file(path, &error));
  EXPECT_NE(error.find(":1:"), std::string::npos) << error;
  // The file goes first, because rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(Eeprom24Model, PageBufferWrapsInsideItsPageAndCommitsAtTheStop) {
  Rig r;
  // 8 bytes at 60 of a 64-byte page: 60..63 then 0..3 of the same page.
  r.write_message(0, 0xA0, {0x00, 60, 1, 2, 3, 4, 5, 6, 7, 8});
  const auto& m = r.devices.eeprom(0)->contents();
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 60, m.begin() + 64), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 4), (std::vector<uint8_t>{5, 6, 7, 8}));
  // The next page is untouched: the address wrapped inside the page instead of running on.
  EXPECT_EQ(m[64], 0xFF);
  // The wrap doesn't split the write: one commit, recorded with the address the message gave and
  // all 8 bytes.
  ASSERT_EQ(r.devices.eeprom(0)->commits().size(), 1u);
  EXPECT_EQ(r.devices.eeprom(0)->commits()[0].address, 60u);
  EXPECT_EQ(r.devices.eeprom(0)->commits()[0].length, 8u);
}

TEST(Eeprom24Model, WriteCycleNacksForFiveMillisecondsThenAnswers) {
  Rig r;
  r.write_message(0, 0xA0, {0x00, 0x00, 0xAB});
  r.clear(0);
  r.transfer(0, 0xA0, {0, 0}, false, false);  // acknowledge poll during the write cycle
  // The trace already shows how the message ended, though no time has passed since CNTL was
  // written.
  EXPECT_EQ(r.iic(0).trace().back().end, machine::I2cMessage::End::Nack);
  r.clear(0);
  r.pass(5 * Eeprom24::kTicksPerMs);
  r.transfer(0, 0xA0, {0, 0}, false, false);
  EXPECT_EQ(r.iic(0).trace().back().end, machine::I2cMessage::End::Stop);
  // An address-only message wrote nothing.
  EXPECT_EQ(r.devices.eeprom(0)->commits().size(), 1u);

  std::string error;
  ASSERT_TRUE(r.devices.set_switch("eeprom0.busy_ms=50", &error));
  // Lets the last poll finish; its address and two bytes need three byte times.
  r.pass(IicController::kTicksPerByte * 4);
  r.write_message(0, 0xA0, {0x00, 0x01, 0xCD});
  // Five milliseconds short of the new write cycle, and far beyond the usual one.
  r.pass(45 * Eeprom24::kTicksPerMs);
  r.clear(0);
  r.transfer(0, 0xA0, {0, 0}, false, false);
  EXPECT_EQ(r.iic(0).trace().back().end, machine::I2cMessage::End::Nack);
}

TEST(Eeprom24Model, SequentialReadsWrapAtTheEndAndOneAddressByteParts) {
  Rig r;
  // Two different values, so that the order of the bytes read across the end can be told.
  uint8_t last = 0x77, first = 0x11;
  r.devices.eeprom(0)->load(32767, &last, 1);
  r.devices.eeprom(0)->load(0, &first, 1);
  r.write_message(0, 0xA0, {0x7F, 0xFF});  // address only
  r.pass(IicController::kTicksPerByte * 4);
  // 0x7FFF is 32767, the last cell of the 32768. The second byte therefore comes from cell 0.
  EXPECT_EQ(r.read_message(0, 0xA0, 2), (std::vector<uint8_t>{0x77, 0x11}));
  // Device 26: 256 bytes, one address byte, 16-byte pages.
  r.write_message(1, 0xA4, {0xF0, 9, 8});
  // With two address bytes the 9 would have been taken as part of the address and not stored.
  EXPECT_EQ(r.devices.eeprom(26)->contents()[0xF0], 9);
  EXPECT_EQ(r.devices.eeprom(26)->contents()[0xF1], 8);
}

TEST(Eeprom24Model, ContentsPersistInTheBoardDirectory) {
  std::string dir = temp_dir();
  {
    // The inner block ends the first Rig before the second opens the same files.
    Rig r;
    std::string error;
    ASSERT_TRUE(r.devices.open_files(dir, &error)) << error;
    r.write_message(0, 0xA0, {0x01, 0x00, 0x42, 0x43});
  }
  Rig again;
  std::string error;
  ASSERT_TRUE(again.devices.open_files(dir, &error)) << error;
  EXPECT_EQ(again.devices.eeprom(0)->contents()[0x100], 0x42);
  EXPECT_EQ(again.devices.eeprom(0)->contents()[0x101], 0x43);
  EXPECT_EQ(again.devices.eeprom(30)->contents()[0], 0xFF);  // created blank
  // A file of the wrong size is refused.
  truncate((dir + "/eeprom26.bin").c_str(), 100);
  Rig wrong;
  EXPECT_FALSE(wrong.devices.open_files(dir, &error));
  // The message gives the size that was found.
  EXPECT_NE(error.find("100 bytes"), std::string::npos) << error;
  for (const char* f : {"/eeprom0.bin", "/eeprom26.bin", "/eeprom30.bin"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
}

TEST(Eeprom24Model, AFailedWriteThroughIsCaughtUpByTheNextCommit) {
  // The file may not grow past 0x180 bytes: a write-through beyond that fails, as on a full
  // or failing disk.  The commit after the limit is lifted must bring the earlier one too.
  std::string dir = temp_dir();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write beyond the limit raises SIGXFSZ, which would end the process by default. With the
  // signal ignored, the write fails with an error instead.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  {
    Rig r;
    std::string error;
    ASSERT_TRUE(r.devices.open_files(dir, &error)) << error;
    struct rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again later. This happens after
    // open_files, because creating the 32768-byte file would already exceed it.
    small.rlim_cur = 0x180;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Cell 0x200 lies beyond the limit of 0x180, so the commit reaches the model's memory but not
    // the file.
    r.write_message(0, 0xA0, {0x02, 0x00, 0x5A});
    EXPECT_TRUE(r.devices.eeprom(0)->file_behind());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    // Lets the write cycle end; until then the part would refuse the next message.
    r.pass(10 * Eeprom24::kTicksPerMs);
    // Another page than the first write, so finding 0x5A in the file later proves that the missed
    // data was written along with this commit.
    r.write_message(0, 0xA0, {0x00, 0x10, 0x33});
    EXPECT_FALSE(r.devices.eeprom(0)->file_behind());
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  Rig again;
  std::string error;
  ASSERT_TRUE(again.devices.open_files(dir, &error)) << error;
  EXPECT_EQ(again.devices.eeprom(0)->contents()[0x200], 0x5A);
  EXPECT_EQ(again.devices.eeprom(0)->contents()[0x10], 0x33);
  for (const char* f : {"/eeprom0.bin", "/eeprom26.bin", "/eeprom30.bin"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
}

TEST(Eeprom24Model, FlippedReadAndPowerCutInsideACommit) {
  Rig r;
  std::string error;
  uint8_t v = 0x40;
  r.devices.eeprom(0)->load(5, &v, 1);
  ASSERT_TRUE(r.devices.set_switch("eeprom0.flip_reads=1", &error));
  // Sets the read position to cell 5, and is repeated before the second read because a read moves
  // it on.
  r.write_message(0, 0xA0, {0x00, 0x05});
  r.pass(IicController::kTicksPerByte * 4);
  // The lowest bit is inverted: 0x40 is read as 0x41. The cell itself keeps its value, as the
  // second read shows.
  EXPECT_EQ(r.read_message(0, 0xA0, 1)[0], 0x41);
  r.write_message(0, 0xA0, {0x00, 0x05});
  r.pass(IicController::kTicksPerByte * 4);
  EXPECT_EQ(r.read_message(0, 0xA0, 1)[0], 0x40);  // one read only

  // Power fails inside the next commit, and cut_keep says how many of its bytes still get written:
  // three of the six here, while the others stay at the blank 0xFF.
  ASSERT_TRUE(r.devices.set_switch("eeprom0.cut_commit=1", &error));
  ASSERT_TRUE(r.devices.set_switch("eeprom0.cut_keep=3", &error));
  r.write_message(0, 0xA0, {0x00, 0x80, 1, 2, 3, 4, 5, 6});
  const auto& m = r.devices.eeprom(0)->contents();
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 0x80, m.begin() + 0x86),
            (std::vector<uint8_t>{1, 2, 3, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(r.devices.eeprom(0)->commits().back().cut);
  EXPECT_FALSE(r.devices.eeprom(0)->powered());
  // Far longer than a write cycle, so the refusal below comes from the missing power and not from
  // a busy part.
  r.pass(100 * Eeprom24::kTicksPerMs);
  r.clear(0);
  r.transfer(0, 0xA0, {0, 0}, false, false);
  EXPECT_EQ(r.iic(0).trace().back().end, machine::I2cMessage::End::Nack);
  ASSERT_TRUE(r.devices.set_switch("eeprom0.power=1", &error));
  // Gives the refused message time to end before the next one starts.
  r.pass(10 * IicController::kTicksPerByte);
  r.clear(0);
  r.transfer(0, 0xA0, {0, 0}, false, false);
  EXPECT_EQ(r.iic(0).trace().back().end, machine::I2cMessage::End::Stop);
}

TEST(Tmp421Model, PointerTemperaturesAndRecordedWrites) {
  Rig r;
  Tmp421& t = r.devices.tmp421();
  // 25 * 256 + 128 = 6528 = 0x1980, read high byte first as 19 80. The remote value, -2560, is
  // 0xF600 in 16 bits.
  t.set_local(int16_t(25 * 256 + 128));
  t.set_remote(int16_t(-10 * 256));
  // A single byte only sets the register pointer: 0 selects the local temperature, 1 the remote
  // one.
  r.write_message(1, 0x9C, {0x00});
  r.pass(IicController::kTicksPerByte * 4);
  EXPECT_EQ(r.read_message(1, 0x9C, 2), (std::vector<uint8_t>{0x19, 0x80}));
  r.write_message(1, 0x9C, {0x01});
  r.pass(IicController::kTicksPerByte * 4);
  EXPECT_EQ(r.read_message(1, 0x9C, 2), (std::vector<uint8_t>{0xF6, 0x00}));
  r.write_message(1, 0x9C, {0xFC, 0x00});
  r.write_message(1, 0x9C, {0x22, 0xFE});
  EXPECT_EQ(t.resets(), 1u);
  // The two messages that only set the pointer are not counted as writes.
  ASSERT_EQ(t.writes().size(), 2u);
  EXPECT_EQ(t.writes()[1], (std::pair<uint8_t, uint8_t>{0x22, 0xFE}));

  t.set_mode(Tmp421::Mode::Absent);
  r.clear(1);
  r.write_message(1, 0x9C, {0x00});
  // Nobody answers the address, so no data byte follows it in the trace.
  EXPECT_EQ(r.iic(1).trace().back().text(), "W 9C | N");
  t.set_mode(Tmp421::Mode::Nack);
  r.clear(1);
  r.write_message(1, 0x9C, {0x00});
  // Here the address is answered and the byte after it is refused, so 00 does appear.
  EXPECT_EQ(r.iic(1).trace().back().text(), "W 9C 00 | N");
}

}  // namespace
