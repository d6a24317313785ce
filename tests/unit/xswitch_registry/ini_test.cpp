// The switch file: values read at start, written by persisting sets and resets, and replaced
// whole only once the new file is complete.
#include <stdio.h>
#include <sys/stat.h>

#include "probe/lib/inifile.h"
#include "tests/unit/xswitch_registry/registry_fixture.h"

namespace {

constexpr const char kExample[] = "[sysmon.poll_10Hz]\n_ = off\nsupervisor = on\n\n";

TEST_F(RegistryTest, AMissingFileIsNoError) {
  EXPECT_EQ(xswitch_ini_open(), XSWITCH_OK);
  EXPECT_EQ(host_file::opens_for_writing, 0);
}

TEST_F(RegistryTest, AFileThatCannotBeOpenedLeavesTheDefaults) {
  std::string plain = dir + "/plain";
  std::ofstream(plain) << "not a directory";
  std::string inside = plain + "/xswitches.ini";
  xswitch_ini_path = inside.c_str();
  EXPECT_EQ(xswitch_ini_open(), XSWITCH_INI_FAILED);
  xswitch_owner* s = Owner("supervisor");
  EXPECT_EQ(region[Open(s, "sysmon.poll_10Hz", 1)], 1);
  EXPECT_EQ(xswitch_set("sysmon.poll_10Hz", 0, 0), XSWITCH_OK) << "a failed save is not the set's";
  EXPECT_EQ(Get("sysmon.poll_10Hz").value, 0);
  EXPECT_EQ(xswitch_ini_save(), XSWITCH_INI_FAILED);
  unlink(plain.c_str());
  xswitch_ini_path = path.c_str();
}

TEST_F(RegistryTest, AnOwnerNamedInTheFileWinsOverTheSwitchWideEntry) {
  WriteFile(kExample);
  ASSERT_EQ(xswitch_ini_open(), XSWITCH_OK);
  struct row {
    const char* owner;
    uint8_t requested, expected;
  } rows[] = {{"supervisor", 0, 1}, {"alpha", 1, 0}, {"beta", 0, 0}, {"Supervisor", 0, 1}};
  for (const row& r : rows) {
    xswitch_owner* o = Owner(r.owner);
    EXPECT_EQ(region[Open(o, "sysmon.poll_10Hz", r.requested)], r.expected) << r.owner;
  }
  EXPECT_EQ(host_file::opens_for_writing, 0) << "opens never write the file";
}

TEST_F(RegistryTest, ValuesThatAreNoBooleanWordKeepTheDefault) {
  WriteFile("[s.x]\n_ = maybe\nalpha = 7\n\n[s.y]\n_ = on\n");
  ASSERT_EQ(xswitch_ini_open(), XSWITCH_OK);
  xswitch_owner* a = Owner("alpha");
  EXPECT_EQ(region[Open(a, "s.x", 1)], 1);
  EXPECT_EQ(region[Open(a, "s.y", 0)], 1);
}

TEST_F(RegistryTest, PersistingSetsWriteTheFileAndTheNextStartReadsIt) {
  ASSERT_EQ(xswitch_ini_open(), XSWITCH_OK);
  xswitch_owner* a = Owner("alpha");
  xswitch_owner* b = Owner("beta");
  Open(a, "sysmon.poll_10Hz", 0);
  Open(b, "sysmon.poll_10Hz", 1);
  ASSERT_EQ(xswitch_set("sysmon.poll_10Hz", 1, 0), XSWITCH_OK);
  EXPECT_EQ(FileText(path), "[sysmon.poll_10Hz]\n_ = on\n\n") << "no header for the bare \"sysmon\"";
  ASSERT_EQ(xswitch_set("beta.sysmon.poll_10Hz", 0, 0), XSWITCH_OK);
  EXPECT_EQ(FileText(path), "[sysmon.poll_10Hz]\n_ = on\nbeta = off\n\n");
  EXPECT_EQ(FileText(path + ".new"), "<missing>");

  Restart();
  ASSERT_EQ(xswitch_ini_open(), XSWITCH_OK);
  xswitch_owner* c = Owner("gamma");
  xswitch_owner* b2 = Owner("beta");
  EXPECT_EQ(region[Open(c, "sysmon.poll_10Hz", 0)], 1);
  EXPECT_EQ(region[Open(b2, "sysmon.poll_10Hz", 1)], 0);

  // A set by switch name replaces every owner's entry.
  ASSERT_EQ(xswitch_set("sysmon.poll_10Hz", 0, 0), XSWITCH_OK);
  EXPECT_EQ(FileText(path), "[sysmon.poll_10Hz]\n_ = off\n\n");
}

TEST_F(RegistryTest, SetsThatAreNotAppliedOnlyChangeTheFile) {
  ASSERT_EQ(xswitch_ini_open(), XSWITCH_OK);
  xswitch_owner* a = Owner("alpha");
  uint32_t i = Open(a, "fpga.lowdrive", 0);
  ASSERT_EQ(xswitch_set("alpha.fpga.lowdrive", 1, XSWITCH_NOT_NOW), XSWITCH_OK);
  EXPECT_EQ(region[i], 0);
  EXPECT_EQ(FileText(path), "[fpga.lowdrive]\nalpha = on\n\n");
  Restart();
  ASSERT_EQ(xswitch_ini_open(), XSWITCH_OK);
  xswitch_owner* again = Owner("alpha");
  EXPECT_EQ(region[Open(again, "fpga.lowdrive", 0)], 1);
}

TEST_F(RegistryTest, ResetsRemoveWhatTheyName) {
  WriteFile("[s.x]\n_ = on\nalpha = off\nbeta = on\n\n[s.y]\n_ = on\n\n");
  ASSERT_EQ(xswitch_ini_open(), XSWITCH_OK);
  xswitch_owner* a = Owner("alpha");
  Open(a, "s.x", 0);
  Open(a, "s.y", 0);
  ASSERT_EQ(xswitch_reset("alpha.s.x", XSWITCH_NOT_NOW), XSWITCH_OK);
  EXPECT_EQ(FileText(path), "[s.x]\n_ = on\nbeta = on\n\n[s.y]\n_ = on\n\n");
  ASSERT_EQ(xswitch_reset("s.x", XSWITCH_NOT_NOW), XSWITCH_OK);
  EXPECT_EQ(FileText(path), "[s.x]\n\n[s.y]\n_ = on\n\n") << "the empty section stays";
  ASSERT_EQ(xswitch_reset("s.y", XSWITCH_NO_FILE), XSWITCH_OK);
  EXPECT_EQ(FileText(path), "[s.x]\n\n[s.y]\n_ = on\n\n");
  ASSERT_EQ(xswitch_reset_all(XSWITCH_NOT_NOW), XSWITCH_OK);
  EXPECT_EQ(FileText(path), "<missing>");
  EXPECT_EQ(ini_file_section_count(xswitch_ini()), 0);
  ASSERT_EQ(xswitch_set("s.y", 1, XSWITCH_NOT_NOW), XSWITCH_OK);
  EXPECT_EQ(FileText(path), "[s.y]\n_ = on\n\n") << "the emptied file is written again";
}

TEST_F(RegistryTest, ResetAllRemovesADirectoryInThePlaceOfTheFile) {
  ASSERT_EQ(xswitch_ini_open(), XSWITCH_OK);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(xswitch_reset_all(0), XSWITCH_OK);
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(RegistryTest, AStopBeforeTheReplaceKeepsTheOldFile) {
  WriteFile(kExample);
  ASSERT_EQ(xswitch_ini_open(), XSWITCH_OK);
  xswitch_owner* s = Owner("supervisor");
  Open(s, "sysmon.poll_10Hz", 0);
  host_file::stop_before_replace = true;
  ASSERT_EQ(xswitch_set("sysmon.poll_10Hz", 1, 0), XSWITCH_OK);
  EXPECT_EQ(FileText(path), kExample) << "the old file is whole";
  EXPECT_EQ(FileText(path + ".new"), "[sysmon.poll_10Hz]\n_ = on\n\n");

  host_file::stop_before_replace = false;
  Restart();
  ASSERT_EQ(xswitch_ini_open(), XSWITCH_OK);
  xswitch_owner* s2 = Owner("supervisor");
  xswitch_owner* other = Owner("alpha");
  EXPECT_EQ(region[Open(s2, "sysmon.poll_10Hz", 0)], 1);
  EXPECT_EQ(region[Open(other, "sysmon.poll_10Hz", 1)], 0) << "the old values, not the new";

  // The next save goes through and leaves no new file behind.
  ASSERT_EQ(xswitch_set("sysmon.poll_10Hz", 1, 0), XSWITCH_OK);
  EXPECT_EQ(FileText(path), "[sysmon.poll_10Hz]\n_ = on\n\n");
  EXPECT_EQ(FileText(path + ".new"), "<missing>");
}

}  // namespace
