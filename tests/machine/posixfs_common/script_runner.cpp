// The POSIX layer's differential script (tests/machine/posixfs_calls/script_format.md, with the
// flash file system's verbs of tests/machine/trfs_differential/script.txt) run through this
// image's own copy of the layer, for the programs that run it: one line per call, which the
// runners compare with the same script on Linux
// (tests/machine/posixfs_common/posix_differential.py).
#include "tests/machine/posixfs_common/script_runner.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oslib/calls/special_stubs.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/directory.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/file_ops.h"
#include "oslib/posix/path_calls.h"
#include "storage/fsclient/fsclient_slots.h"

namespace {

void (*Print)(const char*);
void (*Fail)(const char*);
const char* Work;
// The benchmarks' stretches: no line for the calls between "quiet 1" and "quiet 0" (a
// console is slow), apart from the clock's.
bool quiet;

// A descriptor is named by its word's first character, whichever it is (as on the Linux side):
// a capital or a digit is a name of its own, never an index outside the table.
int32_t names[256];
int32_t& Named(const char* word) { return names[uint8_t(word[0])]; }

uint32_t Flags(const char* letters) {
  bool r = strchr(letters, 'r'), w = strchr(letters, 'w');
  uint32_t flags = r && w ? kOpenReadWrite : w ? kOpenWriteOnly : kOpenReadOnly;
  if (strchr(letters, 'c')) flags |= kOpenCreate;
  if (strchr(letters, 't')) flags |= kOpenTruncate;
  if (strchr(letters, 'x')) flags |= kOpenExclusive;
  if (strchr(letters, 'a')) flags |= kOpenAppend;
  return flags;
}

// The largest read or counted write: a larger count is cut to it, as on the Linux side.
constexpr uint32_t kLargest = 20000;
uint8_t buffer[kLargest];
// What a call gave back: room for the longest listing the runner makes (48 names of up to 63
// characters, a comma between them).
constexpr uint32_t kNames = 48, kNameBytes = 64;
char data[kNames * kNameBytes + 8];

// The bytes of a counted write: a pattern both sides make alike.
uint8_t PatternByte(uint32_t count, uint32_t i) { return uint8_t((i * 7 + count) % 251); }

// Short reads show their bytes in hex, longer ones a 32-bit FNV-1a sum.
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
  static char storage[kNames][kNameBytes];
  char* list[kNames];
  uint32_t count = 0;
  // readdir's null is the end only while errno stays 0; otherwise the listing failed.
  SetErrno(0);
  while (DirectoryEntry* e = readdir(s)) {
    if (!strcmp(e->Name, ".") || !strcmp(e->Name, "..") || count == kNames) continue;
    strncpy(storage[count], e->Name, kNameBytes - 1);
    storage[count][kNameBytes - 1] = 0;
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
  // An empty directory shows nothing after the blank, not what an earlier line left here.
  *at = 0;
  for (uint32_t i = 0; i < count; i++) {
    size_t room = size_t(data + sizeof data - at);
    int written = snprintf(at, room, "%s%s", i ? "," : "", list[i]);
    // A listing cut short shows as cut (the Linux side has it whole), never past the buffer.
    if (written < 0 || size_t(written) >= room) break;
    at += written;
  }
  return 0;
}

// The current directory as the Linux side shows its own: "/" and the path below the work
// directory.
void ShowDirectory(const char* where) {
  uint32_t root = uint32_t(strlen(Work));
  bool below = strncmp(where, Work, root) == 0 && (where[root] == 0 || where[root] == '/');
  if (below) snprintf(data, sizeof data, " /%s", where + root + (where[root] == '/'));
  else snprintf(data, sizeof data, " %s", where);
}

// One line: the call and its answer.
void Run(uint32_t line, char** w, uint32_t n) {
  const char* op = w[0];
  int32_t result = -1;
  bool descriptor = false;
  int32_t lower_bound = -1;
  data[0] = 0;
  SetErrno(0);
  auto arg = [&](uint32_t i) { return i < n ? w[i] : const_cast<char*>(""); };
  auto number = [&](uint32_t i) { return int32_t(strtol(arg(i), nullptr, 10)); };
  auto count = [&](uint32_t i) {
    uint32_t c = uint32_t(strtoul(arg(i), nullptr, 10));
    return c < kLargest ? c : kLargest;
  };
  if (!strcmp(op, "open")) {
    result = open(arg(2), int32_t(Flags(arg(3))), uint32_t(strtoul(arg(4), nullptr, 8)));
    Named(arg(1)) = result;
    descriptor = true;
  } else if (!strcmp(op, "write")) {
    result = write(Named(arg(1)), arg(2), uint32_t(strlen(arg(2))));
  } else if (!strcmp(op, "writen")) {
    uint32_t c = count(2);
    for (uint32_t i = 0; i < c; i++) buffer[i] = PatternByte(c, i);
    result = write(Named(arg(1)), buffer, c);
  } else if (!strcmp(op, "read")) {
    result = read(Named(arg(1)), buffer, count(2));
    if (result >= 0) Shown(buffer, result);
  } else if (!strcmp(op, "lseek")) {
    int32_t whence = !strcmp(arg(3), "set") ? 0 : !strcmp(arg(3), "cur") ? 1 : 2;
    result = int32_t(lseek(Named(arg(1)), number(2), whence));
  } else if (!strcmp(op, "ftruncate")) {
    result = ftruncate(Named(arg(1)), number(2));
  } else if (!strcmp(op, "fsync")) {
    result = FileSync(Named(arg(1)));
  } else if (!strcmp(op, "close")) {
    result = close(Named(arg(1)));
  } else if (!strcmp(op, "sync")) {
    result = sync();
  } else if (!strcmp(op, "dup")) {
    result = dup(Named(arg(1)));
    Named(arg(2)) = result;
    descriptor = true;
  } else if (!strcmp(op, "dup2")) {
    result = dup2(Named(arg(1)), number(2));
    Named(arg(3)) = result;
  } else if (!strcmp(op, "fcntl")) {
    int32_t command = number(2);
    result = fcntl(Named(arg(1)), command, number(3));
    if (n > 4) Named(arg(4)) = result;
    if (command == kFcntlDuplicate) lower_bound = number(3);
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
      else if (type == kModeRegular) snprintf(data, sizeof data, " reg size=%u", uint32_t(st.Size));
      else snprintf(data, sizeof data, " other");
    }
  } else if (!strcmp(op, "chdir")) {
    result = chdir(arg(1));
  } else if (!strcmp(op, "getcwd")) {
    char where[600];
    result = getcwd(where, sizeof where) ? 0 : -1;
    if (result == 0) ShowDirectory(where);
  } else if (!strcmp(op, "quiet")) {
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
  if (result >= 0 && lower_bound >= 0) snprintf(shown, sizeof shown, "fd>=%d", int(lower_bound));
  else if (result >= 0 && descriptor) snprintf(shown, sizeof shown, "fd");
  else snprintf(shown, sizeof shown, "%d", int(result));
  if (result >= 0 && lower_bound >= 0 && result < lower_bound) Fail("fcntl 0 below its bound");
  if (quiet && strcmp(op, "clock") != 0 && strcmp(op, "quiet") != 0) return;
  static char out[sizeof data + 64];
  snprintf(out, sizeof out, "%u %s %s %d%s\n", unsigned(line), op, shown, int(e), data);
  Print(out);
}

}  // namespace

