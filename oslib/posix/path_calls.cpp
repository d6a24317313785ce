/*
 * Carries out the path calls by choosing a file system for the path, checking that it has the
 * operation, and calling that slot. Where no file system is chosen, open, stat, unlink and rename
 * go to the host, while mkdir, rmdir and chdir fail with kENOTSUP. open also ties the file's
 * operations and handle to a descriptor, and chdir changes the current file system, which getcwd
 * asks. truncate stands apart: it works on host files by copying through a temporary file.
 */
#include "oslib/posix/path_calls.h"

#include <string.h>

#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/file_system_switch.h"

POSIX_BEGIN

namespace {

int32_t Fail(int32_t e) {
  SetErrno(e);
  return -1;
}

bool StartsWith(const char* text, const char* start) {
  return strncmp(text, start, strlen(start)) == 0;
}

// A slot the file system left empty is an operation it does not have.
bool Has(const FileSystemOps* fs, uint32_t slot) {
  if (fs->Word[slot]) return true;
  SetErrno(kENOTSUP);
  return false;
}

}  // namespace

int32_t open(const char* path, int32_t flags, ...) {
  __builtin_va_list arguments;
  __builtin_va_start(arguments, flags);
  uint32_t mode = __builtin_va_arg(arguments, uint32_t);
  __builtin_va_end(arguments);
  if (!path) return Fail(kEFAULT);
  FileSystemOps* fs = FileSystemForPath(path);
  if (!fs) return HostOpen(path, uint32_t(flags));
  // These names are handled here only after a file system was found; without one the host has
  // already received the path. Another name that merely begins with /dev goes on to the file
  // system.
  if (StartsWith(path, "/dev")) {
    if (strcmp(path, "/dev/null") == 0) return OpenNullDevice();
    if (strcmp(path, "/dev/tty") == 0) return -1;
    if (strcmp(path, "/dev/unavail") == 0) return Fail(kENXIO);
  }
  if (!Has(fs, kFsOpen)) return -1;
  // The descriptor is reserved before the file is opened, so a full table fails with no open file
  // to undo.
  int32_t d = AllocateDescriptor();
  if (d < 0) return Fail(kEMFILE);
  FileOps* ops = nullptr;
  int32_t handle = fs->Slot<FsOpenOp>(kFsOpen)(path, uint32_t(flags), mode & ~FileCreationMask,
                                               &ops);
  // On a negative handle errno stays as the operation left it. The reserved descriptor is given
  // back in both cases.
  if (handle < 0 || !ops) {
    FreeDescriptor(d);
    if (handle >= 0) SetErrno(kEIO);  // a file without a kind cannot be used
    return -1;
  }
  SetDescriptorEntry(d, ops, uint32_t(handle));
  return d;
}

int32_t stat(const char* path, StatRecord* record) {
  if (!path || !record) return Fail(kEFAULT);
  FileSystemOps* fs = FileSystemForPath(path);
  if (!fs) return HostStat(path, record);
  // Answered without the file system: the mode is 0x2000 | 0x1B6 = 0x21B6, a character device with
  // read and write permission for all (octal 666), and the other fields are zero.
  if (strcmp(path, "/dev/null") == 0) {
    memset(record, 0, sizeof *record);
    record->Mode = kModeCharacter | 0x1B6;
    return 0;
  }
  if (!Has(fs, kFsStat)) return -1;
  // The result goes back unchanged, so storing errno on failure is up to the operation.
  return fs->Slot<FsStatOp>(kFsStat)(path, record);
}

int32_t unlink(const char* path) {
  if (!path) return Fail(kEFAULT);
  FileSystemOps* fs = FileSystemForPath(path);
  if (!fs) return HostUnlink(path);
  if (!Has(fs, kFsUnlink)) return -1;
  return fs->Slot<FsPathOp>(kFsUnlink)(path);
}

int32_t rename(const char* from, const char* to) {
  if (!from || !to) return Fail(kEFAULT);
  // The source path alone chooses the file system, which then gets both paths.
  FileSystemOps* fs = FileSystemForPath(from);
  if (!fs) return HostRename(from, to);
  if (!Has(fs, kFsRename)) return -1;
  return fs->Slot<FsRenameOp>(kFsRename)(from, to);
}

int32_t mkdir(const char* path, uint32_t mode) {
  if (!path) return Fail(kEFAULT);
  FileSystemOps* fs = FileSystemForPath(path);
  if (!fs) return Fail(kENOTSUP);
  if (!Has(fs, kFsMakeDirectory)) return -1;
  return fs->Slot<FsPathModeOp>(kFsMakeDirectory)(path, mode & ~FileCreationMask);
}

int32_t rmdir(const char* path) {
  if (!path) return Fail(kEFAULT);
  FileSystemOps* fs = FileSystemForPath(path);
  if (!fs) return Fail(kENOTSUP);
  if (!Has(fs, kFsRemoveDirectory)) return -1;
  return fs->Slot<FsPathOp>(kFsRemoveDirectory)(path);
}

int32_t chdir(const char* path) {
  if (!path) return Fail(kEFAULT);
  FileSystemOps* fs = FileSystemForPath(path);
  if (!fs) return Fail(kENOTSUP);
  if (!Has(fs, kFsChangeDirectory)) return -1;
  int32_t result = fs->Slot<FsPathOp>(kFsChangeDirectory)(path);
  // The current file system changes only after success, so relative paths keep their meaning when
  // the call fails.
  if (result == 0) SetCurrentFileSystem(fs);
  return result;
}

