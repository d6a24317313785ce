// "hostiomount": every operation translates its path (the two prefixes, or the host working
// directory joined to a relative path in one of four path buffers) and makes one builtin host
// call.  A path that does not fit is refused, never cut.
#include "storage/fsclient/hostio_client.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/time/waiting.h"
#include "storage/fsclient/fsclient_access.h"
#include "storage/fsclient/fsclient_list.h"
#include "storage/fsclient/fsclient_slots.h"

namespace {

constexpr uint32_t kBuffers = 4;
struct PathBuffer {
  volatile uint32_t owner;  // 0 free, else the task that holds it
  char text[kHostioPathBytes + 1];
};
PathBuffer buffers[kBuffers];
char hostCwd[kHostioPathBytes];  // empty at first: relative paths go to the host as they are
char prefixes[2][40];

int32_t Mount();
FileSystemOps hostio_ops = {{reinterpret_cast<uintptr_t>(&Mount)}};

uint32_t Word(const void* p) { return uint32_t(uintptr_t(p)); }

bool Prefixed(const char* path, const char* prefix, uint32_t n) {
  return strncmp(path, prefix, n) == 0 && (path[n] == '/' || path[n] == 0);
}

// Claims count buffers at once (a rename needs two: claiming them one by one, four renames
// could each hold one and wait for ever for a second).
void Claim(PathBuffer** out, uint32_t count) {
  uint32_t me = uint32_t(CurrentTask());
  const Time sixteenth = {0, 1u << 28};
  for (;;) {
    uint32_t got = 0;
    for (uint32_t i = 0; i < kBuffers && got < count; i++)
      if (CompareAndSwap(&buffers[i].owner, 0, me) == 0) out[got++] = &buffers[i];
    if (got == count) return;
    for (uint32_t i = 0; i < got; i++) out[i]->owner = 0;
    Sleep(&sixteenth);
  }
}

void Release(PathBuffer* b) {
  if (b) b->owner = 0;
}

}  // namespace

int32_t hostio_translate(const char* path, char* out) {
  const char* rest = nullptr;
  const char* lead = "";
  if (Prefixed(path, "//__hostio", 10)) {
    rest = path + 10;
    lead = "/";
  } else if (Prefixed(path, "//_hostio", 9)) {
    rest = path + 9;
  }
  if (rest) {
    while (*rest == '/') rest++;
    if (!*rest) rest = *lead ? "" : ".";
    uint32_t n = uint32_t(strlen(lead) + strlen(rest));
    if (n > kHostioPathBytes - 1) return kENAMETOOLONG;
    strcpy(out, lead);
    strcat(out, rest);
    return 0;
  }
  uint32_t cwd = uint32_t(strnlen(hostCwd, sizeof hostCwd));
  uint32_t n = uint32_t(strlen(path));
  if (cwd + n > kHostioPathBytes) return kENAMETOOLONG;
  memcpy(out, hostCwd, cwd);
  memcpy(out + cwd, path, n + 1);
  return 0;
}

