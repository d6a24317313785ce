// The registry's opens, reads, sets, resets, listings and releases.
#include <string.h>

#include "tests/unit/xswitch_registry/registry_fixture.h"

namespace {

TEST_F(RegistryTest, IndicesStartAtOneAndEndWithTheRegion) {
  Start(4);
  xswitch_owner* a = Owner("alpha");
  EXPECT_EQ(Open(a, "s.one", 1), 1u);
  EXPECT_EQ(Open(a, "s.two", 0), 2u);
  EXPECT_EQ(Open(a, "s.three", 1), 3u);
  uint32_t index = 77, import = 77;
  EXPECT_EQ(xswitch_open("s.four", a, 1, 0, &index, &import), XSWITCH_NO_ROOM);
  EXPECT_EQ(index, 77u);
  EXPECT_EQ(a->instances.count, 3u);
  EXPECT_EQ(region[0], 0xAA) << "byte 0 is never written";
  EXPECT_EQ(region[1], 1);
  EXPECT_EQ(region[2], 0);
  EXPECT_EQ(region[3], 1);
}

TEST_F(RegistryTest, NamesOfAnyOtherShapeAreRefused) {
  xswitch_owner* a = Owner("alpha");
  std::string long_name = "s." + std::string(XSWITCH_NAME_MAX - strlen("alpha") - 3 + 1, 'x');
  std::string longest = long_name.substr(0, long_name.size() - 1);
  struct row {
    const char* name;
    uint32_t status;
  } rows[] = {
      {nullptr, XSWITCH_BAD_NAME},
      {"", XSWITCH_BAD_NAME},
      {"nodot", XSWITCH_BAD_NAME},
      {"a.b.c", XSWITCH_BAD_NAME},  // would be read back as alpha's instance of "b.c"
      {"a.b.c.d", XSWITCH_BAD_NAME},
      {long_name.c_str(), XSWITCH_BAD_NAME},
      {longest.c_str(), XSWITCH_OK},
      {"fine.name", XSWITCH_OK},
  };
  for (const row& r : rows) {
    uint32_t index = 0, import = 0;
    EXPECT_EQ(xswitch_open(r.name, a, 1, 0, &index, &import), r.status)
        << (r.name ? r.name : "(null)");
  }
  EXPECT_EQ(xswitch_registry_switches()->count, 2u) << "refused names leave no switch";
  EXPECT_EQ(Get("b.c").status, XSWITCH_NOT_FOUND);
}

TEST_F(RegistryTest, OwnerNamesArePlainWords) {
  std::string longest(XSWITCH_NAME_MAX, 'w');
  std::string too_long(XSWITCH_NAME_MAX + 1, 'w');
  struct row {
    const char* name;
    bool ok;
  } rows[] = {
      {"supervisor", true}, {"module_3", true},        {"a-b", true},   {longest.c_str(), true},
      {nullptr, false},     {"", false},               {"a.b", false},  {"a=b", false},
      {"a#b", false},       {"[a", false},             {"a b", false},  {"a\nb", false},
      {"_ = off", false},   {too_long.c_str(), false}, {"\xc3\xa9", false},
  };
  for (const row& r : rows) EXPECT_EQ(xswitch_owner_name_ok(r.name), r.ok) << (r.name ? r.name : "(null)");
}

TEST_F(RegistryTest, SecondOpenOfTheSameOwnerGetsASecondInstance) {
  xswitch_owner* a = Owner("alpha");
  uint32_t first = Open(a, "fpga.lowdrive", 1);
  uint32_t second = Open(a, "fpga.lowdrive", 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(region[first], 1);
  EXPECT_EQ(region[second], 0);
  reading r = Get("alpha.fpga.lowdrive");
  EXPECT_EQ(r.status, XSWITCH_OK);
  EXPECT_EQ(r.value, 1) << "the full name names the first instance";
}

TEST_F(RegistryTest, SwitchAndInstanceReads) {
  xswitch_owner* a = Owner("alpha");
  xswitch_owner* b = Owner("beta");
  uint32_t ia = Open(a, "fpga.lowdrive", 1);
  uint32_t ib = Open(b, "fpga.lowdrive", 0);
  EXPECT_NE(ia, ib);
  Open(a, "sysmon.poll_10Hz", 1);
  Open(b, "sysmon.poll_10Hz", 1);
  struct row {
    const char* name;
    uint32_t status;
    uint8_t value;
    uint32_t at_default;
  } rows[] = {
      {"fpga.lowdrive", XSWITCH_MIXED, 0xEE, 0xEE},
      {"alpha.fpga.lowdrive", XSWITCH_OK, 1, 1},
      {"beta.fpga.lowdrive", XSWITCH_OK, 0, 1},
      {"gamma.fpga.lowdrive", XSWITCH_NOT_FOUND, 0xEE, 0xEE},
      {"sysmon.poll_10Hz", XSWITCH_OK, 1, 1},
      {"sysmon.nothing", XSWITCH_NOT_FOUND, 0xEE, 0xEE},
      {"a.b.c.d", XSWITCH_NOT_FOUND, 0xEE, 0xEE},
      {"", XSWITCH_NOT_FOUND, 0xEE, 0xEE},
  };
  for (const row& r : rows) {
    reading got = Get(r.name);
    EXPECT_EQ(got.status, r.status) << r.name;
    EXPECT_EQ(got.value, r.value) << r.name;
    EXPECT_EQ(got.at_default, r.at_default) << r.name;
  }
  EXPECT_EQ(xswitch_get(nullptr, nullptr, nullptr), XSWITCH_NOT_FOUND);
}

TEST_F(RegistryTest, ImportBeforeTheOwnerMakesAPlaceholderTheOwnerTakesOver) {
  xswitch_owner* importer = Owner("watcher");
  uint32_t index = 0, import = 0;
  ASSERT_EQ(xswitch_open("sysmon.poll_10Hz", importer, 1, XSWITCH_OPEN_IMPORT, &index, &import),
            XSWITCH_OK);
  EXPECT_EQ(import, XSWITCH_IMPORT_PLACEHOLDER);
  EXPECT_EQ(region[index], 0);
  EXPECT_EQ(Get("unowned.sysmon.poll_10Hz").status, XSWITCH_OK);

  xswitch_owner* owner = Owner("alpha");
  uint32_t own = 0;
  ASSERT_EQ(xswitch_open("sysmon.poll_10Hz", owner, 1, 0, &own, &import), XSWITCH_OK);
  EXPECT_EQ(import, 0u);
  EXPECT_EQ(own, index) << "the owner takes the placeholder's byte";
  EXPECT_EQ(region[index], 1) << "and writes its default there";
  EXPECT_EQ(Get("alpha.sysmon.poll_10Hz").value, 1);
  EXPECT_EQ(Get("unowned.sysmon.poll_10Hz").status, XSWITCH_NOT_FOUND);

  // A second import binds to the owned instance; no placeholder this time.
  xswitch_owner* late = Owner("late");
  uint32_t again = 0;
  ASSERT_EQ(xswitch_open("sysmon.poll_10Hz", late, 0, XSWITCH_OPEN_IMPORT, &again, &import),
            XSWITCH_OK);
  EXPECT_EQ(again, index);
  EXPECT_EQ(import, 0u);
  EXPECT_EQ(region[index], 1);
}

TEST_F(RegistryTest, SwitchWideValueStartsNewInstancesButNotATakenOverPlaceholder) {
  xswitch_owner* a = Owner("alpha");
  xswitch_owner* watcher = Owner("watcher");
  uint32_t ia = Open(a, "sysmon.poll_10Hz", 0);
  uint32_t placeholder_index = 0, import = 0;
  ASSERT_EQ(xswitch_open("other.sw", watcher, 0, XSWITCH_OPEN_IMPORT, &placeholder_index, &import),
            XSWITCH_OK);
  ASSERT_EQ(xswitch_set("sysmon.poll_10Hz", 1, XSWITCH_NO_FILE), XSWITCH_OK);
  ASSERT_EQ(xswitch_set("other.sw", 1, XSWITCH_NO_FILE), XSWITCH_OK);
  EXPECT_EQ(region[ia], 1);
  EXPECT_EQ(region[placeholder_index], 1);

  xswitch_owner* b = Owner("beta");
  uint32_t ib = Open(b, "sysmon.poll_10Hz", 0);
  EXPECT_EQ(region[ib], 1) << "a new instance starts at the switch-wide value";
  reading r = Get("beta.sysmon.poll_10Hz");
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(r.at_default, 0u);

  uint32_t taken = Open(b, "other.sw", 0);
  EXPECT_EQ(taken, placeholder_index);
  EXPECT_EQ(region[taken], 0) << "a taken-over placeholder starts at its owner's default";

  ASSERT_EQ(xswitch_reset("sysmon.poll_10Hz", XSWITCH_NO_FILE), XSWITCH_OK);
  EXPECT_EQ(region[ia], 0);
  xswitch_owner* c = Owner("gamma");
  EXPECT_EQ(region[Open(c, "sysmon.poll_10Hz", 0)], 0) << "the reset ends the switch-wide value";
}

TEST_F(RegistryTest, SetAndResetOfOneInstance) {
  xswitch_owner* a = Owner("alpha");
  xswitch_owner* b = Owner("beta");
  uint32_t ia = Open(a, "fpga.lowdrive", 0);
  uint32_t ib = Open(b, "fpga.lowdrive", 0);
  ASSERT_EQ(xswitch_set("beta.fpga.lowdrive", 1, XSWITCH_NO_FILE), XSWITCH_OK);
  EXPECT_EQ(region[ia], 0);
  EXPECT_EQ(region[ib], 1);
  EXPECT_EQ(Get("fpga.lowdrive").status, XSWITCH_MIXED);
  ASSERT_EQ(xswitch_set("beta.fpga.lowdrive", 0, XSWITCH_NO_FILE | XSWITCH_NOT_NOW), XSWITCH_OK);
  EXPECT_EQ(region[ib], 1) << "not now: the value in force stays";
  ASSERT_EQ(xswitch_reset("beta.fpga.lowdrive", XSWITCH_NO_FILE), XSWITCH_OK);
  EXPECT_EQ(region[ib], 0);
  struct row {
    const char* name;
  } missing[] = {{"gamma.fpga.lowdrive"}, {"fpga.nothing"}, {"nothing"}, {""}};
  for (const row& r : missing) {
    EXPECT_EQ(xswitch_set(r.name, 1, XSWITCH_NO_FILE), XSWITCH_NOT_FOUND) << r.name;
    EXPECT_EQ(xswitch_reset(r.name, XSWITCH_NO_FILE), XSWITCH_NOT_FOUND) << r.name;
  }
  EXPECT_EQ(host_file::opens_for_writing, 0);
}

TEST_F(RegistryTest, ResetAllPutsEveryInstanceBackToItsDefault) {
  xswitch_owner* a = Owner("alpha");
  uint32_t i1 = Open(a, "s.one", 1);
  uint32_t i2 = Open(a, "s.two", 0);
  xswitch_set("s.one", 0, XSWITCH_NO_FILE);
  xswitch_set("alpha.s.two", 1, XSWITCH_NO_FILE);
  EXPECT_EQ(xswitch_reset_all(XSWITCH_NO_FILE | XSWITCH_NOT_NOW), XSWITCH_OK);
  EXPECT_EQ(region[i1], 0);
  EXPECT_EQ(xswitch_reset_all(XSWITCH_NO_FILE), XSWITCH_OK);
  EXPECT_EQ(region[i1], 1);
  EXPECT_EQ(region[i2], 0);
}

TEST_F(RegistryTest, ReleaseLeavesPlaceholdersAndFreeInstancesForReuse) {
  xswitch_owner* a = Owner("alpha");
  xswitch_owner* w = Owner("watcher");
  uint32_t ia = Open(a, "s.x", 1);
  uint32_t iw = 0, import = 0;
  ASSERT_EQ(xswitch_open("s.x", w, 0, XSWITCH_OPEN_IMPORT, &iw, &import), XSWITCH_OK);
  EXPECT_EQ(iw, ia);
  xswitch_release_owner(a);
  EXPECT_EQ(a->instances.count, 0u);
  EXPECT_EQ(region[ia], 1) << "values stay as they are";
  EXPECT_EQ(Get("unowned.s.x").status, XSWITCH_OK) << "the importer keeps a placeholder";

  xswitch_release_owner(w);
  EXPECT_EQ(Get("unowned.s.x").status, XSWITCH_NOT_FOUND);
  xswitch_owner* b = Owner("beta");
  EXPECT_EQ(Open(b, "s.x", 0), ia) << "an instance without users is reused with its byte";
  EXPECT_EQ(region[ia], 0);
  EXPECT_TRUE(fake::port.dtraps.empty());
}

TEST_F(RegistryTest, ReleaseOfAnOwnerThatImportedItsOwnInstance) {
  xswitch_owner* a = Owner("alpha");
  xswitch_owner* b = Owner("beta");
  uint32_t i = 0, import = 0;
  ASSERT_EQ(xswitch_open("s.x", a, 0, XSWITCH_OPEN_IMPORT, &i, &import), XSWITCH_OK);
  ASSERT_EQ(xswitch_open("s.x", b, 0, XSWITCH_OPEN_IMPORT, &i, &import), XSWITCH_OK);
  EXPECT_EQ(Open(b, "s.x", 1), i);
  EXPECT_EQ(Get("beta.s.x").value, 1);
  xswitch_release_owner(a);
  EXPECT_EQ(Get("beta.s.x").status, XSWITCH_OK) << "the owner's place moved down with the removal";
  xswitch_release_owner(b);
  EXPECT_EQ(Get("s.x").value, 0) << "an instance without users reads 0";
  EXPECT_TRUE(fake::port.dtraps.empty());
}

TEST_F(RegistryTest, TaggedSwitchWithSeveralInstancesAndAnImportRaisesADtrap) {
  xswitch_owner* a = Owner("alpha");
  xswitch_owner* b = Owner("beta");
  xswitch_owner* w = Owner("watcher");
  Open(a, "s.x", 1, XSWITCH_OPEN_TAG);
  Open(b, "s.x", 0);
  uint32_t i = 0, import = 0;
  ASSERT_EQ(xswitch_open("s.x", w, 0, XSWITCH_OPEN_IMPORT, &i, &import), XSWITCH_OK);
  ASSERT_EQ(fake::port.dtraps.size(), 1u);
  EXPECT_EQ(fake::port.dtraps[0].message, "XSwitch s.x has multiple instances AND importers");
  EXPECT_EQ(fake::port.dtraps[0].line, 413);

  Open(a, "u.y", 1);
  Open(b, "u.y", 0);
  fake::take_output();
  ASSERT_EQ(xswitch_open("u.y", w, 0, XSWITCH_OPEN_IMPORT, &i, &import), XSWITCH_OK);
  EXPECT_NE(fake::take_output().find("WARNING: XSwitch import of u.y will bind to undefined master.\n"),
            std::string::npos);
  EXPECT_EQ(fake::port.dtraps.size(), 1u);
}

TEST_F(RegistryTest, FullNamesAreCut) {
  xswitch_owner* a = Owner("alpha");
  Open(a, "s.x", 0);
  const xswitch_switch* s =
      static_cast<const xswitch_switch*>(xswitch_registry_switches()->items[0]);
  const xswitch_instance* inst = static_cast<const xswitch_instance*>(s->instances.items[0]);
  struct row {
    size_t length;
    const char* text;
  } rows[] = {{1, ""}, {2, "a"}, {6, "alpha"}, {7, "alpha."}, {10, "alpha.s.x"}, {64, "alpha.s.x"}};
  for (const row& r : rows) {
    char buffer[64];
    memset(buffer, 'Z', sizeof buffer);
    xswitch_full_name(inst, buffer, r.length);
    EXPECT_STREQ(buffer, r.text) << r.length;
  }
}

// The listing's fixture: "a.single" with one owner, "b.agree" with two owners that agree,
// "c.mixed" with two that disagree, "d.placeholder" held by an importer only, "e.changed"
// with one owner away from its default, "f.orphan" whose only owner has gone.
class ListingTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    xswitch_owner* a = Owner("alpha");
    xswitch_owner* b = Owner("beta");
    xswitch_owner* w = Owner("watcher");
    xswitch_owner* gone = Owner("gone");
    Open(a, "a.single", 1);
    Open(a, "b.agree", 1);
    Open(b, "b.agree", 1);
    Open(a, "c.mixed", 1);
    Open(b, "c.mixed", 0);
    uint32_t i, import;
    xswitch_open("d.placeholder", w, 0, XSWITCH_OPEN_IMPORT, &i, &import);
    Open(b, "e.changed", 0);
    xswitch_set("beta.e.changed", 1, XSWITCH_NO_FILE);
    Open(gone, "f.orphan", 1);
    xswitch_release_owner(gone);
  }
};

