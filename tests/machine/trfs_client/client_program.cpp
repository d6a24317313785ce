// A program at the supervisor's place of a test build, on the image's start-up, POSIX layer and
// C library with the TRFS client as its file system: the client's rows on "//f", one line each
// ("trfs client <name>: <answer>"), then "trfs client done".
#include <stdio.h>
#include <string.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/directory.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/file_ops.h"
#include "oslib/posix/path_calls.h"
#include "oslib/startup/startup.h"
#include "storage/fsclient/hostio_client.h"
#include "storage/fsclient/trfs_client.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x980000, kSupervisorHeapRegions.First, kSupervisorHeapRegions.Count, 2, 5};

namespace {

void Row(const char* name, long answer) {
  char line[160];
  snprintf(line, sizeof line, "trfs client %s: %ld\n", name, answer);
  WriteConsoleString(line);
}

void RowErrno(const char* name, long answer) {
  char line[160];
  snprintf(line, sizeof line, "trfs client %s: %ld errno %d\n", name, answer, int(GetErrno()));
  WriteConsoleString(line);
}

// errno is only written on failure: each row starts from 0.
#define ROW(name, expr)       \
  do {                        \
    SetErrno(0);              \
    long value_ = (expr);     \
    RowErrno(name, value_);   \
  } while (0)

char big[10000];
char back[10000];

}  // namespace

extern "C" int main(int, char**, char**) {
  // A file written and read back through the C library's streams.
  FILE* f = fopen("//f/sys/system.ini", "w");
  Row("fopen for writing", f != nullptr);
  if (f) {
    fputs("[system]\nname=probe\n", f);
    Row("fclose", fclose(f));
  }
  char line[64] = {};
  f = fopen("//f/sys/../sys/./system.ini", "r");
  Row("fopen through . and ..", f != nullptr);
  if (f) {
    if (fgets(line, sizeof line, f)) {
      line[strcspn(line, "\n")] = 0;
      char text[96];
      snprintf(text, sizeof text, "trfs client first line: %s\n", line);
      WriteConsoleString(text);
    }
    fclose(f);
  }
  // A relative path with a backslash, joined to the current directory.
  ROW("mkdir a", mkdir("//f/sys/a", 0777));
  ROW("chdir", chdir("//f/sys"));
  char cwd[64] = {};
  Row(getcwd(cwd, sizeof cwd) && strcmp(cwd, "//f/sys") == 0 ? "getcwd //f/sys" : "getcwd", 0);
  Row("getcwd too small", getcwd(cwd, 7) == nullptr && GetErrno() == 34);
  int32_t d = open("a\\b", int32_t(kOpenWriteOnly | kOpenCreate), 0666);
  ROW("open a\\b", d >= 0);
  if (d >= 0) close(d);
  StatRecord st;
  ROW("stat //f/sys/a/b", stat("//f/sys/a/b", &st));
  // 10000 bytes in and out in pieces of the server's data size.
  for (uint32_t i = 0; i < sizeof big; i++) big[i] = char('A' + i % 23);
  d = open("//f/sys/big", int32_t(kOpenReadWrite | kOpenCreate | kOpenTruncate), 0666);
  ROW("write 10000", write(d, big, sizeof big));
  ROW("lseek 0", lseek(d, 0, 0));
  long got = read(d, back, sizeof back);
  Row(got == 10000 && memcmp(big, back, sizeof big) == 0 ? "read 10000 same" : "read 10000", got);
  ROW("fstat size", fstat(d, &st) == 0 ? long(st.Size) : -1);
  close(d);
  ROW("open access 3", open("//f/sys/big", 3, 0));
  ROW("unlink a directory", unlink("//f/sys/a"));
  ROW("rmdir not empty", rmdir("//f/sys/a"));
  ROW("unlink b", unlink("//f/sys/a/b"));
  ROW("rmdir a", rmdir("//f/sys/a"));
  ROW("stat missing", stat("//f/sys/a", &st));
  ROW("rename", rename("//f/sys/big", "//f/sys/big2"));
  ROW("stat renamed", stat("//f/sys/big2", &st) == 0 ? long(st.Size) : -1);
  ROW("sync", sync());
  // The volume listed through opendir: names of 4 and 8 characters (whose NUL a record length
  // without it would put into the next record) come back whole.
  static const char* const kNames[] = {"//f/sys/abcd", "//f/sys/abcdefgh", "//f/sys/x"};
  for (const char* name : kNames) {
    int32_t n = open(name, int32_t(kOpenWriteOnly | kOpenCreate), 0666);
    if (n >= 0) close(n);
  }
  char listed[200] = {};
  DirectoryStream* dir = opendir("//f/sys");
  while (DirectoryEntry* e = dir ? readdir(dir) : nullptr) {
    strncat(listed, e->Name, sizeof listed - strlen(listed) - 2);
    strncat(listed, ",", sizeof listed - strlen(listed) - 1);
  }
  if (dir) closedir(dir);
  char text[260];
  snprintf(text, sizeof text, "trfs client listing: %s\n", listed);
  WriteConsoleString(text);
  // The host's files: this image has no debugger, so every host call answers errno 89; the
  // file system's own refusals come first.
  ROW("open //_hostio/x", open("//_hostio/x", int32_t(kOpenReadOnly), 0));
  ROW("open //__hostio///tmp/x", open("//__hostio///tmp/x", int32_t(kOpenReadOnly), 0));
  ROW("mkdir //_hostio/d", mkdir("//_hostio/d", 0777));
  ROW("rmdir //_hostio/d", rmdir("//_hostio/d"));
  ROW("stat //_hostiox", stat("//_hostiox", &st));
  char longer[0x500];
  memset(longer, 'n', sizeof longer);
  memcpy(longer, "//_hostio/", 10);
  longer[sizeof longer - 1] = 0;
  ROW("open a host path over 0x3FF", open(longer, int32_t(kOpenReadOnly), 0));
  WriteConsoleString("trfs client done\n");
  return 0;
}
