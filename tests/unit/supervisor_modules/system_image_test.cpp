// The system image's instances, full paths, loads, directory walk and path helpers, and the
// one rule for paths below the image root.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "probe/lib/pb_crc32.h"
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pkg_reader.h"
#include "probe/supervisor/system_image.h"
#include "tests/unit/supervisor_modules/test_tree.h"

namespace {

using SystemImage = ImageTree;

// A method 1 instance places the relative name below "//f/sys/", while method 3 places it below a
// host directory reached through a host-I/O prefix. The separators follow the root: with "c:\img\"
// the name "apps/a.app" comes out as "apps\a.app", with "/home/img/" it keeps its "/".
TEST_F(SystemImage, FullPathsOfEachPlace) {
  struct row {
    uint32_t method;
    const char* host;
    const char* relative;
    const char* full;
  } rows[] = {
      {1, nullptr, "kernel/main.krn", "//f/sys/kernel/main.krn"},
      {3, "c:\\img\\", "apps/a.app", "//_hostio/c:\\img\\apps\\a.app"},
      {3, "/home/img/", "apps/a.app", "//__hostio/home/img/apps/a.app"},
  };
  for (const row& r : rows) {
    system_image_instance instance;
    // With no failures set the host answers the first try, so the method 3 rows pass init without
    // sleeping.
    host_image::port.host_failures = 0;
    ASSERT_EQ(image_instance_init(&instance, r.method, r.host), 0) << r.full;
    char full[256];
    ASSERT_EQ(image_path(&instance, full, sizeof full, r.relative), 0);
    EXPECT_STREQ(full, r.full);
    image_instance_release(&instance);
  }
}

// Init refuses with 1, for an unknown method as well as for a host path in which no separator can
// be found. A null host path makes init take the root from the program's own name, and an empty
// name gives it no directory to start from.
TEST_F(SystemImage, RefusedMethodsAndHostPaths) {
  system_image_instance instance;
  EXPECT_EQ(image_instance_init(&instance, 2, nullptr), 1);
  EXPECT_EQ(image_instance_init(&instance, 0, nullptr), 1);
  EXPECT_EQ(image_instance_init(&instance, 3, "no-separator"), 1);
  host_image::port.program_name = "";
  EXPECT_EQ(image_instance_init(&instance, 3, nullptr), 1);
  // Init would not let this method through, so it is set by hand to reach image_path's own check,
  // which answers -1 with errno 22 (EINVAL).
  instance.method = 2;
  char full[64];
  EXPECT_EQ(image_path(&instance, full, sizeof full, "x"), -1);
  EXPECT_EQ(errno, 22);
  // No room for the host-I/O prefix.
  ASSERT_EQ(image_instance_init(&instance, 3, "/h/"), 0);
  EXPECT_EQ(image_path(&instance, full, 8, "x"), -1);
  image_instance_release(&instance);
}

// With no host path given, the root is the program's directory plus "system_image", closed by the
// separator the program name uses. So "/srv/probe/supervisor.elf" loses its last part and becomes
// "/srv/probe/system_image/", and a name with backslashes gets a root with backslashes.
TEST_F(SystemImage, RootBesideTheProgram) {
  host_image::port.program_name = "/srv/probe/supervisor.elf";
  system_image_instance instance;
  ASSERT_EQ(image_instance_init(&instance, 3, nullptr), 0);
  EXPECT_STREQ(instance.root, "/srv/probe/system_image/");
  image_instance_release(&instance);
  host_image::port.program_name = "c:\\probe\\super.app";
  ASSERT_EQ(image_instance_init(&instance, 3, nullptr), 0);
  EXPECT_STREQ(instance.root, "c:\\probe\\system_image\\");
  image_instance_release(&instance);
}

// Each try that fails with error 5 costs one sleep, and after 60 of them init gives up with 1 and
// prints the message. A failure count of -1 makes the fake host fail for good. Error 2 still ends
// the wait at once, because a host that can say a file is missing is there.
TEST_F(SystemImage, HostWaitEndsOnAnAnswerOrAfterSixtyTries) {
  struct row {
    int failures, error;
    int result, sleeps;
    bool message;
  } rows[] = {
      {0, 5, 0, 0, false},     // the host answers at once
      {3, 5, 0, 3, false},     // after three silent tries
      {-1, 2, 0, 0, false},    // "no such file" is an answer
      {-1, 5, 1, 60, true},    // never
  };
  for (const row& r : rows) {
    // The reset also clears the sleep count, so each row counts from zero.
    host_image::reset(root_);
    fake::take_output();
    host_image::port.host_failures = r.failures;
    host_image::port.host_errno = r.error;
    system_image_instance instance;
    EXPECT_EQ(image_instance_init(&instance, 3, "/nowhere/"), r.result);
    EXPECT_EQ(host_image::port.sleeps, r.sleeps);
    // The text must match in full, so anything printed beside the message would fail the last row.
    EXPECT_EQ(fake::take_output() == "Failed to wait for host IO.\n", r.message);
    if (r.result == 0) image_instance_release(&instance);
  }
}

// The flags given to image_load reach the loader unchanged for a flash instance (2 stays 2), while
// a host instance adds bit 0 (0 becomes 1). A flash path is passed in full, a host path without
// the prefix that image_path would put before it.
TEST_F(SystemImage, LoadsThroughTheLoader) {
  system_image_instance fs, host;
  ASSERT_EQ(image_instance_init(&fs, 1, nullptr), 0);
  uint32_t task = 0;
  EXPECT_EQ(image_load(&fs, "apps/a.app", 2, &task), 0);
  EXPECT_NE(task, 0u);
  ASSERT_EQ(image_instance_init(&host, 3, "c:\\img\\"), 0);
  EXPECT_EQ(image_load(&host, "apps/a.app", 0, &task), 0);
  ASSERT_EQ(host_image::port.loads.size(), 2u);
  EXPECT_EQ(host_image::port.loads[0].path, "//f/sys/apps/a.app");
  EXPECT_EQ(host_image::port.loads[0].flags, 2u);
  EXPECT_EQ(host_image::port.loads[0].host_io, 0);
  // The loader fetches from the host itself: no prefix, flag bit 0.
  EXPECT_EQ(host_image::port.loads[1].path, "c:\\img\\apps\\a.app");
  EXPECT_EQ(host_image::port.loads[1].flags, 1u);
  EXPECT_EQ(host_image::port.loads[1].host_io, 1);
  fake::take_output();
  // The fake loader fails this one module with 138. The code must come back as it is, and the
  // message must carry its name instead of the number.
  host_image::port.load_results["apps/b.app"] = 138;
  EXPECT_EQ(image_load(&fs, "apps/b.app", 0, &task), 138);
  EXPECT_EQ(fake::take_output(),
            "Failed to attach to child(ren) or load failed [ResourceNotAvailable].\n"
            "They may be running free\n");
  image_instance_release(&fs);
  image_instance_release(&host);
}

// Carries a test's wishes into log_entry and its findings back out. An empty stop_at or rescan_at
// switches that request off.
struct walk_log {
  std::vector<std::string> seen;
  std::string stop_at, rescan_at;
  int rescans = 0;
};

// Records the entry before deciding, so the entry that stops the walk is in the list too. The
// search runs over the whole path, not just the last part, and a stop wins over a rescan.
int log_entry(const char* path, const image_file_status*, void* context) {
  auto* log = static_cast<walk_log*>(context);
  std::string p = path;
  log->seen.push_back(p.substr(p.rfind('/') + 1));
  if (!log->stop_at.empty() && p.find(log->stop_at) != std::string::npos) return kWalkStop;
  if (!log->rescan_at.empty() && p.find(log->rescan_at) != std::string::npos) {
    log->rescans++;
    return kWalkRescan;
  }
  return kWalkGoOn;
}

TEST_F(SystemImage, WalkVisitsStopsAndRescansWithinItsBound) {
  put("a.app", "a");
  put("sub/b.app", "b");
  put("sub/c.app", "c");
  walk_log all;
  EXPECT_EQ(walk_tree("//f/sys", log_entry, &all), 0);
  // Compared as sets because a directory gives its entries in no fixed order.
  EXPECT_EQ(std::set<std::string>(all.seen.begin(), all.seen.end()),
            (std::set<std::string>{"a.app", "sub", "b.app", "c.app"}));
  walk_log stop;
  stop.stop_at = "/";  // the first entry
  EXPECT_EQ(walk_tree("//f/sys", log_entry, &stop), kWalkStopped);
  EXPECT_EQ(stop.seen.size(), 1u);
  // An entry that asks for a new walk every time: the directory's two entries plus one more.
  walk_log rescan;
  rescan.rescan_at = "b.app";
  EXPECT_EQ(walk_tree("//f/sys/sub", log_entry, &rescan), 0);
  // The entry is met in the first walk and in three repeats, which makes four requests. The last
  // one is not followed by another walk, and the result is still 0, so a callback that never
  // settles cannot hold the caller forever.
  EXPECT_EQ(rescan.rescans, 1 + 3);
  EXPECT_EQ(walk_tree("//f/sys/none", log_entry, &all), -1);
}

// The helpers work on the text alone, except for the make functions, which create directories. In
// path_dirname a run of separators counts as one ("a//b" gives "a"), and a trailing "/" ends an
// empty last part, so "a/b/" gives "a/b" and not "a" as POSIX dirname would.
TEST_F(SystemImage, PathHelpers) {
  struct row {
    const char* path;
    const char* dir;
  } rows[] = {{"a/b/c", "a/b"}, {"a//b", "a"}, {"/a", "/"}, {"a", "."}, {"/", "/"},
              {"a/b/", "a/b"}};
  for (const row& r : rows) {
    char buffer[64];
    EXPECT_STREQ(path_dirname(r.path, buffer, sizeof buffer), r.dir) << r.path;
    // Without a buffer the result is allocated, and the caller must give it back with
    // pb_port_free.
    char* heap = path_dirname(r.path, nullptr, 0);
    EXPECT_STREQ(heap, r.dir);
    pb_port_free(heap);
  }
  char small[3];
  // The directory "abcd" is cut to what fits in three bytes: two characters and the terminator.
  EXPECT_STREQ(path_dirname("abcd/e", small, sizeof small), "ab");
  // path_join puts a "/" between its parts, whereas path_concat below adds nothing and relies on
  // the first part to end in one.
  char* joined = path_join("//f/sys", "x");
  EXPECT_STREQ(joined, "//f/sys/x");
  pb_port_free(joined);
  char* both = path_concat("/tmp/", "t.tar");
  EXPECT_STREQ(both, "/tmp/t.tar");
  pb_port_free(both);

  EXPECT_EQ(make_dirs("//f/sys/n1/n2/n3"), 0);
  struct stat st;
  // The fake maps "//f/sys/" to root_, so the host's own stat can confirm what was made.
  EXPECT_EQ(stat((root_ + "n1/n2/n3").c_str(), &st), 0);
  EXPECT_EQ(make_dirs("//f/sys/n1/n2"), 0);  // exists
  // A trailing "/": the part before it is the directory to make.
  EXPECT_EQ(make_dirs("//f/sys/p1/dir/"), 0);
  EXPECT_EQ(stat((root_ + "p1/dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  put("plain", "x");
  // An existing directory is fine, but a plain file in its place is an error with errno 20
  // (ENOTDIR).
  EXPECT_EQ(make_dirs("//f/sys/plain"), -1);
  EXPECT_EQ(errno, 20);
  EXPECT_EQ(make_parent_dirs("//f/sys/q1/q2/file.bin"), 0);
  EXPECT_EQ(stat((root_ + "q1/q2").c_str(), &st), 0);
}

int starts, ends;
void* count_start(FILE*) {
  starts++;
  // The address serves as a token: count_end checks that file_crc32 hands back the very pointer
  // the start hook returned.
  return &starts;
}
void count_end(FILE*, void* started) {
  EXPECT_EQ(started, &starts);
  ends++;
}

// However the reads split the stream, the result must equal one pb_crc32 call over the same 10000
// bytes. The two hooks frame the stream as a whole, so each runs once and not once per read.
TEST_F(SystemImage, CrcOfAStreamInPieces) {
  std::string text(10000, '\0');
  // The step of 7 gives neighbouring bytes different values, so a lost or shifted piece changes
  // the sum.
  for (size_t i = 0; i < text.size(); i++) text[i] = char(i * 7);
  put("blob", text);
  system_image_instance fs;
  ASSERT_EQ(image_instance_init(&fs, 1, nullptr), 0);
  FILE* f = image_open(&fs, "blob", "r");
  ASSERT_NE(f, nullptr);
  starts = ends = 0;
  uint32_t crc = file_crc32(f, count_start, count_end, image_port_read, PB_CRC32_START);
  image_close(f);
  EXPECT_EQ(crc, pb_crc32(PB_CRC32_START, text.data(), int32_t(text.size())));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
  image_instance_release(&fs);
}

// A name is split at "/" and each part judged whole: an empty part, "." and ".." are refused, but
// "..c" and "..." are ordinary names. Backslashes and control characters, 0x7f included, are
// refused anywhere. The literal "a\x01" "b" is written in two pieces because "\x01b" would be read
// as the single character 0x1b.
TEST(ImagePathRule, OneRuleForPathsBelowTheRoot) {
  struct row {
    const char* name;
    bool safe;
  } rows[] = {
      {"apps/a.app", true}, {"kernel/main.krn", true}, {"a.b/..c", true}, {"...", true},
      {"", false}, {"/a", false}, {"../x", false}, {"a/../b", false}, {"a/..", false},
      {"a//b", false}, {"./x", false}, {"a/./b", false}, {"a/", false}, {".", false},
      {"a\\b", false}, {"\\a", false}, {"a\x01" "b", false}, {"a\nb", false},
      {"a\x7f", false},
  };
  for (const row& r : rows) EXPECT_EQ(pkg_name_is_safe(r.name), r.safe) << r.name;
  EXPECT_FALSE(pkg_name_is_safe(nullptr));
}

}  // namespace
