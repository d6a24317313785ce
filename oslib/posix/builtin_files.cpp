/*
 * Supplies the operations behind two kinds of descriptor, the null device with the kernel console
 * and the host's files, plus the path calls on host files. BuildBuiltinFileKinds puts the
 * operations into two FileOps tables, from which the descriptor calls reach them with the entry's
 * handle. A byte count or offset goes in and comes back through one pointer, while the return
 * value is 0, a negative errno, or 1 when errno is already set. Opening claims a descriptor first
 * and fills its entry only once the host has answered with a handle.
 */
#include "oslib/posix/builtin_files.h"

#include <string.h>

#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"

POSIX_BEGIN

namespace {

uint32_t Word(const void* pointer) { return uint32_t(uintptr_t(pointer)); }

// ---- the null device and the kernel console ----

int32_t NullConsoleRead(uint32_t, uint32_t, void*, uint32_t* count) {
  *count = 0;
  return 0;
}

int32_t NullConsoleWrite(uint32_t, uint32_t handle, const void* buffer, uint32_t* count) {
  // The null device leaves the count alone, so write reports every byte as taken: 10 in, 10 out.
  if (handle == kNullDeviceHandle) return 0;
  int32_t taken = BuiltinSystemCall(kHostWrite, handle, Word(buffer), *count);
  if (taken < 0) {
    *count = 0;
    return -kEIO;
  }
  *count = uint32_t(taken);
  return 0;
}

int32_t SucceedClose(uint32_t, uint32_t) { return 0; }

int32_t SameHandle(uint32_t, uint32_t handle, uint32_t* new_handle) {
  *new_handle = handle;
  return 0;
}

int32_t CharacterDeviceStat(uint32_t, uint32_t, StatRecord* record) {
  memset(record, 0, sizeof *record);
  record->Mode = kModeCharacter;
  return 0;
}

// ---- host files ----

int32_t HostFileRead(uint32_t, uint32_t handle, void* buffer, uint32_t* count) {
  int32_t got = BuiltinSystemCall(kHostRead, handle, Word(buffer), *count);
  if (got < 0) {
    *count = 0;
    return -kEIO;
  }
  *count = uint32_t(got);
  return 0;
}

int32_t HostFileWrite(uint32_t, uint32_t handle, const void* buffer, uint32_t* count) {
  int32_t put = BuiltinSystemCall(kHostWrite, handle, Word(buffer), *count);
  // A zero count makes write answer -1 instead of a partial length, and -kEIO replaces the errno
  // the builtin call stored.
  if (put < 0) {
    *count = 0;
    return -kEIO;
  }
  *count = uint32_t(put);
  return 0;
}

int32_t HostFileSeek(uint32_t, uint32_t handle, int64_t* offset, int32_t whence) {
  // The host call carries one word; a position it cannot name is refused here.
  if (*offset > int64_t(0xFFFFFFFF) || *offset < -int64_t(0x80000000)) return -kEINVAL;
  // Only -1 means failure: a position of 0x80000000 comes back as a negative int32_t and is
  // widened through uint32_t to 2147483648.
  int32_t position = BuiltinSystemCall(kHostSeek, handle, uint32_t(*offset), uint32_t(whence));
  if (position == -1) return 1;
  *offset = int64_t(uint32_t(position));
  return 0;
}

int32_t HostFileClose(uint32_t, uint32_t handle) {
  return BuiltinSystemCall(kHostClose, handle) != 0 ? -kEIO : 0;
}

int32_t HostFileControl(uint32_t, uint32_t handle, int32_t command, uint32_t argument,
                        int32_t* result) {
  *result = BuiltinSystemCall(kHostControl, handle, uint32_t(command), argument);
  return 0;
}

int32_t HostFileStat(uint32_t, uint32_t handle, StatRecord* record) {
  if (handle > 2) {
    SetErrno(kEACCES);
    return 1;
  }
  memset(record, 0, sizeof *record);
  record->Mode = kModeCharacter;
  return 0;
}

// The host has no duplicate of its handles; its standard streams are the same stream anyway.
int32_t HostFileDuplicate(uint32_t, uint32_t handle, uint32_t* new_handle) {
  if (handle > 2) return -kEPERM;
  *new_handle = handle;
  return 0;
}

int32_t HostOpenThrough(int32_t (*call)(const char*, uint32_t, uint32_t), const char* path,
                        uint32_t a, uint32_t b) {
  // Claiming the descriptor first means a full table fails before the host has opened anything
  // that would need closing.
  int32_t d = AllocateDescriptor();
  if (d < 0) {
    SetErrno(kEMFILE);
    return -1;
  }
  // The host's own errno says what went wrong (callers rely on 2 for a missing file); only a
  // failure that brought none becomes an I/O error.
  int32_t saved = GetErrno();
  // Cleared so that a zero after a failed call shows that the call stored no errno; success puts
  // the saved value back.
  SetErrno(0);
  int32_t handle = call(path, a, b);
  if (handle < 0) {
    if (GetErrno() == 0) SetErrno(kEIO);
    FreeDescriptor(d);
    return -1;
  }
  SetErrno(saved);
  SetDescriptorEntry(d, &HostFileOps, uint32_t(handle));
  return d;
}

int32_t CallOpen(const char* path, uint32_t flags, uint32_t) {
  uint32_t host = HostOpenFlags(flags);
  // Both codes name host function 4; the count in the upper half includes the code word, so three
  // arguments make 0x40004 and two make 0x30004.
  if (flags & kOpenCreate) return BuiltinSystemCall(kHostOpenCreate, Word(path), host, 0x1B6);
  return BuiltinSystemCall(kHostOpen, Word(path), host);
}

int32_t CallCreate(const char* path, uint32_t mode, uint32_t) {
  return BuiltinSystemCall(kHostCreate, Word(path), mode);
}

}  // namespace

