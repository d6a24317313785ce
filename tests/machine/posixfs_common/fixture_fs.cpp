/*
 * Serves the POSIX layer's file system calls by handing each to the kernel's host-call hook as a
 * code and three argument words. Path calls first go through Absolute, which joins relative paths
 * to the current directory held in cwd. A successful Open gives back the device's handle together
 * with fixture_files, and later calls on that file come in through that table with the handle.
 * InitializeFixtureFileSystem has to fill both tables before the entry is installed, as they are
 * empty until then.
 */
#include "tests/machine/posixfs_common/fixture_fs.h"

#include <string.h>

#include "oslib/posix/builtin_files.h"
#include "oslib/posix/errno_calls.h"
#include "tests/machine/posixfs_common/host_call_hook.h"

namespace {

FileSystemOps fixture_ops;
FileOps fixture_files;
// Two rows of 16 bytes, terminator included; the same two numbers stand in FixtureFileSystem below
// and must change with these.
char prefixes[2][16];
// Kept absolute, free of "." and "..", and without a slash at the end except for "/" itself. Only
// ChangeDirectory writes it.
char cwd[512] = "/";

constexpr int32_t kERANGE = 34, kENAMETOOLONG = 78;

int32_t Call(uint32_t code, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
  // The hook takes one address for all three words and copies them during the call, so an array on
  // the stack is enough. The callers set errno only for errors they find themselves; after a
  // failed Call they just report the failure.
  uint32_t args[3] = {a1, a2, a3};
  return BuiltinSystemCall(kFixtureCall, code, uint32_t(uintptr_t(args)));
}

uint32_t Word(const void* p) { return uint32_t(uintptr_t(p)); }

// The sandbox path of a path of this file system: relative ones from the current directory.
bool Absolute(const char* path, char* out, uint32_t size) {
  // From "/a", the path "b" becomes "/a/b": 2 characters, a slash, 1 more and the terminator, 5
  // bytes in all. "." and ".." are left in.
  uint32_t length = 0;
  if (path[0] != '/') {
    length = uint32_t(strlen(cwd));
    if (length + 1 >= size) return false;
    memcpy(out, cwd, length);
    // The current directory "/" already ends in a slash and gets no second one.
    if (length == 0 || out[length - 1] != '/') out[length++] = '/';
  }
  uint32_t rest = uint32_t(strlen(path));
  if (length + rest + 1 > size) return false;
  memcpy(out + length, path, rest + 1);
  return true;
}

// Declares the buffer in the calling function and returns -1 from it when the path does not fit,
// so it suits only functions with an integer result.
#define WITH_PATH(name, path)                 \
  char name[1024];                            \
  if (!Absolute(path, name, sizeof name)) {   \
    SetErrno(kENAMETOOLONG);                  \
    return -1;                                \
  }

int32_t Open(const char* path, uint32_t flags, uint32_t mode, FileOps** ops) {
  WITH_PATH(full, path);
  uint32_t host = HostOpenFlags(flags);
  // The mode is passed on only when a file may be created; the plain open has no use for it.
  int32_t handle = (flags & kOpenCreate) ? Call(0x40004, Word(full), host, mode)
                                         : Call(0x30004, Word(full), host);
  if (handle < 0) return -1;
  *ops = &fixture_files;
  return handle;
}

int32_t Unlink(const char* path) {
  WITH_PATH(full, path);
  return Call(0x20008, Word(full)) < 0 ? -1 : 0;
}

int32_t MakeDirectory(const char* path, uint32_t mode) {
  WITH_PATH(full, path);
  return Call(kFixtureMakeDirectory, Word(full), mode) < 0 ? -1 : 0;
}

int32_t RemoveDirectory(const char* path) {
  WITH_PATH(full, path);
  return Call(kFixtureRemoveDirectory, Word(full)) < 0 ? -1 : 0;
}

int32_t Stat(const char* path, StatRecord* record) {
  WITH_PATH(full, path);
  return Call(0x3000B, Word(full), Word(record)) < 0 ? -1 : 0;
}

int32_t Rename(const char* from, const char* to) {
  WITH_PATH(a, from);
  WITH_PATH(b, to);
  return Call(0x30009, Word(a), Word(b)) < 0 ? -1 : 0;
}

// "." and ".." taken out, as a current directory is kept ("/" at the top).
void Normalize(char* path) {
  // Needs a path that begins with "/", as Absolute gives. Each name then takes no more room in out
  // than it had in path, so the copy back fits. "/a/./b/../c" comes out as "/a/c".
  char out[1024];
  uint32_t length = 0;
  const char* p = path;
  while (*p) {
    while (*p == '/') p++;
    const char* start = p;
    while (*p && *p != '/') p++;
    uint32_t n = uint32_t(p - start);
    if (n == 0 || (n == 1 && start[0] == '.')) continue;
    // Drops the last name and its slash: "/a/b" shrinks to "/a/" and then to "/a". At the top
    // there is nothing to drop, and ".." is ignored.
    if (n == 2 && start[0] == '.' && start[1] == '.') {
      while (length > 0 && out[length - 1] != '/') length--;
      if (length > 0) length--;
      continue;
    }
    out[length++] = '/';
    memcpy(out + length, start, n);
    length += n;
  }
  if (length == 0) out[length++] = '/';
  out[length] = 0;
  memcpy(path, out, length + 1);
}

int32_t ChangeDirectory(const char* path) {
  WITH_PATH(full, path);
  StatRecord record;
  // The path is looked up before cwd is touched, so a failed chdir leaves the old directory in
  // force.
  if (Call(0x3000B, Word(full), Word(&record)) < 0) return -1;
  if ((record.Mode & kModeTypeMask) != kModeDirectory) {
    SetErrno(kENOTDIR);
    return -1;
  }
  // Measured before Normalize, which can only shorten the path, so the strcpy below fits.
  if (strlen(full) + 1 > sizeof cwd) {
    SetErrno(kENAMETOOLONG);
    return -1;
  }
  Normalize(full);
  strcpy(cwd, full);
  return 0;
}

char* CurrentDirectory(char* buffer, uint32_t size) {
  // The size counts the terminator: "/a" needs 3 bytes. If it is too small, the buffer is left as
  // it was.
  if (strlen(cwd) + 1 > size) {
    SetErrno(kERANGE);
    return nullptr;
  }
  strcpy(buffer, cwd);
  return buffer;
}

// ---- its open files ----

int32_t Read(uint32_t, uint32_t handle, void* buffer, uint32_t* count) {
  // The count goes in as the bytes wanted and comes back as the bytes moved. The result is 0 for
  // success and 1 for a failed call, with the count set to 0.
  int32_t got = Call(0x40000, handle, Word(buffer), *count);
  if (got < 0) {
    *count = 0;
    return 1;
  }
  *count = uint32_t(got);
  return 0;
}

int32_t Write(uint32_t, uint32_t handle, const void* buffer, uint32_t* count) {
  int32_t put = Call(0x40001, handle, Word(buffer), *count);
  if (put < 0) {
    *count = 0;
    return 1;
  }
  *count = uint32_t(put);
  return 0;
}

int32_t Seek(uint32_t, uint32_t handle, int64_t* offset, int32_t whence) {
  // The device takes offsets as 32-bit words, so one that would lose bits is refused here, with a
  // negative error code instead of the 1 of a failed call.
  if (*offset > int64_t(0x7FFFFFFF) || *offset < -int64_t(0x80000000)) return -kEINVAL;
  int32_t at = Call(0x40007, handle, uint32_t(*offset), uint32_t(whence));
  if (at < 0) return 1;
  *offset = at;
  return 0;
}

int32_t Close(uint32_t, uint32_t handle) { return Call(0x20005, handle) < 0 ? 1 : 0; }

int32_t FileStat(uint32_t, uint32_t handle, StatRecord* record) {
  return Call(kFixtureFileStat, handle, Word(record)) < 0 ? 1 : 0;
}

int32_t Truncate(uint32_t, uint32_t handle, int64_t length) {
  if (length < 0 || length > int64_t(0x7FFFFFFF)) return -kEINVAL;
  return Call(kFixtureTruncate, handle, uint32_t(length)) < 0 ? 1 : 0;
}

int32_t Entries(uint32_t, uint32_t handle, void* buffer, uint32_t* length) {
  int32_t got = Call(kFixtureDirectoryEntries, handle, Word(buffer), *length);
  if (got < 0) {
    *length = 0;
    return 1;
  }
  *length = uint32_t(got);
  return 0;
}

int32_t Duplicate(uint32_t, uint32_t handle, uint32_t* copy) {
  // The copy is a new handle of the device's own, stored only on success.
  int32_t got = Call(kFixtureDuplicate, handle);
  if (got < 0) return 1;
  *copy = uint32_t(got);
  return 0;
}

}  // namespace