char* getcwd(char* buffer, uint32_t size) {
  // A null buffer is refused; no buffer is allocated for the caller.
  if (!buffer || size == 0) {
    SetErrno(kEINVAL);
    return nullptr;
  }
  FileSystemOps* fs = GetCurrentFileSystem();
  if (!fs || !Has(fs, kFsCurrentDirectory)) {
    SetErrno(kENOTSUP);
    return nullptr;
  }
  return fs->Slot<FsCurrentDirectoryOp>(kFsCurrentDirectory)(buffer, size);
}

int32_t sync() {
  SyncAllFileSystems();
  return 0;
}

// Counter 1 gives "T1", 32 gives "T01" and 33 gives "T11". The value is masked to 20 bits, so
// there are at most four digits, and the longest name, "Tvvvv", fills 6 bytes with its NUL.
char* MakeTemporaryName(char* buffer) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  for (uint32_t counter = 1; counter <= (1u << 20); counter++) {
    uint32_t value = counter & 0xFFFFF;
    char* at = buffer;
    *at++ = 'T';
    // The body runs at least once, so a value of 0 still gets a digit.
    do {
      *at++ = kDigits[value & 31];
      value >>= 5;
    } while (value);
    *at = 0;
    StatRecord record;
    // Any failure of HostStat counts as a free name. Nothing is created here; that is left to the
    // caller.
    if (HostStat(buffer, &record) != 0) break;
  }
  return buffer;
}

namespace {

constexpr uint32_t kCopyPiece = 1024;

// A short write counts as a failure, just like -1.
bool WriteAll(int32_t d, const void* data, uint32_t count) {
  return write(d, data, count) == int32_t(count);
}

// Copies the first length bytes of from into to, then zeros up to length when from is
// shorter.  Answers whether every byte arrived.
bool CopyPrefix(int32_t from, int32_t to, uint32_t length) {
  // For length 2500 and a source of 1500 bytes, the first loop copies 1024 and 476 bytes and stops
  // at the end of the file; the second writes the remaining 1000 as zeros.
  uint8_t piece[kCopyPiece];
  uint32_t done = 0;
  while (done < length) {
    uint32_t want = length - done < kCopyPiece ? length - done : kCopyPiece;
    int32_t got = read(from, piece, want);
    if (got < 0) return false;
    if (got == 0) break;
    if (!WriteAll(to, piece, uint32_t(got))) return false;
    done += uint32_t(got);
  }
  memset(piece, 0, sizeof piece);
  while (done < length) {
    uint32_t want = length - done < kCopyPiece ? length - done : kCopyPiece;
    if (!WriteAll(to, piece, want)) return false;
    done += want;
  }
  return true;
}

int32_t CloseBoth(int32_t a, int32_t b) {
  // Both closes run before either result is tested, so a failure of the first does not leave the
  // second open.
  int32_t first = close(a), second = close(b);
  return first == 0 && second == 0 ? 0 : -1;
}

}  // namespace

int32_t truncate(const char* path, int64_t length) {
  if (!path) return Fail(kEFAULT);
  // CopyPrefix counts in 32 bits, so a length above 0xFFFFFFFF is refused before the cast.
  if (length < 0 || length > int64_t(0xFFFFFFFF)) return Fail(kEINVAL);
  if (length == 0) {
    int32_t d = HostCreate(path, 0x1FF);
    if (d < 0) return -1;
    return close(d);
  }
  char temporary[12];
  MakeTemporaryName(temporary);
  // The source is opened before the temporary file is created, so a missing source leaves nothing
  // behind.
  int32_t from = HostOpen(path, kOpenReadOnly);
  if (from < 0) return -1;
  int32_t to = HostCreate(temporary, 0x1FF);
  if (to < 0) {
    close(from);
    return -1;
  }
  bool copied = CopyPrefix(from, to, uint32_t(length));
  // A failed close makes the copy count as failed too.
  if (CloseBoth(from, to) != 0) copied = false;
  if (!copied) {
    // Saved first, because HostUnlink may change errno.
    int32_t saved = GetErrno();
    HostUnlink(temporary);
    return Fail(saved ? saved : kEIO);
  }
  if (HostRename(temporary, path) == 0) return 0;
  // The host would not rename over the file: its new contents are copied back into it, and
  // the temporary file goes only once that copy is known to be whole.
  from = HostOpen(temporary, kOpenReadOnly);
  if (from < 0) return -1;
  // This open empties the file, so from here until the copy ends the temporary file holds the only
  // whole contents.
  to = HostOpen(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate);
  if (to < 0) {
    close(from);
    return -1;
  }
  copied = CopyPrefix(from, to, uint32_t(length));
  if (CloseBoth(from, to) != 0) copied = false;
  StatRecord record;
  // The size is checked as well as the copy; on a mismatch the temporary file is kept.
  if (!copied || HostStat(path, &record) != 0 || record.Size != uint64_t(length))
    return Fail(GetErrno() ? GetErrno() : kEIO);
  HostUnlink(temporary);
  return 0;
}

POSIX_END