void BuildBuiltinFileKinds() {
  FileOps& n = NullConsoleFileOps;
  // Must come before the Set calls, since it overwrites every slot; operations not set below keep
  // its defaults.
  InitializeFileOps(&n);
  n.Word[0] = 1;
  n.Set(kFileRead, &NullConsoleRead);
  n.Set(kFileWrite, &NullConsoleWrite);
  n.Set(kFileClose, &SucceedClose);
  n.Set(kFileDuplicate, &SameHandle);
  n.Set(kFileStat, &CharacterDeviceStat);

  FileOps& h = HostFileOps;
  InitializeFileOps(&h);
  h.Word[0] = 1;
  h.Set(kFileRead, &HostFileRead);
  h.Set(kFileWrite, &HostFileWrite);
  h.Set(kFileSeek, &HostFileSeek);
  h.Set(kFileClose, &HostFileClose);
  h.Set(kFileControl, &HostFileControl);
  h.Set(kFileStat, &HostFileStat);
  h.Set(kFileDuplicate, &HostFileDuplicate);
}

uint32_t HostOpenFlags(uint32_t flags) {
  // The four bits are cleared before translation because our create, 0x200, is the host's
  // truncate. For example, 0x601 (write-only, create, truncate) becomes 0x301.
  uint32_t host = flags & ~0xF00u;
  if (flags & kOpenCreate) host |= 0x100;
  if (flags & kOpenTruncate) host |= 0x200;
  if (flags & kOpenExclusive) host |= 0x400;
  return host;
}

int32_t HostOpen(const char* path, uint32_t flags) {
  return HostOpenThrough(&CallOpen, path, flags, 0);
}

int32_t HostCreate(const char* path, uint32_t mode) {
  return HostOpenThrough(&CallCreate, path, mode, 0);
}

int32_t HostStat(const char* path, StatRecord* record) {
  auto* words = reinterpret_cast<uint32_t*>(record);
  // These four words get known values in case the host leaves them unwritten; HostStatDirect
  // passes the record on as it is.
  words[0] = words[1] = 0;
  words[14] = words[15] = 0xFFFFFFFF;
  return HostStatDirect(path, record);
}

int32_t HostStatDirect(const char* path, StatRecord* record) {
  return BuiltinSystemCall(kHostStat, Word(path), Word(record)) < 0 ? -1 : 0;
}

int32_t HostUnlink(const char* path) {
  return BuiltinSystemCall(kHostUnlink, Word(path)) < 0 ? -1 : 0;
}

int32_t HostRename(const char* from, const char* to) {
  return BuiltinSystemCall(kHostRename, Word(from), Word(to)) < 0 ? -1 : 0;
}

POSIX_END