FileSystemEntry FixtureFileSystem = {&fixture_ops, "fixture", 0, 2, 16, &prefixes[0][0]};

void InitializeFixtureFileSystem() {
  memset(&fixture_ops, 0, sizeof fixture_ops);
  fixture_ops.Set(kFsOpen, &Open);
  fixture_ops.Set(kFsUnlink, &Unlink);
  fixture_ops.Set(kFsMakeDirectory, &MakeDirectory);
  fixture_ops.Set(kFsRemoveDirectory, &RemoveDirectory);
  fixture_ops.Set(kFsStat, &Stat);
  fixture_ops.Set(kFsRename, &Rename);
  fixture_ops.Set(kFsChangeDirectory, &ChangeDirectory);
  fixture_ops.Set(kFsCurrentDirectory, &CurrentDirectory);
  // Comes before the Sets on this table, so that the slots set below are the ones that stand.
  InitializeFileOps(&fixture_files);
  fixture_files.Set(kFileRead, &Read);
  fixture_files.Set(kFileWrite, &Write);
  fixture_files.Set(kFileSeek, &Seek);
  fixture_files.Set(kFileClose, &Close);
  fixture_files.Set(kFileStat, &FileStat);
  fixture_files.Set(kFileTruncate, &Truncate);
  fixture_files.Set(kFileDirectoryEntries, &Entries);
  fixture_files.Set(kFileDuplicate, &Duplicate);
}
