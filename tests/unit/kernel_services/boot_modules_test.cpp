// The boot-module walk over fixture lists: the result lines, the order of dependencies, the
// failure texts and their cut, DependencyFailed, and cycles.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "tests/unit/kernel_services/console_fakes.h"

using namespace console_fakes;

// The code under test needs these defined by its surroundings. List sets BootModules; the two hook
// lists stay null.
InitHook* const* EarlyInitHooks;
InitHook* const* DeviceInitHooks;
BootModule* const* BootModules;
void BSP_KickWatchdog() {}

namespace {

std::vector<std::string> runs;
int Ok() { return 0; }
int Bad() { return 1; }
// As a DependencyFailed answer, 0 lets the module run in spite of the dependency and 1 makes it
// fail with the missing text.
int Ignore(const char*) { return 0; }
int Refuse(const char*) { return 1; }

// A fixture module: its Init records that it ran and answers result.
struct Fixture {
  std::string name;
  std::vector<const char*> deps;  // without the terminator
  bool fails = false;
  // Left null, a failed or missing dependency fails the module.
  int (*dependency_failed)(const char*) = nullptr;
  // Gives the module a null Dependencies pointer instead of a list that holds only the terminator.
  bool no_list = false;
};

// Builds the null-terminated module list and points BootModules at it. The modules keep pointers
// into the fixtures' names, so the fixtures must outlive the List, and BootModules may be used
// only while the List exists.
struct List {
  std::vector<BootModule> modules;
  std::vector<std::vector<const char*>> deps;
  std::vector<BootModule*> pointers;
  explicit List(const std::vector<Fixture>& fixtures) {
    // Both vectors get their full size first, because the addresses of their elements are handed
    // out below and growing them later would move the elements.
    modules.resize(fixtures.size());
    deps.resize(fixtures.size());
    for (size_t i = 0; i < fixtures.size(); i++) {
      const Fixture& f = fixtures[i];
      deps[i] = f.deps;
      // The terminator goes in before data() is taken, since push_back may reallocate the array.
      deps[i].push_back(nullptr);
      BootModule& m = modules[i];
      memset(&m, 0, sizeof m);
      m.Name = f.name.c_str();
      m.Init = f.fails ? Bad : Ok;
      m.DependencyFailed = f.dependency_failed;
      m.Dependencies = f.no_list ? nullptr : deps[i].data();
    }
    for (BootModule& m : modules) pointers.push_back(&m);
    pointers.push_back(nullptr);
    BootModules = pointers.data();
  }
};

// The expected result line, 70 columns wide before the line ending. "Resource Manager" with
// "Success" gives 70 - 4 - 16 - 7 = 43 dots.
std::string Line(const std::string& name, const std::string& text) {
  size_t dots = 70 - 4 - name.size() - text.size();
  // At least four dots remain. A name of 62 characters with "Success" would need 66 - 69 dots,
  // which wraps as an unsigned number, so the count is replaced here before it is used.
  if (name.size() + text.size() + 4 > 66) dots = 4;
  return "    " + name + std::string(dots, '.') + text + "\r\n";
}

std::string Walk(const std::vector<Fixture>& fixtures) {
  Reset();
  List list(fixtures);
  InitializeBootModules();
  std::string out = Queued();
  const std::string head = "Initializing boot modules:\r\n";
  EXPECT_EQ(out.substr(0, head.size()), head);
  for (BootModule* m : list.pointers) {
    if (!m) continue;
    // Done is expected on failed modules too; it means the walk has dealt with the module, not
    // that its Init succeeded.
    EXPECT_EQ(m->Done, 1u) << m->Name;
  }
  return out.substr(head.size());
}

// In the second case X is not in the list, so A fails, and B then reports A as missing although A
// is listed. C also depends on a failed module but its Ignore lets it run.
TEST(BootModules, ResultLines) {
  const std::string long_name(62, 'L');
  // The fixtures hold bare pointers into these strings, so they must live as long as the cases.
  // The failure text has room for 59 characters, 16 for "Failed: Missing " and 43 for the name.
  const std::string dep43(43, 'd'), dep50(50, 'e');
  struct Case {
    const char* what;
    std::vector<Fixture> list;
    std::string want;
  } cases[] = {
      {"success and failure",
       {{"Resource Manager", {}, false, nullptr, true}, {"Broken", {}, true}},
       Line("Resource Manager", "Success") + Line("Broken", "Failure")},
      {"a missing dependency fails the module and its dependants, none runs again",
       {{"A", {"X"}}, {"B", {"A"}}, {"C", {"B"}, false, Ignore}},
       Line("A", "Failed: Missing X") + Line("B", "Failed: Missing A") + Line("C", "Success")},
      {"a dependency listed later prints first",
       {{"Late", {"Early"}}, {"Early", {}}},
       Line("Early", "Success") + Line("Late", "Success")},
      {"a failed dependency passes on unless DependencyFailed answers 0",
       {{"Base", {}, true}, {"Strict", {"Base"}, false, Refuse}, {"Lenient", {"Base"}, false, Ignore}},
       Line("Base", "Failure") + Line("Strict", "Failed: Missing Base") + Line("Lenient", "Success")},
      {"a missing dependency ignored by DependencyFailed",
       {{"System Resources", {"Resource Manager"}, false, Ignore}},
       Line("System Resources", "Success")},
      {"a very long name keeps four dots",
       {{long_name, {}}}, "    " + long_name + "....Success\r\n"},
      {"a dependency name of 43 characters fits the failure text",
       {{"M", {dep43.c_str()}}}, Line("M", "Failed: Missing " + dep43)},
      {"a longer one is cut to the text's buffer",
       {{"M", {dep50.c_str()}}}, Line("M", "Failed: Missing " + dep50.substr(0, 43))},
      {"a shared dependency runs once",
       {{"P", {"S"}}, {"Q", {"S"}}, {"S", {}}},
       Line("S", "Success") + Line("P", "Success") + Line("Q", "Success")},
  };
  for (const Case& c : cases) EXPECT_EQ(Walk(c.list), c.want) << c.what;
}

// A cycle: the module met again is reported on a line of its own, each member once, and the
// walk ends.
TEST(BootModules, CyclesReportEachMemberOnce) {
  // The name has already ended its own line, so the dots start at column one: 63 + 7 makes 70.
  const std::string cycle_fail = std::string(63, '.') + "Failure\r\n";
  struct Case {
    const char* what;
    std::vector<Fixture> list;
    std::string want;
  } cases[] = {
      {"three modules", {{"A", {"B"}}, {"B", {"C"}}, {"C", {"A"}}, {"D", {}}},
       "    A\r\n" + cycle_fail + Line("C", "Failed: Missing A") + Line("B", "Failed: Missing C") +
           Line("D", "Success")},
      {"a module on itself", {{"Self", {"Self"}}, {"After", {"Self"}}},
       "    Self\r\n" + cycle_fail + Line("After", "Failed: Missing Self")},
      {"a cycle entered from outside", {{"Out", {"X"}}, {"X", {"Y"}}, {"Y", {"X"}}},
       "    X\r\n" + cycle_fail + Line("Y", "Failed: Missing X") + Line("Out", "Failed: Missing X")},
  };
  for (const Case& c : cases) EXPECT_EQ(Walk(c.list), c.want) << c.what;
}

// While a module runs, the tasks it lets run write whole lines of their own; they go out ahead
// of the module's line, which stays whole with what the module itself prints on it.
int InitBesideOtherTasks() {
  RunAs(1, [] { ConsolePutString("SystemSupervisor.Initial\n"); });
  // The first line feed ends the line with the module's name. The last part, 8 spaces and 12 dots,
  // is 20 columns wide, just like "    System Resources", so the 43 dots and "Failure" that follow
  // still end at column 70.
  ConsolePutString("\n        Unable to register system MemoryRegion: x.\n        ............");
  RunAs(2, [] { ConsolePutString("xswitch_manager.Initial\n"); });
  return 1;
}

TEST(BootModules, OtherTasksLinesNeverFallInsideAResultLine) {
  Reset();
  // A named vector, because the List keeps pointers to its strings.
  const std::vector<Fixture> fixtures = {{"Resource Manager", {}},
                                         {"System Resources", {"Resource Manager"}}};
  List list(fixtures);
  // The list's pointers refer to this same element, so the walk sees the replaced Init.
  list.modules[1].Init = InitBesideOtherTasks;
  InitializeBootModules();
  std::string want = "Initializing boot modules:\r\n" + Line("Resource Manager", "Success") +
                     "SystemSupervisor.Initial\r\nxswitch_manager.Initial\r\n" +
                     "    System Resources\r\n        Unable to register system MemoryRegion: x."
                     "\r\n        ............" + std::string(43, '.') + "Failure\r\n";
  EXPECT_EQ(Queued(), want);
}

}  // namespace
