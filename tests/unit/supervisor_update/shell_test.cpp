// The module manager's console-shell hooks, its state word and status text, and the intent a
// boot completes before it reads system.ini.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/supervisor/install_intent.h"
#include "probe/supervisor/module_mgr.h"
#include "probe/supervisor/module_mgr_port.h"
#include "tests/unit/supervisor_modules/test_tree.h"
#include "tests/unit/supervisor_update/host_update_port.h"

namespace {

// One call of the port function, with its strings copied so that they can be compared after the
// call has returned.
struct registration {
  std::string child;
  std::vector<std::string> strings;
};
std::vector<registration> registrations;

}  // namespace

// Stands in for the module manager's port at link time, which is why it lies outside the unnamed
// namespace and reports through a file-wide list.
int32_t mm_port_register_arguments(const char* child, uint32_t count, const char* const* strings) {
  registrations.push_back({child, std::vector<std::string>(strings, strings + count)});
  return 0;
}

namespace {

// Has two modules named q, with versions 2.0 and 1.0, a program with an asname, and a Core and a
// Daemon module that the shell must not run.
constexpr char kIni[] =
    "[Config]\ncore=c.app\n[c.app]\ntype=app\nname=c\nfunction=Core\n"
    "[p.app]\ntype=app\nname=p\nfunction=Program\nasname=probe_tool\n"
    "[q.app]\ntype=app\nname=q\nfunction=Program\nversion=2.0\n"
    "[q1.app]\ntype=app\nname=q\nfunction=Program\nversion=1.0\n"
    "[d.app]\ntype=app\nname=d\nfunction=Daemon\n";

class Shell : public ImageTree {
 protected:
  void SetUp() override {
    ImageTree::SetUp();
    // Needs root_, which ImageTree::SetUp has just made, so the order matters.
    host_update::reset(root_);
    registrations.clear();
  }
  void boot(const std::string& ini) {
    put("system.ini", ini);
    for (const char* f : {"c.app", "p.app", "q.app", "q1.app", "d.app"}) put(f, f);
    ASSERT_EQ(module_mgr_boot(1, nullptr), 0);
    ASSERT_EQ(module_mgr_first_boot(), 0);
    // Drops what the boot printed, so that a test compares its own output alone.
    fake::take_output();
  }
};

// A word is handled, with 0, if it names a Program module; for other modules and unknown words the
// result is -1 and nothing is loaded or registered.
TEST_F(Shell, AProgramWordRunsItWithTheLineAsItsArguments) {
  boot(kIni);
  struct row {
    std::vector<const char*> words;
    int32_t handled;
    const char* child;  // null: nothing registered
    const char* loaded;
  } rows[] = {{{"p", "-x", "two words"}, 0, "probe_tool", "//f/sys/p.app"},
              {{"q"}, 0, "q", "//f/sys/q.app"},
              {{"d", "x"}, -1, nullptr, nullptr},
              {{"c"}, -1, nullptr, nullptr},
              {{"nosuch"}, -1, nullptr, nullptr}};
  for (const row& r : rows) {
    registrations.clear();
    size_t loads = host_image::port.loads.size();
    std::vector<char*> argv;
    for (const char* w : r.words) argv.push_back(const_cast<char*>(w));
    // An arbitrary value that shows whether the call wrote a status: it must survive an unhandled
    // word.
    int32_t status = 77;
    EXPECT_EQ(module_mgr_shell_run(int(argv.size()), argv.data(), &status), r.handled)
        << r.words[0];
    if (!r.child) {
      EXPECT_TRUE(registrations.empty()) << r.words[0];
      EXPECT_EQ(host_image::port.loads.size(), loads) << r.words[0];
      EXPECT_EQ(status, 77);
      continue;
    }
    EXPECT_EQ(status, 0);
    ASSERT_EQ(registrations.size(), 1u);
    // The arguments are registered under the asname where there is one: the word is "p", the child
    // "probe_tool".
    EXPECT_EQ(registrations[0].child, r.child);
    EXPECT_EQ(registrations[0].strings, std::vector<std::string>(r.words.begin(), r.words.end()));
    ASSERT_EQ(host_image::port.loads.size(), loads + 1);
    // For "q" this is q.app, the 2.0 module, and not q1.app.
    EXPECT_EQ(host_image::port.loads.back().path, r.loaded);
  }
}

TEST_F(Shell, TheListNamesEachProgramOnce) {
  boot(kIni);
  module_mgr_shell_list();
  EXPECT_EQ(fake::take_output(), "Program modules:\n  p\n  q\n");
}

// The state moves from not booted to booting in module_mgr_boot, and to booted in
// module_mgr_first_boot. The status text is empty before that and a single line without a newline
// after it.
TEST_F(Shell, StateWordAndLastBootLine) {
  EXPECT_EQ(module_mgr_state(), uint32_t(kManagerNotBooted));
  EXPECT_STREQ(module_mgr_status_text(), "");
  put("system.ini", kIni);
  put("c.app", "c");
  ASSERT_EQ(module_mgr_boot(1, nullptr), 0);
  EXPECT_EQ(module_mgr_state(), uint32_t(kManagerBooting));
  ASSERT_EQ(module_mgr_first_boot(), 0);
  EXPECT_EQ(module_mgr_state(), uint32_t(kManagerBooted));
  std::string text = module_mgr_status_text();
  EXPECT_EQ(text.rfind("Finished booting, ", 0), 0u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// On disk the old system.ini still names old.app, and the new one waits under its temporary name.
// Finding "new" and not "old" proves that the rename was done before the file was read.
TEST_F(Shell, BootCompletesAPendingInstallBeforeReadingSystemIni) {
  put("system.ini", "[Config]\ncore=old.app\n[old.app]\ntype=app\nname=old\nfunction=Core\n");
  put("old.app", "old");
  put("new.app", "new");
  put(std::string("system.ini") + kTemporarySuffix,
      "[Config]\ncore=new.app\n[new.app]\ntype=app\nname=new\nfunction=Core\n");
  put(kIntentName, std::string("digest none\nrename system.ini") + kTemporarySuffix +
                       " system.ini\ndelete old.app\n");
  ASSERT_EQ(module_mgr_boot(1, nullptr), 0);
  EXPECT_NE(module_mgr_find(module_mgr_current(), "new"), nullptr);
  EXPECT_EQ(module_mgr_find(module_mgr_current(), "old"), nullptr);
  install_intent left = {};
  ASSERT_EQ(intent_read("//f/sys/", &left), 0);
  // The steps must be gone, or the next boot would try them again.
  EXPECT_EQ(left.count, 0u);
  intent_clear(&left);
}

}  // namespace
