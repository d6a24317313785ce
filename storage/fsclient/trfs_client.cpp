// The TRFS client: each file-system operation is one or a few synchronous calls on the
// server's connection (the header, two paths, outgoing data; the reply and incoming data), built
// on the caller's stack, so calls of several tasks run side by side.
#include "storage/fsclient/trfs_client.h"

#include <stdio.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/directory.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/time/waiting.h"
#include "storage/fsclient/fsclient_access.h"
#include "storage/fsclient/fsclient_list.h"
#include "storage/fsclient/fsclient_slots.h"
#include "storage/fsclient/trfs_call.h"
#include "storage/trfs/trfs_protocol.h"

namespace {

constexpr uint32_t kConnectAttempts = 17;
constexpr uint32_t kDirRecord = 0x40;
constexpr uint32_t kCwdBytes = TRFS_NAME_BUFFER;

struct ClientState {
  Object connection;
  TrfsServerInfo info;
  uint32_t syntax;  // path-syntax flags: 1, 2 or 4
  char cwd[kCwdBytes];
  uint32_t cwdLength;
};
ClientState state;

int32_t Mount();
// Only the mount is in the table from the start (the start-up's data set-up would undo
// anything written earlier); the mount fills in the rest.
FileSystemOps trfs_ops = {{reinterpret_cast<uintptr_t>(&Mount)}};
FileOps trfs_files;
char prefixes[4][10];

// ---- the request call ----

using Call = TrfsCall;
using Result = TrfsCallResult;

Result Send(const Call& c) { return trfs_call_send(state.connection, c); }

// The transport's failure as an errno.
int32_t TransportErrno(int32_t status) {
  return status == AddressFault || status == InsufficientPermissions ? kEFAULT : kEIO;
}

// POSIX form: the result's low word; -1 sets errno.
int32_t Posix(const Result& r) {
  if (r.status) {
    SetErrno(TransportErrno(r.status));
    return -1;
  }
  if (r.value == -1) {
    SetErrno(int32_t(r.error));
    return -1;
  }
  return int32_t(r.value);
}

// FileOps form: 0, or -errno.
int32_t Ops(const Result& r) {
  if (r.status) return -TransportErrno(r.status);
  if (r.value == -1) return -int32_t(r.error ? r.error : kEIO);
  return 0;
}

bool Connected() {
  if (state.connection) return true;
  SetErrno(kEIO);  // never connected: the server is not there
  return false;
}

// ---- paths ----

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

int32_t trfs_client_normalise(const char* path, char* out) {
  char joined[TRFS_NAME_BUFFER + 4];
  uint32_t length = 0;
  bool absolute = IsSeparator(path[0]);
  if (state.syntax == TRFS_SYNTAX_DISK_COLON) {
    const char* colon = strchr(path, ':');
    const char* sep = strpbrk(path, "/\\");
    absolute = colon && (!sep || colon < sep);
  }
  if (!absolute && path[0] && state.cwdLength) {
    memcpy(joined, state.cwd, state.cwdLength);
    length = state.cwdLength;
    if (!IsSeparator(joined[length - 1])) joined[length++] = '/';
  }
  uint32_t rest = uint32_t(strlen(path));
  // A path that does not fit is refused, never cut.
  if (length + rest + 1 > TRFS_NAME_BUFFER) return kENAMETOOLONG;
  memcpy(joined + length, path, rest + 1);
  length += rest;
  // Backslashes become slashes, doubled slashes go (the leading "//" stays), "." goes and ".."
  // takes the component before it away, never past the disk's prefix.
  uint32_t keep = state.syntax == TRFS_SYNTAX_TWO_SLASHES ? 2 : state.syntax == TRFS_SYNTAX_ONE_SLASH ? 1 : 0;
  uint32_t o = 0;
  for (uint32_t i = 0; i < length;) {
    char c = joined[i] == '\\' ? '/' : joined[i];
    if (c == '/' && i >= keep) {
      uint32_t j = i + 1;
      while (j < length && IsSeparator(joined[j])) j++;
      uint32_t n = j;
      while (n < length && !IsSeparator(joined[n])) n++;
      uint32_t part = n - j;
      if (part == 1 && joined[j] == '.') {
        i = n;
        continue;
      }
      if (part == 2 && joined[j] == '.' && joined[j + 1] == '.') {
        while (o > keep && out[o - 1] != '/') o--;
        if (o > keep) o--;
        i = n;
        continue;
      }
      if (part == 0) {  // trailing separators
        i = n;
        continue;
      }
      out[o++] = '/';
      i = j;
      continue;
    }
    out[o++] = c;
    i++;
  }
  if (o == 0) out[o++] = '/';
  out[o] = 0;
  return 0;
}

namespace {

#define NORMALISED(name, path)                         \
  char name[TRFS_NAME_BUFFER];                         \
  if (!path) {                                         \
    SetErrno(kEFAULT);                                 \
    return -1;                                         \
  }                                                    \
  if (int32_t e_ = trfs_client_normalise(path, name)) { \
    SetErrno(e_);                                      \
    return -1;                                         \
  }

// POSIX open flags to the server's.
bool OpenFlags(uint32_t flags, uint32_t mode, uint32_t* out) {
  uint32_t access = flags & kOpenAccessMask;
  if (access == 3) return false;
  uint32_t known = kOpenAccessMask | kOpenCreate | kOpenTruncate | kOpenAppend | kOpenExclusive |
                   0x4000 | 0x8000;
  if (flags & ~known) return false;
  uint32_t t = access + 1;
  if (flags & kOpenCreate) t |= TRFS_OPEN_CREATE;
  if (flags & kOpenTruncate) t |= TRFS_OPEN_TRUNCATE;
  if (flags & kOpenAppend) t |= TRFS_OPEN_APPEND;
  if (flags & kOpenExclusive) t |= TRFS_OPEN_EXCLUSIVE;
  if ((flags & kOpenCreate) && !(mode & 0x80)) t |= TRFS_OPEN_READ_ONLY_ITEM;
  *out = t;
  return true;
}

int32_t Open(const char* path, uint32_t flags, uint32_t mode, FileOps** ops) {
  uint32_t t = 0;
  if (!OpenFlags(flags, mode, &t)) {
    SetErrno(kEINVAL);
    return -1;
  }
  NORMALISED(full, path);
  if (!Connected()) return -1;
  Call c;
  c.code = TRFS_REQ_OPEN;
  c.path1 = full;
  c.argument = t;
  int32_t handle = Posix(Send(c));
  if (handle >= 0) *ops = &trfs_files;
  return handle;
}

int32_t Create(const char* path, uint32_t mode, FileOps** ops) {
  return Open(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate, mode, ops);
}

int32_t PathRequest(uint32_t code, const char* path, uint32_t argument = 0) {
  NORMALISED(full, path);
  if (!Connected()) return -1;
  Call c;
  c.code = code;
  c.path1 = full;
  c.argument = argument;
  return Posix(Send(c)) < 0 ? -1 : 0;
}

int32_t Unlink(const char* path) { return PathRequest(TRFS_REQ_UNLINK, path); }
int32_t MakeDirectory(const char* path, uint32_t mode) {
  return PathRequest(TRFS_REQ_MKDIR, path, (mode & 0x80) ? 0 : 0x40);
}
int32_t RemoveDirectory(const char* path) { return PathRequest(TRFS_REQ_RMDIR, path); }

void ToStat(const TrfsFileStatus& s, StatRecord* record) {
  memset(record, 0, sizeof *record);
  record->Device = 0x80000000u | uint32_t(uint8_t(s.disk)) << 16 | uint8_t(s.volume);
  record->Inode = s.item;
  record->Mode = (s.directory ? kModeDirectory : kModeRegular) | (s.writable ? 0x1B6 : 0x124);
  record->Links = 1;
  record->Size = s.size;
  record->AccessTime = s.modified;
  record->ModificationTime = s.modified;
  record->BlockSize = state.info.blockSize;
  record->Generation = s.idWord >> 8;
}

// A request by path or handle whose reply is one record of exactly its wire size, decoded
// (load) and converted for the caller: 0 or an errno.
template <typename Wire, typename Record>
int32_t FetchRecord(uint32_t code, const char* path, uint16_t handle,
                    void (*load)(Wire*, const uint8_t*), void (*convert)(const Wire&, Record*),
                    Record* record) {
  uint8_t wire[sizeof(Wire)];
  Call c;
  c.code = code;
  c.path1 = path;
  c.handle = handle;
  c.in = wire;
  c.room = sizeof wire;
  Result r = Send(c);
  if (r.status) return TransportErrno(r.status);
  if (r.value == -1) return int32_t(r.error ? r.error : kEIO);
  if (r.length != sizeof wire) return kEIO;
  Wire w;
  load(&w, wire);
  convert(w, record);
  return 0;
}

// Status by path or handle: 0 or an errno.
int32_t StatusOf(const char* path, uint16_t handle, StatRecord* record) {
  return FetchRecord(TRFS_REQ_STATUS, path, handle, &trfs_file_status_load, &ToStat, record);
}

// The POSIX form of a local result: 0, or -1 with errno e.
int32_t Failed(int32_t e) {
  if (!e) return 0;
  SetErrno(e);
  return -1;
}

int32_t Stat(const char* path, StatRecord* record) {
  NORMALISED(full, path);
  if (!record) return Failed(kEFAULT);
  if (!Connected()) return -1;
  return Failed(StatusOf(full, TRFS_NO_HANDLE, record));
}

// One field of the server's, NUL-terminated or filling its room.
uint32_t FieldLength(const char* field, uint32_t room) { return uint32_t(strnlen(field, room)); }

void ToVolumeRecord(const TrfsVolumeStatus& s, FsVolumeRecord* record) {
  memset(record, 0, sizeof *record);
  record->Magic = kFsVolumeMagic;
  record->BlockSize = state.info.blockSize;
  record->MaxData = state.info.maxData;
  record->Total = s.itemsInUse + s.freeItems;
  for (uint32_t& free : record->Free) free = s.freeItems;
  memcpy(record->Type, "trfs", 5);
  const char* lead = state.syntax == TRFS_SYNTAX_TWO_SLASHES ? "//"
                     : state.syntax == TRFS_SYNTAX_ONE_SLASH ? "/"
                                                             : "";
  const char* separator = state.syntax == TRFS_SYNTAX_DISK_COLON ? ":/" : "/";
  int disk = int(FieldLength(s.diskName, sizeof s.diskName));
  int volume = int(FieldLength(s.volumeName, sizeof s.volumeName));
  int label = int(FieldLength(s.diskLabel, sizeof s.diskLabel));
  snprintf(record->MountPath, sizeof record->MountPath, "%s%.*s%s%.*s", lead, disk, s.diskName,
           separator, volume, s.volumeName);
  snprintf(record->Label, sizeof record->Label, "%.*s:%.*s", label, s.diskLabel, volume,
           s.volumeName);
}

// The volume status of a path or handle as the status record: 0 or an errno.
int32_t VolumeStatusOf(const char* path, uint16_t handle, FsVolumeRecord* record) {
  return FetchRecord(TRFS_REQ_VOLUME_STATUS, path, handle, &trfs_volume_status_load,
                     &ToVolumeRecord, record);
}

int32_t VolumeStatus(const char* path, FsVolumeRecord* record) {
  NORMALISED(full, path);
  if (!record) return Failed(kEFAULT);
  if (!Connected()) return -1;
  return Failed(VolumeStatusOf(full, TRFS_NO_HANDLE, record));
}

uint32_t MaxData() { return state.info.maxData ? state.info.maxData : TRFS_MAX_DATA; }

// Every volume the server lists for this client, as status records in buffer (size bytes);
// the server's records land in the buffer's second half and are expanded from the front.  The
// number of records; a buffer too small for one (or none) only counts them.
int32_t AllVolumes(FsVolumeRecord* buffer, uint32_t size) {
  if (!Connected()) return -1;
  uint32_t n = buffer ? size / sizeof(FsVolumeRecord) : 0;
  if (n > MaxData() / TRFS_VOLUME_STATUS_SIZE) n = MaxData() / TRFS_VOLUME_STATUS_SIZE;
  uint8_t* wire = n ? reinterpret_cast<uint8_t*>(buffer) + n * TRFS_VOLUME_STATUS_SIZE : nullptr;
  Call c;
  c.code = TRFS_REQ_ALL_VOLUMES;
  c.in = wire;
  c.room = n * TRFS_VOLUME_STATUS_SIZE;
  Result r = Send(c);
  int32_t bytes = Posix(r);
  if (bytes < 0) return -1;
  uint32_t count = uint32_t(bytes) / TRFS_VOLUME_STATUS_SIZE;
  if (n == 0) return int32_t(count);
  if (count > r.length / TRFS_VOLUME_STATUS_SIZE) count = r.length / TRFS_VOLUME_STATUS_SIZE;
  for (uint32_t i = 0; i < count; i++) {
    // Record i's expansion covers its own wire bytes (the last one's wholly): it is decoded
    // before it is overwritten, and no later record lies below the end of its expansion.
    TrfsVolumeStatus s;
    trfs_volume_status_load(&s, wire + i * TRFS_VOLUME_STATUS_SIZE);
    ToVolumeRecord(s, &buffer[i]);
  }
  return int32_t(count);
}

// Request 19 by path or handle: sub-operation sub, with the status record when given.
Result SetAttributes(const char* path, uint16_t handle, uint32_t sub, const TrfsFileStatus* s) {
  uint8_t wire[TRFS_FILE_STATUS_SIZE];
  Call c;
  c.code = TRFS_REQ_SET_ATTRIBUTES;
  c.path1 = path;
  c.handle = handle;
  c.argument = sub;
  if (s) {
    trfs_file_status_store(s, wire);
    c.out = wire;
    c.outBytes = sizeof wire;
  }
  return Send(c);
}

Result SetWritable(const char* path, uint16_t handle, uint32_t mode) {
  TrfsFileStatus s = {};
  s.writable = (mode & 0x80) ? 1 : 0;
  return SetAttributes(path, handle, TRFS_ATTR_WRITABLE, &s);
}

// Without times the server takes its own clock; else the second time is the modification time.
Result SetTimes(const char* path, uint16_t handle, const FsTimeValue* times) {
  TrfsFileStatus s = {};
  if (times) s.modified = times[1].Seconds;
  return SetAttributes(path, handle, TRFS_ATTR_TIME, times ? &s : nullptr);
}

int32_t SetPermissions(const char* path, uint32_t mode) {
  NORMALISED(full, path);
  if (!Connected()) return -1;
  return Posix(SetWritable(full, TRFS_NO_HANDLE, mode)) < 0 ? -1 : 0;
}

int32_t SetPathTimes(const char* path, const FsTimeValue* times) {
  NORMALISED(full, path);
  if (!Connected()) return -1;
  return Posix(SetTimes(full, TRFS_NO_HANDLE, times)) < 0 ? -1 : 0;
}

// The limits the server's paths have: a value, or -1 with errno 22 for a name not known.
int32_t PathLimit(int32_t name, int32_t* value) {
  switch (name) {
    case kPathConfLinkMax:
    case kPathConfPipeBuffer:
    case kPathConfChownRestricted: *value = 1; return 0;
    case kPathConfNameMax: *value = int32_t(state.info.nameMax ? state.info.nameMax : 31); return 0;
    case kPathConfPathMax: *value = int32_t(state.info.pathMax ? state.info.pathMax : 511); return 0;
    case kPathConfSyncIo: *value = 0; return 0;
    default: return kEINVAL;
  }
}

int32_t PathConf(const char*, int32_t name) {
  int32_t value = 0;
  return Failed(PathLimit(name, &value)) ? -1 : value;
}

int32_t Rename(const char* from, const char* to) {
  NORMALISED(a, from);
  NORMALISED(b, to);
  if (!Connected()) return -1;
  Call c;
  c.code = TRFS_REQ_RENAME;
  c.path1 = a;
  c.path2 = b;
  return Posix(Send(c)) < 0 ? -1 : 0;
}

int32_t Sync() {
  if (!Connected()) return -1;
  Call c;
  c.code = TRFS_REQ_SYNC;
  return Posix(Send(c)) < 0 ? -1 : 0;
}

int32_t Access(const char* path, uint32_t mode) {
  StatRecord record;
  int32_t e = (mode & ~7u) ? kEINVAL : Stat(path, &record) != 0 ? -1
                                                                 : fsclient_access_errno(record, mode);
  if (e > 0) SetErrno(e);
  return e ? -1 : 0;
}

int32_t ChangeDirectory(const char* path) {
  StatRecord record;
  if (Stat(path, &record) != 0) return -1;
  if ((record.Mode & kModeTypeMask) != kModeDirectory) {
    SetErrno(kENOTDIR);
    return -1;
  }
  NORMALISED(full, path);
  uint32_t length = uint32_t(strlen(full));
  if (length + 1 > sizeof state.cwd) {
    SetErrno(kENAMETOOLONG);
    return -1;
  }
  memcpy(state.cwd, full, length + 1);
  state.cwdLength = length;
  return 0;
}

char* CurrentDirectory(char* buffer, uint32_t size) {
  if (!buffer || size < state.cwdLength + 1) {
    SetErrno(kERANGE);
    return nullptr;
  }
  memcpy(buffer, state.cwd, state.cwdLength);
  buffer[state.cwdLength] = 0;
  return buffer;
}

// ---- open files ----

int32_t Moved(uint32_t code, uint32_t handle, void* buffer, const void* data, uint32_t* count,
              uint64_t offset) {
  uint32_t done = 0;
  int32_t answer = 0;
  while (done < *count) {
    uint32_t piece = *count - done;
    if (piece > MaxData()) piece = MaxData();
    Call c;
    c.code = code;
    c.handle = uint16_t(handle);
    c.offset = offset == ~0ull ? offset : offset + done;
    if (code == TRFS_REQ_READ) {
      c.in = static_cast<uint8_t*>(buffer) + done;
      c.room = piece;
    } else {
      c.out = static_cast<const uint8_t*>(data) + done;
      c.outBytes = piece;
    }
    Result r = Send(c);
    answer = Ops(r);
    if (answer || r.value <= 0) break;
    done += uint32_t(r.value);
    if (uint32_t(r.value) < piece) break;
  }
  *count = done;
  return answer;
}

int32_t Read(uint32_t, uint32_t handle, void* buffer, uint32_t* count) {
  return Moved(TRFS_REQ_READ, handle, buffer, nullptr, count, ~0ull);
}
int32_t Write(uint32_t, uint32_t handle, const void* buffer, uint32_t* count) {
  return Moved(TRFS_REQ_WRITE, handle, nullptr, buffer, count, ~0ull);
}
int32_t ReadAt(uint32_t, uint32_t handle, void* buffer, uint32_t* count, int64_t offset) {
  if (offset < 0) return -kEINVAL;
  return Moved(TRFS_REQ_READ, handle, buffer, nullptr, count, uint64_t(offset));
}
int32_t WriteAt(uint32_t, uint32_t handle, const void* buffer, uint32_t* count, int64_t offset) {
  if (offset < 0) return -kEINVAL;
  return Moved(TRFS_REQ_WRITE, handle, nullptr, buffer, count, uint64_t(offset));
}

int32_t Seek(uint32_t, uint32_t handle, int64_t* offset, int32_t whence) {
  Call c;
  c.code = TRFS_REQ_SEEK;
  c.handle = uint16_t(handle);
  c.offset = uint64_t(*offset);
  c.argument = uint32_t(whence);
  Result r = Send(c);
  int32_t answer = Ops(r);
  if (answer == 0) *offset = r.value;
  return answer;
}

int32_t HandleRequest(uint32_t code, uint32_t handle, uint64_t offset = 0) {
  Call c;
  c.code = code;
  c.handle = uint16_t(handle);
  c.offset = offset;
  return Ops(Send(c));
}

int32_t Close(uint32_t, uint32_t handle) { return HandleRequest(TRFS_REQ_CLOSE, handle); }
int32_t FileSync(uint32_t, uint32_t handle) { return HandleRequest(TRFS_REQ_SYNC, handle); }
int32_t Truncate(uint32_t, uint32_t handle, int64_t length) {
  if (length < 0) return -kEINVAL;
  return HandleRequest(TRFS_REQ_TRUNCATE, handle, uint64_t(length));
}

int32_t FileStat(uint32_t, uint32_t handle, StatRecord* record) {
  return -StatusOf(nullptr, uint16_t(handle), record);
}

int32_t FileVolumeStatus(uint32_t, uint32_t handle, FsVolumeRecord* record) {
  return -VolumeStatusOf(nullptr, uint16_t(handle), record);
}

int32_t FileSetPermissions(uint32_t, uint32_t handle, uint32_t mode) {
  return Ops(SetWritable(nullptr, uint16_t(handle), mode));
}

int32_t FileSetTimes(uint32_t, uint32_t handle, const FsTimeValue* times) {
  return Ops(SetTimes(nullptr, uint16_t(handle), times));
}

int32_t FilePathConf(uint32_t, uint32_t, int32_t name, int32_t* value) {
  return -PathLimit(name, value);
}

// Only the server's request group 0x70; the command goes in the argument word, and the
// argument's data (its length in bits 16-28) comes back when bit 0x40000000 asks for it, else
// goes out.
int32_t DeviceControl(uint32_t, uint32_t handle, uint32_t request, void* argument) {
  if (((request >> 8) & 0xFF) != 0x70) return -kEINVAL;
  Call c;
  c.code = TRFS_REQ_DEVICE_CONTROL;
  c.handle = uint16_t(handle);
  c.argument = request & 0xFF;
  uint32_t length = argument ? (request >> 16) & 0x1FFF : 0;
  if (request & 0x40000000) {
    c.in = argument;
    c.room = length;
  } else {
    c.out = argument;
    c.outBytes = length;
  }
  return Ops(Send(c));
}

// The open directory becomes the current directory (its path as the server gives it) and
// this file system the current one.
int32_t FileChangeDirectory(uint32_t, uint32_t handle) {
  StatRecord record;
  if (int32_t e = StatusOf(nullptr, uint16_t(handle), &record)) return -e;
  if ((record.Mode & kModeTypeMask) != kModeDirectory) return -kENOTDIR;
  char path[kCwdBytes];
  Call c;
  c.code = TRFS_REQ_PATH_OF_HANDLE;
  c.handle = uint16_t(handle);
  c.in = path;
  c.room = sizeof path;
  Result r = Send(c);
  if (int32_t answer = Ops(r)) return answer;
  // The length counts the NUL, which must be where it says.
  if (r.value < 2 || r.value > int64_t(r.length) || path[r.value - 1] != 0) return -kEIO;
  memcpy(state.cwd, path, uint32_t(r.value));
  state.cwdLength = uint32_t(r.value) - 1;
  SetCurrentFileSystem(&trfs_ops);
  return 0;
}

// truncate by path: an open for writing (so a read-only file is refused as by open), the
// truncate of the handle and its close.
int32_t TruncatePath(const char* path, int64_t length) {
  if (length < 0) return Failed(kEINVAL);
  FileOps* ops = nullptr;
  int32_t handle = Open(path, kOpenWriteOnly, 0, &ops);
  if (handle < 0) return -1;
  int32_t answer = Truncate(0, uint32_t(handle), length);
  int32_t closed = Close(0, uint32_t(handle));
  if (!answer) answer = closed;
  return Failed(-answer);
}

// The server's 64-byte records converted in place, front to back, into DirectoryEntry
// records; each record length counts the name's NUL, so no NUL falls into the next record.
int32_t Entries(uint32_t, uint32_t handle, void* buffer, uint32_t* length) {
  uint32_t room = *length - *length % kDirRecord;
  if (room > MaxData()) room = MaxData();
  *length = 0;
  if (room == 0) return 0;
  Call c;
  c.code = TRFS_REQ_READ_DIRECTORY;
  c.handle = uint16_t(handle);
  c.in = buffer;
  c.room = room;
  Result r = Send(c);
  int32_t answer = Ops(r);
  if (answer) return answer;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint32_t records = uint32_t(r.value) / kDirRecord, out = 0;
  for (uint32_t i = 0; i < records; i++) {
    const uint8_t* in = bytes + i * kDirRecord;
    uint32_t item = uint32_t(in[0]) << 24 | in[1] << 16 | in[2] << 8 | in[3];
    uint32_t type = uint32_t(in[8]) << 24 | in[9] << 16 | in[10] << 8 | in[11];
    char name[32];
    memcpy(name, in + 0x20, 31);
    name[31] = 0;
    uint32_t nameLength = uint32_t(strlen(name));
    uint32_t record = (8 + nameLength + 1 + 3) & ~3u;
    // The converted record is never longer than the one it comes from, and starts no later.
    uint8_t* to = bytes + out;
    memcpy(to, &item, 4);
    uint16_t recordLength = uint16_t(record);
    memcpy(to + 4, &recordLength, 2);
    to[6] = type == 2 ? 4 : 8;
    to[7] = uint8_t(nameLength);
    memmove(to + 8, name, nameLength + 1);
    memset(to + 9 + nameLength, 0, record - 9 - nameLength);
    out += record;
  }
  *length = out;
  return 0;
}

int32_t NotSupported() { return Failed(kENOTSUP); }

void FillTables() {
  for (uint32_t slot = 1; slot < 37; slot++) trfs_ops.Set(slot, &NotSupported);
  trfs_ops.Set(kFsOpen, &Open);
  trfs_ops.Set(kFsCreate, &Create);
  trfs_ops.Set(kFsUnlink, &Unlink);
  trfs_ops.Set(kFsMakeDirectory, &MakeDirectory);
  trfs_ops.Set(kFsRemoveDirectory, &RemoveDirectory);
  trfs_ops.Set(kFsStat, &Stat);
  trfs_ops.Set(kFsLinkStatus, &Stat);
  trfs_ops.Set(kFsVolumeStatus, &VolumeStatus);
  trfs_ops.Set(kFsAllVolumes, &AllVolumes);
  trfs_ops.Set(kFsRename, &Rename);
  trfs_ops.Set(kFsSync, &Sync);
  trfs_ops.Set(kFsTruncate, &TruncatePath);
  trfs_ops.Set(kFsAccess, &Access);
  trfs_ops.Set(kFsSetPermissions, &SetPermissions);
  trfs_ops.Set(kFsSetLinkPermissions, &SetPermissions);
  trfs_ops.Set(kFsChangeDirectory, &ChangeDirectory);
  trfs_ops.Set(kFsCurrentDirectory, &CurrentDirectory);
  trfs_ops.Set(kFsPathConf, &PathConf);
  trfs_ops.Set(kFsSetTimes, &SetPathTimes);
  trfs_ops.Set(kFsSetLinkTimes, &SetPathTimes);
  InitializeFileOps(&trfs_files);
  trfs_files.Set(kFileRead, &Read);
  trfs_files.Set(kFileWrite, &Write);
  trfs_files.Set(kFileSeek, &Seek);
  trfs_files.Set(kFileClose, &Close);
  trfs_files.Set(kFileStat, &FileStat);
  trfs_files.Set(kFileVolumeStatus, &FileVolumeStatus);
  trfs_files.Set(kFileSync, &FileSync);
  trfs_files.Set(kFileDeviceControl, &DeviceControl);
  trfs_files.Set(kFileTruncate, &Truncate);
  trfs_files.Set(kFileDirectoryEntries, &Entries);
  trfs_files.Set(kFileReadAt, &ReadAt);
  trfs_files.Set(kFileWriteAt, &WriteAt);
  trfs_files.Set(kFileSetPermissions, &FileSetPermissions);
  trfs_files.Set(kFileChangeDirectory, &FileChangeDirectory);
  trfs_files.Set(kFilePathConf, &FilePathConf);
  trfs_files.Set(kFileSetTimes, &FileSetTimes);
}

int32_t Mount() {
  FillTables();
  Error error = ResourceNotAvailable;
  Object connection = 0;
  const Time eighth = {0, 1u << 29};
  for (uint32_t attempt = 0; attempt < kConnectAttempts; attempt++) {
    if (attempt) Sleep(&eighth);
    error = ProcureResource(&connection, "TRFSClientConnection", nullptr);
    if (error != ResourceNotAvailable) break;
  }
  if (error != Success) {
    // The standard error stream: the kernel console in the kernel's copy.
    fputs(error == ResourceNotAvailable ? "Timed out trying to connect to TRFS server\n"
                                        : "Failed to connect to TRFS server\n",
          stderr);
    return -1;
  }
  state.connection = connection;
  uint8_t wire[TRFS_SERVER_INFO_SIZE];
  Call c;
  c.code = TRFS_REQ_SERVER_INFO;
  c.in = wire;
  c.room = sizeof wire;
  Result r = Send(c);
  if (r.status || r.value != TRFS_SERVER_INFO_SIZE) {
    state.connection = 0;
    return -1;
  }
  trfs_server_info_load(&state.info, wire);
  state.syntax = state.info.syntaxFlags & 7;
  if (state.syntax & TRFS_SYNTAX_TWO_SLASHES) state.syntax = TRFS_SYNTAX_TWO_SLASHES;
  else if (state.syntax & TRFS_SYNTAX_ONE_SLASH) state.syntax = TRFS_SYNTAX_ONE_SLASH;
  else state.syntax = TRFS_SYNTAX_DISK_COLON;
  if (state.syntax == TRFS_SYNTAX_DISK_COLON) TrfsClientFileSystem.Flags |= kFileSystemAnyPrefix;
  char names[4 * 10] = {};
  Call n;
  n.code = TRFS_REQ_DISK_NAMES;
  n.argument = 4;
  n.entrySize = 10;
  n.in = names;
  n.room = sizeof names;
  r = Send(n);
  for (int64_t i = 0; r.status == 0 && i < r.value / 10; i++) {
    names[i * 10 + 9] = 0;
    AddFileSystemPrefix("trfs", names + i * 10);
  }
  Call d;
  d.code = TRFS_REQ_INITIAL_DIRECTORY;
  d.in = state.cwd;
  d.room = sizeof state.cwd - 1;
  r = Send(d);
  int64_t length = r.status == 0 && r.value > 0 ? r.value : 0;
  if (length >= int64_t(sizeof state.cwd)) length = 0;
  state.cwd[length] = 0;
  state.cwdLength = uint32_t(length);
  return r.status ? -1 : 0;
}

}  // namespace

FileSystemEntry TrfsClientFileSystem = {&trfs_ops, "trfs", 0, 4, 10, &prefixes[0][0]};


// First of the image's file systems (the root and the first current one), ahead of
// "hostiomount" by its list key whatever the link order: in the kernel's list and in the
// AddressSpace start-up's.
FSCLIENT_LIST_ENTRY(1, TrfsClientFileSystem);