TEST_F(ListingTest, ListingsByTheirChoices) {
  using names = std::vector<std::string>;
  struct row {
    bool changed_only, collapse;
    names expected;
  } rows[] = {
      {false, true,
       {"a.single", "alpha.b.agree", "beta.b.agree", "alpha.c.mixed", "beta.c.mixed",
        "unowned.d.placeholder", "e.changed"}},
      {false, false,
       {"a.single", "b.agree", "alpha.c.mixed", "beta.c.mixed", "d.placeholder", "e.changed"}},
      {true, false, {"e.changed"}},
      {true, true, {"e.changed"}},
  };
  for (const row& r : rows)
    EXPECT_EQ(List(r.changed_only, r.collapse), r.expected)
        << "changed " << r.changed_only << " collapse " << r.collapse;
}

TEST_F(ListingTest, ChangedOnlyNamesTheSwitchOrItsChangedInstances) {
  // "c.mixed" now agrees at 0, away from alpha's default; "b.agree" is mixed.
  xswitch_set("alpha.c.mixed", 0, XSWITCH_NO_FILE);
  xswitch_set("beta.b.agree", 0, XSWITCH_NO_FILE);
  using names = std::vector<std::string>;
  EXPECT_EQ(List(true, false), (names{"beta.b.agree", "c.mixed", "e.changed"}));
  EXPECT_EQ(List(true, true), (names{"beta.b.agree", "alpha.c.mixed", "e.changed"}));
}