namespace {

// One translated path in a claimed buffer; false with errno set when it does not fit.
bool Translate(const char* path, PathBuffer* b) {
  if (!path) {
    SetErrno(kEFAULT);
    return false;
  }
  if (int32_t e = hostio_translate(path, b->text)) {
    SetErrno(e);
    return false;
  }
  return true;
}

// Runs call on the translated path, in a buffer held for the call only.
template <typename F>
int32_t WithPath(const char* path, F call) {
  PathBuffer* b = nullptr;
  Claim(&b, 1);
  int32_t answer = Translate(path, b) ? call(b->text) : -1;
  Release(b);
  return answer;
}

int32_t Refused(int32_t error) {
  SetErrno(error);
  return -1;
}

uint32_t HostFlags(uint32_t flags) {
  uint32_t host = flags & ~0xF00u;
  if (flags & kOpenCreate) host |= 0x100;
  if (flags & kOpenTruncate) host |= 0x200;
  if (flags & kOpenExclusive) host |= 0x400;
  return host;
}

int32_t Open(const char* path, uint32_t flags, uint32_t mode, FileOps** ops) {
  return WithPath(path, [&](const char* host) {
    uint32_t length = uint32_t(strlen(host));
    int32_t handle = BuiltinSystemCall(kHostOpenCreate, Word(host), HostFlags(flags),
                                       length << 16 | (mode & 0xFFFF));
    if (handle >= 0) *ops = &HostFileOps;
    return handle;
  });
}

int32_t Create(const char* path, uint32_t mode, FileOps** ops) {
  return WithPath(path, [&](const char* host) {
    int32_t handle = BuiltinSystemCall(kHostCreate, Word(host), mode);
    if (handle >= 0) *ops = &HostFileOps;
    return handle;
  });
}

int32_t Unlink(const char* path) {
  return WithPath(path, [](const char* host) {
    return BuiltinSystemCall(kHostUnlink, Word(host)) < 0 ? -1 : 0;
  });
}

int32_t Stat(const char* path, StatRecord* record) {
  if (!record) return Refused(kEFAULT);
  return WithPath(path, [&](const char* host) {
    memset(record, 0, sizeof *record);
    if (BuiltinSystemCall(kHostStat, Word(host), Word(record)) < 0) return -1;
    if (record->Mode == 0) record->Mode = kModeRegular;
    return 0;
  });
}

int32_t Access(const char* path, uint32_t mode) {
  StatRecord record;
  int32_t e = (mode & ~7u) ? kEINVAL : Stat(path, &record) != 0 ? -1
                                                                 : fsclient_access_errno(record, mode);
  if (e > 0) SetErrno(e);
  return e ? -1 : 0;
}

int32_t Rename(const char* from, const char* to) {
  PathBuffer* b[2] = {nullptr, nullptr};
  Claim(b, 2);
  int32_t answer = Translate(from, b[0]) && Translate(to, b[1])
                       ? (BuiltinSystemCall(kHostRename, Word(b[0]->text), Word(b[1]->text)) < 0
                              ? -1
                              : 0)
                       : -1;
  Release(b[0]);
  Release(b[1]);
  return answer;
}

int32_t Unsupported() { return Refused(kENOTSUP); }
int32_t Invalid() { return Refused(kEINVAL); }
int32_t Sync() { return 0; }

// Only what a host open can do: length 0 is an open with truncate; the switch is never asked
// again with the translated path (it might be another file system's).
int32_t Truncate(const char* path, int64_t length) {
  if (length != 0) return Refused(kENOTSUP);
  return WithPath(path, [](const char* host) {
    int32_t handle = BuiltinSystemCall(kHostOpen, Word(host), HostFlags(kOpenWriteOnly | kOpenTruncate));
    if (handle < 0) return -1;
    BuiltinSystemCall(kHostClose, uint32_t(handle));
    return 0;
  });
}

// Folds "." and ".." out of a host path in place ("/w/sub/.." is "/w"), so that the working
// directory, and getcwd, name the directory and not the way to it.  A ".." with nothing before
// it stays for the host to refuse.
void FoldDots(char* path) {
  bool absolute = path[0] == '/';
  char* out = path + absolute;
  char* kept = out;  // the end of the components that may still be taken back
  for (char* in = out; in;) {
    char* end = in;
    while (*end && *end != '/') end++;
    uint32_t n = uint32_t(end - in);
    char* next = *end ? end + 1 : nullptr;  // taken now: the copy below may write over *end
    bool dot = n == 1 && in[0] == '.', dots = n == 2 && in[0] == '.' && in[1] == '.';
    if (dots && out > kept) {
      out--;  // the slash after the last component
      while (out > kept && out[-1] != '/') out--;
    } else if (n && !dot) {
      memmove(out, in, n);
      out += n;
      *out++ = '/';
      if (dots) kept = out;
    }
    in = next;
  }
  if (out > path + absolute) out--;  // no slash after the last component
  *out = 0;
  if (!path[0]) strcpy(path, ".");
}

int32_t ChangeDirectory(const char* path) {
  PathBuffer* b = nullptr;
  Claim(&b, 1);
  int32_t answer = -1;
  StatRecord record;
  if (Translate(path, b)) {
    FoldDots(b->text);
    memset(&record, 0, sizeof record);
    if (BuiltinSystemCall(kHostStat, Word(b->text), Word(&record)) >= 0) {
      uint32_t n = uint32_t(strlen(b->text));
      if ((record.Mode & kModeTypeMask) != kModeDirectory) {
        SetErrno(kENOTDIR);
      } else if (n + 1 >= sizeof hostCwd) {
        SetErrno(kENAMETOOLONG);
      } else {
        memcpy(hostCwd, b->text, n + 1);
        if (n && hostCwd[n - 1] != '/' && n + 2 <= sizeof hostCwd) strcat(hostCwd, "/");
        answer = 0;
      }
    }
  }
  Release(b);
  return answer;
}

char* CurrentDirectory(char* buffer, uint32_t size) {
  const char* lead = hostCwd[0] == '/' ? "//__hostio" : "//_hostio/";
  const char* rest = strcmp(hostCwd, ".") == 0 ? "" : hostCwd;
  // The directory is kept with a slash after it, for joining; the name given has none.
  uint32_t lead_length = uint32_t(strlen(lead)), n = uint32_t(strlen(rest));
  if (n > 1 && rest[n - 1] == '/') n--;
  if (!buffer || lead_length + n + 1 > size) {
    SetErrno(kERANGE);  // a cut directory would name another one
    return nullptr;
  }
  memcpy(buffer, lead, lead_length);
  memcpy(buffer + lead_length, rest, n);
  buffer[lead_length + n] = 0;
  return buffer;
}

int32_t Mount() {
  for (uint32_t slot = 1; slot < 37; slot++) hostio_ops.Set(slot, &Invalid);
  hostio_ops.Set(kFsOpen, &Open);
  hostio_ops.Set(kFsCreate, &Create);
  hostio_ops.Set(kFsUnlink, &Unlink);
  hostio_ops.Set(kFsMakeDirectory, &Unsupported);
  hostio_ops.Set(kFsRemoveDirectory, &Unsupported);
  hostio_ops.Set(kFsStat, &Stat);
  hostio_ops.Set(kFsLinkStatus, &Unsupported);
  hostio_ops.Set(kFsRename, &Rename);
  hostio_ops.Set(kFsSync, &Sync);
  hostio_ops.Set(kFsTruncate, &Truncate);
  hostio_ops.Set(kFsAccess, &Access);
  hostio_ops.Set(kFsChangeDirectory, &ChangeDirectory);
  hostio_ops.Set(kFsCurrentDirectory, &CurrentDirectory);
  AddFileSystemPrefix("hostiomount", "//__hostio");
  AddFileSystemPrefix("hostiomount", "//_hostio");
  return 0;
}

}  // namespace

FileSystemEntry HostioFileSystem = {&hostio_ops, "hostiomount", 0, 2, 40, &prefixes[0][0]};

// Second of the image's file systems, after "trfs" by its list key whatever the link order.
FSCLIENT_LIST_ENTRY(2, HostioFileSystem);
