// The install intent over a host directory: its text, its steps, the boot's completion after a
// power cut at every change, the sweep of stray temporaries and the update program's check.
#include "probe/supervisor/install_intent.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/unit/supervisor_modules/host_image_port.h"
#include "tests/unit/supervisor_update/host_update_port.h"

namespace {

constexpr char kRoot[] = "//f/sys/";

// Gives each test its own directory and points both fake ports at it, so what one port writes the
// other can read. Names passed to put, get and exists are relative to that directory.
class IntentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/intent-XXXXXX";
    dir = mkdtemp(name);
    dir += "/";
    host_image::reset(dir);
    host_update::reset(dir);
  }
  void TearDown() override { system(("rm -rf " + dir).c_str()); }

  void put(const std::string& relative, const std::string& bytes) {
    std::string path = dir + relative;
    // Makes each parent in turn, from the first "/" after the root; mkdir's failure on one that
    // exists does no harm.
    for (size_t at = path.find('/', dir.size()); at != std::string::npos;
         at = path.find('/', at + 1))
      mkdir(path.substr(0, at).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string get(const std::string& relative) {
    std::ifstream f(dir + relative, std::ios::binary);
    // Keeps a missing file apart from an empty one.
    if (!f) return "<none>";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool exists(const std::string& relative) { return access((dir + relative).c_str(), F_OK) == 0; }

  std::string dir;
};

void digest_of(const std::string& bytes, uint8_t out[kDigestBytes]) {
  Sha256 h;
  Sha256Start(&h);
  Sha256Add(&h, bytes.data(), uint32_t(bytes.size()));
  Sha256Finish(&h, out);
}

// Reserved names are the intent file in the root and any name with the temporaries' suffix. Owned
// names are these plus the ini files, their ".new" forms and the update program. The fixed names
// match as a whole from the root, so "apps/install.intent" is neither.
TEST(IntentNames, ReservedAndOwned) {
  struct row {
    const char* name;
    bool reserved, owned;
  } rows[] = {{"install.intent", true, true},        {"apps/a.app.upd~", true, true},
              {"system.ini.upd~", true, true},       {"xswitches.ini", false, true},
              {"xswitches.ini.new", false, true},    {"system.ini.new", false, true},
              {"system.ini", false, true},           {"system_update.bin", false, true},
              {"apps/install.intent", false, false}, {"apps/a.app", false, false},
              {"install.intent.old", false, false}};
  for (const row& r : rows) {
    EXPECT_EQ(intent_name_reserved(r.name), r.reserved) << r.name;
    EXPECT_EQ(intent_name_firmware_owned(r.name), r.owned) << r.name;
  }
}

TEST_F(IntentTest, TextRoundTrip) {
  install_intent a = {}, b = {};
  a.has_digest = true;
  for (uint32_t i = 0; i < kDigestBytes; i++) a.digest[i] = uint8_t(i * 7);
  ASSERT_EQ(intent_add(&a, "apps/x.app.upd~", "apps/x.app"), 0);
  // A null target makes the step a deletion, and it must come back from the file as null.
  ASSERT_EQ(intent_add(&a, "apps/old.app", nullptr), 0);
  ASSERT_EQ(intent_write(kRoot, &a), 0);
  EXPECT_FALSE(exists(std::string(kIntentName) + kTemporarySuffix));
  ASSERT_EQ(intent_read(kRoot, &b), 0);
  EXPECT_TRUE(b.has_digest);
  EXPECT_EQ(memcmp(a.digest, b.digest, kDigestBytes), 0);
  ASSERT_EQ(b.count, 2u);
  EXPECT_STREQ(b.steps[0].from, "apps/x.app.upd~");
  EXPECT_STREQ(b.steps[0].to, "apps/x.app");
  EXPECT_STREQ(b.steps[1].from, "apps/old.app");
  EXPECT_EQ(b.steps[1].to, nullptr);
  intent_clear(&a);
  intent_clear(&b);
  // A missing intent gives 1, which callers can tell from the -1 of a text that cannot be parsed.
  EXPECT_EQ(intent_read("//f/sys/none/", &b), 1);
}

// The texts hold, in order, a digest that is too short, a rename without its target, an unknown
// word, a deletion with too many names and a digest of the right length that is not hexadecimal. A
// refused text must leave no steps behind, even if its first line was good.
TEST_F(IntentTest, BrokenTextsAreRefused) {
  const char* texts[] = {"digest 12\n", "digest none\nrename a\n", "digest none\nfly a b\n",
                         "digest none\ndelete a b c\n",
                         "digest zz00000000000000000000000000000000000000000000000000000000000000\n"};
  for (const char* text : texts) {
    put(kIntentName, text);
    install_intent i = {};
    EXPECT_EQ(intent_read(kRoot, &i), -1) << text;
    EXPECT_EQ(i.count, 0u);
  }
}

// The old files (A), the new ones under the temporaries' suffix, and the intent that makes B.
struct install_case {
  // Both maps go from a name below the root to the file's bytes.
  std::map<std::string, std::string> a, b;
};

// Covers a file that stays the same, one that changes, one that is new and one that goes, beside
// system.ini and the update program.
install_case sample() {
  install_case c;
  c.a = {{"system.ini", "[A]\n"}, {"apps/kept.app", "kept"}, {"apps/changed.app", "old"},
         {"apps/dropped.app", "dropped"}, {"system_update.bin", "update A"}};
  c.b = {{"system.ini", "[B]\n"}, {"apps/kept.app", "kept"}, {"apps/changed.app", "new!"},
         {"apps/new.app", "fresh"}, {"system_update.bin", "update B"}};
  return c;
}

// Each round repeats the same install with the power cut one change later, then boots and expects
// the complete new state. This shows that the steps can be taken up again from wherever they
// stopped. The loop ends with the first round whose limit is not used up.
TEST_F(IntentTest, BootCompletesAfterACutAtEveryChange) {
  install_case c = sample();
  for (long cut = 0;; cut++) {
    SetUp();
    for (auto& [name, bytes] : c.a) put(name, bytes);
    const char* renamed[] = {"apps/changed.app", "apps/new.app", "system_update.bin",
                             "system.ini"};
    for (const char* name : renamed) put(std::string(name) + kTemporarySuffix, c.b[name]);
    install_intent i = {};
    i.has_digest = true;
    digest_of(c.b["system_update.bin"], i.digest);
    for (const char* name : renamed)
      ASSERT_EQ(intent_add(&i, (std::string(name) + kTemporarySuffix).c_str(), name), 0);
    ASSERT_EQ(intent_add(&i, "apps/dropped.app", nullptr), 0);
    ASSERT_EQ(intent_write(kRoot, &i), 0);
    // Set after the files and the intent are in place, so the count covers just the changes
    // intent_apply makes.
    host_update::cut_after(cut);
    int32_t applied = intent_apply(kRoot, &i);
    // Must be read before the limit is lifted, since cut() is worked out from it. A limit that is
    // met exactly counts as a cut: if the install took 12 changes, round 12 would still go on and
    // round 13 would be the last.
    bool was_cut = host_update::cut();
    intent_clear(&i);
    host_update::cut_after(-1);
    EXPECT_EQ(intent_boot(kRoot), 0);
    for (auto& [name, bytes] : c.b) EXPECT_EQ(get(name), bytes) << name << " cut " << cut;
    EXPECT_FALSE(exists("apps/dropped.app")) << cut;
    install_intent after = {};
    // The intent file outlives the install with its steps gone, because the check of the update
    // program below still needs its digest.
    ASSERT_EQ(intent_read(kRoot, &after), 0);
    EXPECT_EQ(after.count, 0u) << cut;
    EXPECT_EQ(intent_check_update_program(kRoot), 0) << cut;
    intent_clear(&after);
    TearDown();
    if (!was_cut) {
      EXPECT_EQ(applied, 0);
      break;
    }
  }
}

// With no intent to complete, files under the temporaries' suffix are leftovers of an unfinished
// install, so the boot deletes them at any depth, an unfinished intent included. The files they
// were meant to replace stay as they were.
TEST_F(IntentTest, BootWithoutStepsSweepsTemporaries) {
  put("system.ini", "[A]\n");
  put("apps/a.app", "a");
  put("apps/a.app.upd~", "half");
  put("deep/er/b.bin.upd~", "half");
  put("install.intent.upd~", "digest none\n");
  EXPECT_EQ(intent_boot(kRoot), 0);
  EXPECT_FALSE(exists("apps/a.app.upd~"));
  EXPECT_FALSE(exists("deep/er/b.bin.upd~"));
  EXPECT_FALSE(exists("install.intent.upd~"));
  EXPECT_EQ(get("apps/a.app"), "a");
  EXPECT_EQ(get("system.ini"), "[A]\n");
}

// The check gives 0 for a program whose bytes have the digest in the intent, and 1 for one that is
// a byte longer, a byte shorter or absent.
TEST_F(IntentTest, UpdateProgramRunsOnlyWithTheIntentsDigest) {
  install_intent i = {};
  i.has_digest = true;
  digest_of("program", i.digest);
  ASSERT_EQ(intent_write(kRoot, &i), 0);
  struct row {
    const char* file;  // null: none
    int32_t expected;
  } rows[] = {{"program", 0}, {"program2", 1}, {"progra", 1}, {nullptr, 1}};
  for (const row& r : rows) {
    // Clears the last row's program, without which the row with no file would still find one.
    unlink((dir + kUpdateProgramName).c_str());
    if (r.file) put(kUpdateProgramName, r.file);
    EXPECT_EQ(intent_check_update_program(kRoot), r.expected) << (r.file ? r.file : "none");
  }
  put(kUpdateProgramName, "program");
  // An intent without a digest vouches for nothing, so even the matching program is refused, just
  // as it is when the intent itself is gone.
  i.has_digest = false;
  ASSERT_EQ(intent_write(kRoot, &i), 0);
  EXPECT_EQ(intent_check_update_program(kRoot), 1);
  unlink((dir + kIntentName).c_str());
  EXPECT_EQ(intent_check_update_program(kRoot), 1);
}

}  // namespace