TEST_F(ListingTest, NoPreviousNameStartsAgainAlsoAfterTheEnd) {
  char buffer[64];
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(xswitch_enumerate(nullptr, buffer, sizeof buffer, false, false), XSWITCH_OK);
    EXPECT_STREQ(buffer, "a.single");
    ASSERT_EQ(xswitch_enumerate("a.single", buffer, sizeof buffer, false, false), XSWITCH_OK);
    EXPECT_STREQ(buffer, "b.agree");
    List(false, false);  // runs to the end
  }
  ASSERT_EQ(xswitch_enumerate("", buffer, sizeof buffer, false, false), XSWITCH_OK);
  EXPECT_STREQ(buffer, "a.single");
}

TEST_F(ListingTest, ByNameWhenTheCursorIsElsewhere) {
  char buffer[64];
  struct row {
    const char* previous;
    const char* next;
    uint32_t status;
  } rows[] = {
      // Each starts with the cursor at rest (-1, -1): the place is found by the name.
      {"b.agree", "alpha.c.mixed", XSWITCH_OK},
      {"alpha.c.mixed", "beta.c.mixed", XSWITCH_OK},
      {"beta.c.mixed", "d.placeholder", XSWITCH_OK},
      {"gamma.c.mixed", "d.placeholder", XSWITCH_OK},
      {"e.changed", "", XSWITCH_NOT_FOUND},
      {"zz.unknown", "", XSWITCH_NOT_FOUND},
  };
  for (const row& r : rows) {
    List(false, false);
    EXPECT_EQ(xswitch_enumerate(r.previous, buffer, sizeof buffer, false, false), r.status)
        << r.previous;
    EXPECT_STREQ(buffer, r.next) << r.previous;
  }
}

TEST_F(ListingTest, OneCursorForEveryClient) {
  char buffer[64];
  // One client is on an instance of "c.mixed"; another continues from a switch name and goes
  // on after the cursor's switch, whatever its name says.
  ASSERT_EQ(xswitch_enumerate("b.agree", buffer, sizeof buffer, false, false), XSWITCH_OK);
  EXPECT_STREQ(buffer, "alpha.c.mixed");
  ASSERT_EQ(xswitch_enumerate("a.single", buffer, sizeof buffer, false, false), XSWITCH_OK);
  EXPECT_STREQ(buffer, "d.placeholder");
  // Now at switch level: an instance name also continues after the cursor's switch.
  ASSERT_EQ(xswitch_enumerate("alpha.b.agree", buffer, sizeof buffer, false, true), XSWITCH_OK);
  EXPECT_STREQ(buffer, "e.changed");
}

TEST_F(ListingTest, NamesAreCutToTheBuffer) {
  char buffer[6];
  ASSERT_EQ(xswitch_enumerate(nullptr, buffer, sizeof buffer, false, false), XSWITCH_OK);
  EXPECT_STREQ(buffer, "a.sin");
}

}  // namespace
