// The POSIX layer's differential script (tests/machine/posixfs_calls/script_format.md) run
// through this image's own copy of the layer, for the programs that run it: one line per call,
// which the runners compare with the same script on Linux
// (tests/machine/posixfs_common/posix_differential.py).
#include "tests/machine/posixfs_common/script_runner.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/directory.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/path_calls.h"

namespace {

void (*Print)(const char*);
void (*Fail)(const char*);

int32_t names[26];
int32_t& Named(const char* word) { return names[(word[0] - 'a') % 26]; }

uint32_t Flags(const char* letters) {
  uint32_t flags = 0;
  bool r = strchr(letters, 'r'), w = strchr(letters, 'w');
  flags = r && w ? kOpenReadWrite : w ? kOpenWriteOnly : kOpenReadOnly;
  if (strchr(letters, 'c')) flags |= kOpenCreate;
  if (strchr(letters, 't')) flags |= kOpenTruncate;
  if (strchr(letters, 'x')) flags |= kOpenExclusive;
  if (strchr(letters, 'a')) flags |= kOpenAppend;
  return flags;
}

int CompareNames(const void* a, const void* b) {
  return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

char data[600];

void Hex(const uint8_t* bytes, int32_t count) {
  char* at = data;
  *at++ = ' ';
  for (int32_t i = 0; i < count && at + 3 < data + sizeof data; i++)
    at += snprintf(at, 3, "%02x", bytes[i]);
  *at = 0;
}

int32_t ReadDirectory(const char* path) {
  DirectoryStream* s = opendir(path);
  if (!s) return -1;
  static char storage[32][64];
  char* list[32];
  uint32_t count = 0;
  while (DirectoryEntry* e = readdir(s)) {
    if (!strcmp(e->Name, ".") || !strcmp(e->Name, "..") || count == 32) continue;
    strncpy(storage[count], e->Name, 63);
    list[count] = storage[count];
    count++;
  }
  closedir(s);
  qsort(list, count, sizeof list[0], CompareNames);
  char* at = data;
  *at++ = ' ';
  for (uint32_t i = 0; i < count; i++)
    at += snprintf(at, size_t(data + sizeof data - at), "%s%s", i ? "," : "", list[i]);
  return 0;
}

// One line: the call and its answer.
void Run(uint32_t line, char** w, uint32_t n) {
  const char* op = w[0];
  int32_t result = -1;
  bool descriptor = false;
  int32_t lower_bound = -1;
  data[0] = 0;
  SetErrno(0);
  auto arg = [&](uint32_t i) { return i < n ? w[i] : (char*)""; };
  auto number = [&](uint32_t i) { return int32_t(strtol(arg(i), nullptr, 10)); };
  if (!strcmp(op, "open")) {
    result = open(arg(2), int32_t(Flags(arg(3))), uint32_t(strtoul(arg(4), nullptr, 8)));
    Named(arg(1)) = result;
    descriptor = true;
  } else if (!strcmp(op, "write")) {
    result = write(Named(arg(1)), arg(2), uint32_t(strlen(arg(2))));
  } else if (!strcmp(op, "read")) {
    uint8_t buffer[256];
    int32_t want = number(2);
    result = read(Named(arg(1)), buffer, uint32_t(want > 256 ? 256 : want));
    if (result >= 0) Hex(buffer, result);
  } else if (!strcmp(op, "lseek")) {
    int32_t whence = !strcmp(arg(3), "set") ? 0 : !strcmp(arg(3), "cur") ? 1 : 2;
    result = int32_t(lseek(Named(arg(1)), number(2), whence));
  } else if (!strcmp(op, "ftruncate")) {
    result = ftruncate(Named(arg(1)), number(2));
  } else if (!strcmp(op, "close")) {
    result = close(Named(arg(1)));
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
    char buffer[256];
    result = getcwd(buffer, sizeof buffer) ? 0 : -1;
    if (result == 0) snprintf(data, sizeof data, " %s", buffer);
  }
  int32_t e = result < 0 ? GetErrno() : 0;
  char shown[24];
  if (result >= 0 && lower_bound >= 0) snprintf(shown, sizeof shown, "fd>=%d", lower_bound);
  else if (result >= 0 && descriptor) snprintf(shown, sizeof shown, "fd");
  else snprintf(shown, sizeof shown, "%d", result);
  if (result >= 0 && lower_bound >= 0 && result < lower_bound) Fail("fcntl 0 below its bound");
  char out[700];
  snprintf(out, sizeof out, "%u %s %s %d%s\n", line, op, shown, e, data);
  Print(out);
}

}  // namespace

uint32_t RunPosixScript(const char* script, void (*print)(const char*),
                        void (*fail)(const char*)) {
  Print = print;
  Fail = fail;
  static char copy[kPosixScriptBytes];
  strncpy(copy, script, sizeof copy - 1);
  copy[sizeof copy - 1] = 0;
  for (auto& d : names) d = -1;
  uint32_t line = 0;
  for (char* text = strtok(copy, "\n"); text; text = strtok(nullptr, "\n")) {
    // strtok keeps one position: the line's words are cut by hand.
    char* words[8];
    uint32_t n = 0;
    for (char* p = text; *p && n < 8;) {
      while (*p == ' ') *p++ = 0;
      if (!*p) break;
      words[n++] = p;
      while (*p && *p != ' ') p++;
    }
    if (n == 0) continue;
    Run(++line, words, n);
  }
  // Whatever the script left open is closed, so that both runs end alike.
  for (int32_t d = 5; d < 256; d++)
    if (GetDescriptorHandle(d) != kFreeHandle) close(d);
  return line;
}

