// The differential program: at the supervisor's place of a test build, it reads its script from
// the flash disk ("//f/sys/diff.txt"), runs it through the POSIX layer in "//f/sys/w" (built with
// DIFFERENTIAL_ROOT "//__hostio": in the host's files, tests/machine/hostio_user) and prints
// one line per call between "=== trfs w" and "=== end", then syncs and says "trfs differential
// done".  The runner (trfs_differential.py) runs the same script on Linux and compares the
// lines and the final trees; script.txt says how a script reads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oslib/calls/special_stubs.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/directory.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/path_calls.h"
#include "oslib/startup/startup.h"
#include "storage/fsclient/fsclient_slots.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x980000, kSupervisorHeapRegions.First, kSupervisorHeapRegions.Count, 2, 5};

namespace {

// The directory the work directories are made in: the flash disk's "//f/sys", or the host's files
// for the host-I/O build of this program.
#ifndef DIFFERENTIAL_ROOT
#define DIFFERENTIAL_ROOT "//f/sys"
#endif
constexpr char kRoot[] = DIFFERENTIAL_ROOT;
// The work directory: "<root>/w", or on a later boot of the same board (the crash runs) the
// first of w1 .. w99 that does not exist yet.
char kWork[sizeof kRoot + 8] = DIFFERENTIAL_ROOT "/w";
constexpr uint32_t kScriptBytes = 64 * 1024;
char script[kScriptBytes];

bool ReadScript() {
  int32_t d = open("//f/sys/diff.txt", int32_t(kOpenReadOnly), 0);
  if (d < 0) return false;
  uint32_t have = 0;
  for (;;) {
    int32_t got = read(d, script + have, kScriptBytes - 1 - have);
    if (got <= 0) break;
    have += uint32_t(got);
  }
  script[have] = 0;
  close(d);
  return have > 0;
}

int32_t names[26];
bool quiet;
int32_t& Named(const char* word) { return names[(word[0] - 'a') % 26]; }

uint32_t Flags(const char* letters) {
  bool r = strchr(letters, 'r'), w = strchr(letters, 'w');
  uint32_t flags = r && w ? kOpenReadWrite : w ? kOpenWriteOnly : kOpenReadOnly;
  if (strchr(letters, 'c')) flags |= kOpenCreate;
  if (strchr(letters, 't')) flags |= kOpenTruncate;
  if (strchr(letters, 'x')) flags |= kOpenExclusive;
  if (strchr(letters, 'a')) flags |= kOpenAppend;
  return flags;
}

// The bytes of a counted write: a pattern both sides make alike.
uint8_t PatternByte(uint32_t count, uint32_t i) { return uint8_t((i * 7 + count) % 251); }

constexpr uint32_t kLargest = 20000;
uint8_t buffer[kLargest];
char data[700];

// Short reads show their bytes in hex, longer ones their length and a 32-bit FNV-1a sum.
void Shown(const uint8_t* bytes, int32_t count) {
  if (count <= 64) {
    char* at = data;
    *at++ = ' ';
    for (int32_t i = 0; i < count; i++) at += snprintf(at, 3, "%02x", bytes[i]);
    *at = 0;
    return;
  }
  uint32_t sum = 2166136261u;
  for (int32_t i = 0; i < count; i++) sum = (sum ^ bytes[i]) * 16777619u;
  snprintf(data, sizeof data, " sum=%08x", unsigned(sum));
}

// The POSIX layer has no fsync: the file's own slot, in its result convention.
int32_t FileSync(int32_t d) {
  uint32_t handle = 0;
  FileOps* ops = nullptr;
  GetDescriptorEntry(d, &handle, &ops);
  if (handle == kFreeHandle || !ops || !ops->Word[kFileSync]) {
    SetErrno(kEBADF);
    return -1;
  }
  int32_t answer = ops->Slot<FileSyncOp>(kFileSync)(ops->Context(), handle);
  return FileOpSucceeded(answer) ? 0 : -1;
}

int CompareNames(const void* a, const void* b) {
  return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

int32_t ReadDirectory(const char* path) {
  DirectoryStream* s = opendir(path);
  if (!s) return -1;
  static char storage[48][40];
  char* list[48];
  uint32_t count = 0;
  // readdir's null is the end only while errno stays 0; otherwise the listing failed.
  SetErrno(0);
  while (DirectoryEntry* e = readdir(s)) {
    if (!strcmp(e->Name, ".") || !strcmp(e->Name, "..") || count == 48) continue;
    strncpy(storage[count], e->Name, 39);
    list[count] = storage[count];
    count++;
  }
  int32_t failed = GetErrno();
  closedir(s);
  if (failed) {
    SetErrno(failed);
    return -1;
  }
  qsort(list, count, sizeof list[0], CompareNames);
  char* at = data;
  *at++ = ' ';
  *at = 0;
  for (uint32_t i = 0; i < count; i++)
    at += snprintf(at, size_t(data + sizeof data - at), "%s%s", i ? "," : "", list[i]);
  return 0;
}

void Run(uint32_t line, char** w, uint32_t n) {
  const char* op = w[0];
  int32_t result = -1;
  bool descriptor = false;
  data[0] = 0;
  SetErrno(0);
  auto arg = [&](uint32_t i) { return i < n ? w[i] : const_cast<char*>(""); };
  auto number = [&](uint32_t i) { return uint32_t(strtoul(arg(i), nullptr, 10)); };
  if (!strcmp(op, "open")) {
    result = open(arg(2), int32_t(Flags(arg(3))), uint32_t(strtoul(arg(4), nullptr, 8)));
    Named(arg(1)) = result;
    descriptor = true;
  } else if (!strcmp(op, "write")) {
    result = write(Named(arg(1)), arg(2), uint32_t(strlen(arg(2))));
  } else if (!strcmp(op, "writen")) {
    uint32_t count = number(2) < kLargest ? number(2) : kLargest;
    for (uint32_t i = 0; i < count; i++) buffer[i] = PatternByte(count, i);
    result = write(Named(arg(1)), buffer, count);
  } else if (!strcmp(op, "read")) {
    uint32_t want = number(2) < kLargest ? number(2) : kLargest;
    result = read(Named(arg(1)), buffer, want);
    if (result >= 0) Shown(buffer, result);
  } else if (!strcmp(op, "lseek")) {
    int32_t whence = !strcmp(arg(3), "set") ? 0 : !strcmp(arg(3), "cur") ? 1 : 2;
    result = int32_t(lseek(Named(arg(1)), int32_t(strtol(arg(2), nullptr, 10)), whence));
  } else if (!strcmp(op, "ftruncate")) {
    result = ftruncate(Named(arg(1)), number(2));
  } else if (!strcmp(op, "fsync")) {
    result = FileSync(Named(arg(1)));
  } else if (!strcmp(op, "close")) {
    result = close(Named(arg(1)));
  } else if (!strcmp(op, "sync")) {
    result = sync();
  } else if (!strcmp(op, "rename")) {
    result = rename(arg(1), arg(2));
  } else if (!strcmp(op, "unlink")) {
    result = unlink(arg(1));
  } else if (!strcmp(op, "mkdir")) {
    result = mkdir(arg(1), 0755);
  } else if (!strcmp(op, "rmdir")) {
    result = rmdir(arg(1));
  } else if (!strcmp(op, "readdir")) {
    result = ReadDirectory(arg(1));
  } else if (!strcmp(op, "stat")) {
    StatRecord st;
    result = stat(arg(1), &st);
    if (result == 0) {
      uint32_t type = st.Mode & kModeTypeMask;
      if (type == kModeDirectory) snprintf(data, sizeof data, " dir");
      else snprintf(data, sizeof data, " reg size=%u", uint32_t(st.Size));
    }
  } else if (!strcmp(op, "chdir")) {
    result = chdir(arg(1));
  } else if (!strcmp(op, "getcwd")) {
    char where[600];
    result = getcwd(where, sizeof where) ? 0 : -1;
    // Shown below the work directory, as the runner's Linux side shows its own.
    uint32_t root = uint32_t(strlen(kWork));
    if (result == 0)
      snprintf(data, sizeof data, " /%s", strncmp(where, kWork, root) == 0
                                              ? where + root + (where[root] == '/') : where);
  } else if (!strcmp(op, "quiet")) {
    // The benchmarks' stretches: no line for the calls between (the console is slow).
    quiet = number(1) != 0;
    result = 0;
  } else if (!strcmp(op, "clock")) {
    // The library clock, for the benchmarks that time a stretch of calls.
    uint32_t words[2] = {0, 0};
    result = GetClockTimeMicroseconds(words);
    snprintf(data, sizeof data, " us=%llu", (unsigned long long)words[0] * 1000000 + words[1]);
  } else {
    snprintf(data, sizeof data, " unknown");
  }
  int32_t e = result < 0 ? GetErrno() : 0;
  char shown[24];
  if (result >= 0 && descriptor) snprintf(shown, sizeof shown, "fd");
  else snprintf(shown, sizeof shown, "%d", int(result));
  if (quiet && strcmp(op, "clock") != 0 && strcmp(op, "quiet") != 0) return;
  char out[800];
  snprintf(out, sizeof out, "%u %s %s %d%s\n", unsigned(line), op, shown, int(e), data);
  WriteConsoleString(out);
}

void RunScript() {
  for (auto& d : names) d = -1;
  uint32_t line = 0;
  char* text = script;
  while (*text) {
    char* end = strchr(text, '\n');
    if (end) *end = 0;
    char* words[8];
    uint32_t n = 0;
    for (char* p = text; *p && n < 8;) {
      while (*p == ' ') *p++ = 0;
      if (!*p) break;
      words[n++] = p;
      while (*p && *p != ' ') p++;
    }
    if (n) Run(++line, words, n);
    if (!end) break;
    text = end + 1;
  }
  for (int32_t d = 5; d < 256; d++)
    if (GetDescriptorHandle(d) != kFreeHandle) close(d);
}

}  // namespace

extern "C" int main(int, char**, char**) {
  bool made = mkdir(kWork, 0755) == 0;
  // The host's files have no mkdir: there the runner makes the work directory.
  if (!made && GetErrno() == kENOTSUP) made = true;
  for (int n = 1; !made && n <= 99; n++) {
    snprintf(kWork, sizeof kWork, "%s/w%d", kRoot, n);
    made = mkdir(kWork, 0755) == 0;
  }
  if (!ReadScript() || !made || chdir(kWork) != 0) {
    WriteConsoleString("trfs differential done: no script\n");
    return 1;
  }
  char first[48];
  snprintf(first, sizeof first, "=== trfs %s\n", kWork + sizeof kRoot);
  WriteConsoleString(first);
  RunScript();
  WriteConsoleString("=== end\n");
  chdir("//f/sys");
  sync();
  WriteConsoleString("trfs differential done\n");
  return 0;
}