uint32_t RunPosixScript(const char* script, void (*print)(const char*), void (*fail)(const char*),
                        const char* work) {
  Print = print;
  Fail = fail;
  Work = work ? work : "";
  quiet = false;
  for (auto& d : names) d = -1;
  uint32_t line = 0;
  // Each line is cut into its words in a copy of its own: the script stays as it was.
  static char text[kPosixScriptLineBytes];
  for (const char* at = script; *at;) {
    const char* end = strchr(at, '\n');
    uint32_t length = end ? uint32_t(end - at) : uint32_t(strlen(at));
    const char* next = end ? end + 1 : at + length;
    if (length >= sizeof text) {
      // Counted, so that the lines after it keep their numbers on both sides.
      line++;
      Fail("a script line longer than the runner takes");
      at = next;
      continue;
    }
    memcpy(text, at, length);
    text[length] = 0;
    at = next;
    char* words[8];
    uint32_t n = 0;
    for (char* p = text; *p && n < 8;) {
      while (*p == ' ') *p++ = 0;
      if (!*p) break;
      words[n++] = p;
      while (*p && *p != ' ') p++;
    }
    if (n) Run(++line, words, n);
  }
  // Whatever the script left open is closed, so that both runs end alike.
  for (int32_t d = 5; d < 256; d++)
    if (GetDescriptorHandle(d) != kFreeHandle) close(d);
  return line;
}
