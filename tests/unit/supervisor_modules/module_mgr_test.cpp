// The module manager on a flash image of host files: system.ini's records and lists, the
// image scan, the first boot's order and its messages, the start state machine, and broken
// system.ini texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "probe/supervisor/module_mgr.h"
#include "tests/unit/supervisor_modules/test_tree.h"

namespace {

using ModuleManager = ImageTree;

// The "Module %s used %d pages" names, in the order printed.
std::vector<std::string> started_names(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream in(out);
  // From "Module ts used 3 pages" this takes "ts": the text from character 7 up to " used ".
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Module ", 0) == 0 && line.find(" used ") != std::string::npos)
      names.push_back(line.substr(7, line.find(" used ") - 7));
  return names;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes one character on, so overlapping matches count separately.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string fixture(const std::string& name) {
  // Binary mode keeps control characters and line ends as they are. A fixture that cannot be
  // opened reads as "", and the tests then fail because the good module never starts.
  std::ifstream in(std::string(SUPERVISOR_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds one step to the image tree: write the files, boot, and hand back what was printed. The
// tests then look at that text, at the module records and at what host_image::port recorded.
class Booted : public ModuleManager {
 protected:
  // Boots the flash image with this system.ini and every named file present.
  std::string boot(const std::string& ini, const std::vector<std::string>& files) {
    put("system.ini", ini);
    // Each file holds "module " and its own path, so its size can be worked out from the path.
    for (const std::string& f : files) put(f, "module " + f);
    // Throws away earlier output, so that the text returned belongs to this boot alone.
    fake::take_output();
    // module_mgr_boot has to come first; the tests read the module records and the start messages
    // only after both calls.
    EXPECT_EQ(module_mgr_boot(1, nullptr), 0);
    EXPECT_EQ(module_mgr_first_boot(), 0);
    return fake::take_output();
  }
};

TEST_F(Booted, StartOrderFollowsDependenciesOrderAndVersion) {
  std::string out = boot(
      "[Config]\ncore = apps/core.app\n"
      "[apps/late.app]\ntype = app\nname = late\nfunction = Daemon\nstartup = 1\norder = 900\n"
      "depends = tools\n"
      "[apps/core.app]\ntype = app\nname = core\nfunction = Core\n"
      "[apps/ts.app]\ntype = app\nname = ts\nfunction = TargetServer\nstartup = yes\n"
      "[apps/d1.app]\ntype = app\nname = d1\nfunction = Daemon\nstartup = 1\nversion = 1.0\n"
      "[apps/d2.app]\ntype = app\nname = d2\nfunction = Daemon\nstartup = 1\nversion = 2.0\n"
      "[apps/tools.app]\ntype = app\nname = tools\nfunction = Program\n",
      {"apps/late.app", "apps/core.app", "apps/ts.app", "apps/d1.app", "apps/d2.app",
       "apps/tools.app"});
  // The target server goes first. d2 precedes d1 because 2.0 is higher than 1.0, and core starts
  // although it has no startup line, being named in [Config]. late has order 900 and comes last;
  // it pulls in tools, which is not a startup module, just before itself.
  EXPECT_EQ(started_names(out),
            (std::vector<std::string>{"ts", "d2", "d1", "core", "tools", "late"}));
  EXPECT_EQ(count_of(out, "WARNING: No core defined or found!"), 0);
  EXPECT_NE(out.find("Finished booting, "), std::string::npos);
  // Each start is announced with its version and target-server flag, the boot's end without
  // a name.
  const auto& a = host_image::port.announcements;
  // Six starts and the unnamed end of the boot.
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0].name, "ts");
  EXPECT_EQ(a[0].target_server, 1u);
  EXPECT_EQ(a[1].version, 0x02000000u);
  EXPECT_FALSE(a[6].named);
  EXPECT_EQ(a[6].version, 0u);
  // A Program is loaded as another instance and stays ready; the residents run.
  system_image_instance* fs = module_mgr_current();
  EXPECT_EQ(module_mgr_find(fs, "tools")->state, uint32_t(kModuleReady));
  EXPECT_EQ(module_mgr_find(fs, "core")->state, uint32_t(kModuleRunning));
  // Index 4 is tools, the fifth module loaded, and the only Program in the list.
  EXPECT_EQ(host_image::port.loads[4].flags, 2u);
  EXPECT_EQ(host_image::port.loads[0].flags, 0u);
  EXPECT_EQ(fs->tasks.count, 6u);
}

TEST_F(Booted, ModuleManagerCases) {
  // One system.ini with the files present, the modules expected to start, in order, and the lines
  // expected in the output.
  struct row {
    const char* what;
    const char* ini;
    std::vector<std::string> files;
    std::vector<std::string> started;
    std::vector<std::string> lines;  // each printed exactly once
  } rows[] = {
      {"no core: the warning, startup modules only",
       "[a.app]\ntype=app\nname=a\nstartup=1\n[b.app]\ntype=app\nname=b\n",
       {"a.app", "b.app"}, {"a"}, {"WARNING: No core defined or found!\n"}},
      {"self-dependency: the loop line once, still starts",
       "[a.app]\ntype=app\nname=a\nstartup=1\ndepends=a %ramdisk%\n", {"a.app"}, {"a"},
       {"ERROR: Dependency loop while loading a\n"}},
      {"missing listed file: no load, the boot goes on",
       "[gone.app]\ntype=app\nname=gone\nstartup=1\n[b.app]\ntype=app\nname=b\nstartup=1\n",
       {"b.app"}, {"b"}, {"ERROR starting up gone\n"}},
      {"missing dependency: reported, the module starts",
       "[a.app]\ntype=app\nname=a\nstartup=1\ndepends=nothere\n", {"a.app"}, {"a"},
       {"ERROR: Failed to load nothere: not found\n"}},
      {"tar and pbscript are not run",
       "[t.tar]\ntype=tar\nname=t\nstartup=1\n[s.pb]\ntype=pbscript\nname=s\nstartup=1\n",
       {"t.tar", "s.pb"}, {}, {"ERROR starting up t\n", "ERROR starting up s\n"}},
      {"a dependency loop through two modules",
       "[a.app]\ntype=app\nname=a\nstartup=1\ndepends=b\n[b.app]\ntype=app\nname=b\ndepends=a\n",
       {"a.app", "b.app"}, {"b", "a"}, {"ERROR: Dependency loop while loading a\n"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The rounds share one fixture, so the manager's records, the files on disk and the port's
    // recorded calls are each cleared before the next boot.
    module_mgr_reset();
    // The star stands outside the quotes so that the shell expands it. It removes what is in the
    // root and leaves the directory itself, which the next boot writes into.
    std::string cmd = "rm -rf '" + root_ + "'*";
    ASSERT_EQ(system(cmd.c_str()), 0);
    host_image::reset(root_);
    std::string out = boot(r.ini, r.files);
    // In the two-module loop a asks for b first, and b's request for a finds it already loading.
    // That is reported once, then b starts, then a.
    EXPECT_EQ(started_names(out), r.started) << out;
    for (const std::string& line : r.lines) EXPECT_EQ(count_of(out, line), 1) << out;
    // Whatever went wrong with a module, the boot must reach its end, and only once.
    EXPECT_EQ(count_of(out, "Finished booting, "), 1);
  }
}

TEST_F(Booted, MissingFileKeepsItsRecordAndAnswers138) {
  // Neither file exists. gone.app has a type, while gone.dat has neither a type nor an ending that
  // gives one.
  boot("[gone.app]\ntype=app\nname=gone\n[gone.dat]\nname=nokind\n", {});
  system_image_instance* fs = module_mgr_current();
  module_record* r = module_mgr_find(fs, "gone");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->flags & kModuleFileMissing);
  // The first attempt answers the error number itself and marks the record as failed.
  EXPECT_EQ(module_mgr_start(r, nullptr), 138);
  EXPECT_EQ(r->state, uint32_t(kModuleFailed));
  // A missing file of no known kind gets no record.
  EXPECT_EQ(module_mgr_find(fs, "nokind"), nullptr);
  // Failed once, reported and not tried again.
  fake::take_output();
  // The record is already failed, so this call prints its line and answers 1 instead of 138.
  EXPECT_EQ(module_mgr_start(r, nullptr), 1);
  EXPECT_EQ(fake::take_output(), "ERROR Loading gone\n");
}

TEST_F(Booted, UnlistedFilesAreFoundByPath) {
  boot("[a.app]\ntype=app\nname=a\n", {"a.app", "extra/tool.bin", "kernel/main.krn"});
  system_image_instance* fs = module_mgr_current();
  // What a record holds when only the scan knows the file: order 1000 and the scan flag.
  // system.ini itself is ready at once, with order 0 and no flags.
  struct row {
    const char* path;
    uint32_t kind, state;
    uint16_t order, flags;
  } rows[] = {
      {"extra/tool.bin", kModuleKindUnknown, kModuleNotStarted, 1000, kModuleFoundByScan},
      {"kernel/main.krn", kModuleKindKrn, kModuleNotStarted, 1000, kModuleFoundByScan},
      {"system.ini", kModuleKindIni, kModuleReady, 0, 0},
  };
  for (const row& r : rows) {
    module_record* m = module_mgr_find(fs, r.path);
    ASSERT_NE(m, nullptr) << r.path;
    EXPECT_EQ(m->kind, r.kind) << r.path;
    EXPECT_EQ(m->state, r.state) << r.path;
    EXPECT_EQ(m->order, r.order) << r.path;
    EXPECT_EQ(m->flags, r.flags) << r.path;
    if (r.kind != kModuleKindIni) {
      // "extra/tool.bin" has 14 characters, so its size is 7 + 14 = 21. system.ini is left out
      // because boot writes other text into it.
      EXPECT_EQ(m->size, uint32_t(strlen("module ") + strlen(r.path))) << r.path;
    }
  }
  // The listed one keeps the record system.ini gave it.
  EXPECT_EQ(module_mgr_find(fs, "a.app")->flags & kModuleFoundByScan, 0);
}

TEST_F(Booted, DelayloadSleepsBeforeTheFirstStart) {
  boot("[Config]\ndelayload = 2\n[a.app]\ntype=app\nname=a\nstartup=1\n", {"a.app"});
  // The port only counts sleeps, so a delayload of 2 shows as two calls and costs the test no
  // time.
  EXPECT_EQ(host_image::port.sleeps, 2);
  ASSERT_EQ(host_image::port.loads.size(), 1u);
}

TEST_F(Booted, WaitsAfterTargetServersAndSwitchOwners) {
  // Has to be set before the boot, which performs the wait.
  host_image::port.target_server_wait = 209;  // timed out: reported, not the start's result
  boot("[ts.app]\ntype=app\nname=ts\nfunction=TargetServer\nstartup=1\n"
       "[x.app]\ntype=app\nname=x\nfunction=Daemon\nstartup=1\nhas_xswitches=1\norder=74\n"
       "[p.app]\ntype=app\nname=p\nfunction=Daemon\nstartup=1\n",
       {"ts.app", "x.app", "p.app"});
  // Each wait directly follows the load it belongs to, before the next module is loaded. x gives
  // order 74 and so comes before p, which gives none.
  EXPECT_EQ(host_image::port.events,
            (std::vector<std::string>{"load ts.app", "wait target server ts", "load x.app",
                                      "wait xswitches", "load p.app"}));
  // The failed wait did not mark the module as failed.
  EXPECT_EQ(module_mgr_find(module_mgr_current(), "ts")->state, uint32_t(kModuleRunning));
  EXPECT_EQ(module_mgr_loading(), nullptr);
}

TEST_F(Booted, ProgramsRunAgainAndHandTheirTaskOver) {
  boot("[p.app]\ntype=app\nname=p\nfunction=Program\n[d.app]\ntype=app\nname=d\n"
       "function=Daemon\n", {"p.app", "d.app"});
  system_image_instance* fs = module_mgr_current();
  uint32_t task = 0;
  // The caller passes somewhere to put the task, so the task is handed over and stays open.
  EXPECT_EQ(module_mgr_run_program(fs, "p", &task), 0);
  EXPECT_NE(task, 0u);
  EXPECT_EQ(module_mgr_run_program(fs, "p", nullptr), 0);
  // With no place for the task, it is closed at once. This was the second load, so its number is
  // 0x100 + 2 and the event reads "close 258".
  EXPECT_EQ(host_image::port.events.back(), "close " + std::to_string(0x100 + 2));
  // A Daemon is refused, as is a name that has no record.
  EXPECT_EQ(module_mgr_run_program(fs, "d", &task), 1);
  EXPECT_EQ(module_mgr_run_program(fs, "none", &task), 1);
  EXPECT_EQ(fs->tasks.count, 0u);  // started for callers, none kept
}

TEST_F(Booted, NotifyReleasesOnlyTheModuleBeingLoaded) {
  boot("[a.app]\ntype=app\nname=a\n", {"a.app"});
  // The module has no startup line and was never loaded, so it is not the one being started and
  // the call must not record "released".
  module_mgr_notify(module_mgr_find(module_mgr_current(), "a"));
  EXPECT_TRUE(host_image::port.events.empty());
}

// The word holds a letter's code in the top four bits, then the first number in four bits and the
// next three in eight bits each. "5.6.4R" is 4, 5, 06, 04, 00, or 0x45060400; a text without a
// known letter has 0 on top.
TEST(ModuleTexts, VersionWords) {
  struct row {
    const char* text;
    uint32_t word;
  } rows[] = {
      {"5.6.4R", 0x45060400}, {"2", 0x02000000},   {"1.2.3.4", 0x01020304},
      {"1.2B", 0x31020000},   {"1.2.", 0x01020000}, {"3D", 0x13000000},
      {"1.0P", 0x51000000},   {"1.0A", 0x21000000}, {"1.0x", 0x01000000},
      {"17.300.2", 0x012C0200}, {"x", 0},            {"", 0},
      {"1.2.3.4.5", 0x01020304},
  };
  // Numbers too large for their field lose their upper bits: in "17.300.2" 17 becomes 1 and 300
  // becomes 0x2C, giving 0x012C0200. A fifth number is ignored, and a text that does not start
  // with a number gives 0.
  for (const row& r : rows) EXPECT_EQ(module_version_word(r.text), r.word) << r.text;
  EXPECT_EQ(module_version_word(nullptr), 0u);
}

TEST(ModuleTexts, TimestampsAsMktimeGivesThemInUniversalTime) {
  // mktime works in local time, so the zone is fixed to make the expected values the same on each
  // host.
  setenv("TZ", "UTC0", 1);
  tzset();
  const char* texts[] = {"20180220.135547", "20180220", "19700101.000001", "20000229.235959",
                         "20181301.000000", "20180100.120000", "20180220.1355"};
  // mktime serves as the reference, also for dates out of range: month 13 of 2018 becomes January
  // 2019, and day 0 of January 2018 becomes 31 December 2017.
  for (const char* text : texts) {
    struct tm t = {};
    // Fields the text does not reach stay 0, so "20180220" means midnight and "20180220.1355"
    // means 13:55:00.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    sscanf(text, "%4d%2d%2d.%2d%2d%2d", &y, &mo, &d, &h, &mi, &s);
    // struct tm counts years from 1900 and months from 0.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // Leaves it to mktime to decide whether summer time applies.
    t.tm_isdst = -1;
    EXPECT_EQ(module_timestamp(text), int32_t(mktime(&t))) << text;
  }
  for (const char* bad : {"", "2018", "notatime", "2018-02-20"})
    EXPECT_EQ(module_timestamp(bad), 0) << bad;
  EXPECT_EQ(module_timestamp(nullptr), 0);
}

TEST(ModuleTexts, KindsAndFunctions) {
  // Kinds are matched without regard to case, functions only in their exact spelling.
  EXPECT_EQ(module_kind_of("APP"), uint32_t(kModuleKindApp));
  // "zip" has no kind of its own and is treated as bin.
  EXPECT_EQ(module_kind_of("zip"), uint32_t(kModuleKindBin));
  EXPECT_EQ(module_kind_of("PbScript"), uint32_t(kModuleKindPbscript));
  EXPECT_EQ(module_kind_of("exe"), uint32_t(kModuleKindUnknown));
  EXPECT_EQ(module_function_of("TargetServer"), uint32_t(kModuleFunctionTargetServer));
  EXPECT_EQ(module_function_of("core"), uint32_t(kModuleFunctionNone));  // exact case
}

// Broken system.ini texts: each prints its line and the boot goes on to start the good module.
TEST_F(Booted, BrokenSystemIniFixtures) {
  // A null line means that no particular message is looked for.
  struct row {
    const char* fixture;
    const char* line;  // printed once
  } rows[] = {
      {"unterminated_section.ini", "Found [ without ]"},
      {"long_line.ini", "ini_file_parse: Bad Line (#2): Found [ without ]"},
      {"bad_version.ini", nullptr},
      {"unknown_type.ini", "ERROR starting up odd\n"},
      {"missing_dependency.ini", "ERROR: Failed to load absent: not found\n"},
      {"unsafe_absolute.ini", "WARNING: Module path [/evil.app] is not a safe image path"},
      {"unsafe_parent.ini", "WARNING: Module path [../evil.app] is not a safe image path"},
      {"unsafe_empty_component.ini", "WARNING: Module path [apps//evil.app] is not a safe"},
      {"unsafe_dot.ini", "WARNING: Module path [./evil.app] is not a safe image path"},
      {"unsafe_backslash.ini", "WARNING: Module path [apps\\evil.app] is not a safe image"},
      {"unsafe_control.ini", "is not a safe image path"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.fixture);
    module_mgr_reset();
    std::string cmd = "rm -rf '" + root_ + "'*";
    ASSERT_EQ(system(cmd.c_str()), 0);
    host_image::reset(root_);
    // evil.app and apps/evil.app are really on the image, so a path such as "apps//evil.app" would
    // reach a file if it were accepted. Its absence from the started modules then comes from the
    // path check and not from a missing file.
    std::string out = boot(fixture(r.fixture), {"apps/good.app", "evil.app", "apps/evil.app",
                                                "apps/odd.app"});
    if (r.line) {
      EXPECT_EQ(count_of(out, r.line), 1) << out;
    }
    std::vector<std::string> names = started_names(out);
    // The good module must start with each fixture, which shows that the broken text did not stop
    // the rest of system.ini from being read.
    EXPECT_NE(std::find(names.begin(), names.end(), "good"), names.end()) << out;
    EXPECT_EQ(std::find(names.begin(), names.end(), "evil"), names.end()) << out;
    EXPECT_EQ(count_of(out, "Finished booting, "), 1);
  }
}

TEST_F(Booted, BadVersionReadsAsZero) {
  boot(fixture("bad_version.ini"), {"apps/good.app"});
  // The module is still started with the unreadable version; its record just carries 0.
  EXPECT_EQ(module_mgr_find(module_mgr_current(), "good")->version, 0u);
}

}  // namespace
