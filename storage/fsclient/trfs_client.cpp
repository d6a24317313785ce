// The TRFS client: each file-system operation is one or a few synchronous calls on the
// server's connection (the header, two paths, outgoing data; the reply and incoming data), built
// on the caller's stack, so calls of several tasks run side by side.
#include "storage/fsclient/trfs_client.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/directory.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/time/waiting.h"
#include "storage/fsclient/fsclient_access.h"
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

struct Call {
  uint32_t code = 0;
  const char* path1 = nullptr;
  const char* path2 = nullptr;
  uint16_t handle = TRFS_NO_HANDLE;
  uint64_t offset = 0;
  uint32_t argument = 0;
  uint32_t entrySize = 0;
  const void* out = nullptr;
  uint32_t outBytes = 0;
  void* in = nullptr;
  uint32_t room = 0;
};

struct Result {
  int32_t status;  // 0: the call went through; else the kernel's status
  int64_t value;
  uint32_t error;
  uint32_t length;  // reply data received
};

Result Send(const Call& c) {
  Result r = {0, -1, 0, 0};
  TrfsRequestHeader h = {};
  h.code = c.code;
  uint32_t p1 = c.path1 ? uint32_t(strlen(c.path1)) + 1 : 0;
  uint32_t p2 = c.path2 ? uint32_t(strlen(c.path2)) + 1 : 0;
  trfs_object_ref_fill(&h.ref1, c.path1 ? TRFS_NO_HANDLE : c.handle, uint32_t(uintptr_t(c.path1)));
  trfs_object_ref_fill(&h.ref2, TRFS_NO_HANDLE, uint32_t(uintptr_t(c.path2)));
  h.offsetHigh = uint32_t(c.offset >> 32);
  h.offsetLow = uint32_t(c.offset);
  h.argument = c.argument;
  h.entrySize = c.entrySize;
  h.path1Length = p1;
  h.path2Length = p2;
  h.dataLength = c.outBytes ? c.outBytes : c.room;
  uint8_t header[TRFS_HEADER_SIZE];
  trfs_request_header_store(&h, header);
  uint8_t reply[TRFS_REPLY_SIZE] = {};
  MessageBuffer list[6] = {
      {kBufferData, uint32_t(uintptr_t(header)), TRFS_HEADER_SIZE, 0},
      {kBufferData, uint32_t(uintptr_t(c.path1)), p1, 0},
      {kBufferData, uint32_t(uintptr_t(c.path2)), p2, 0},
      {kBufferData | kBufferLastInput, uint32_t(uintptr_t(c.out)), c.outBytes, 0},
      {kBufferData, uint32_t(uintptr_t(reply)), sizeof reply, 0},
      {kBufferData | kBufferMayTruncate | kBufferLast, uint32_t(uintptr_t(c.in)), c.room, 0}};
  r.status = SynchronousSend(state.connection, list);
  if (r.status != 0) return r;
  TrfsReply rep;
  trfs_reply_load(&rep, reply);
  r.value = rep.result;
  r.error = rep.error;
  r.length = list[5].Transferred < c.room ? list[5].Transferred : c.room;
  return r;
}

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

// Status by path or handle: 0 or an errno.
int32_t StatusOf(const char* path, uint16_t handle, StatRecord* record) {
  uint8_t wire[TRFS_FILE_STATUS_SIZE];
  Call c;
  c.code = TRFS_REQ_STATUS;
  c.path1 = path;
  c.handle = handle;
  c.in = wire;
  c.room = sizeof wire;
  Result r = Send(c);
  if (r.status) return TransportErrno(r.status);
  if (r.value == -1) return int32_t(r.error);
  if (r.length != sizeof wire) return kEIO;
  TrfsFileStatus s;
  trfs_file_status_load(&s, wire);
  ToStat(s, record);
  return 0;
}

int32_t Stat(const char* path, StatRecord* record) {
  NORMALISED(full, path);
  if (!record) {
    SetErrno(kEFAULT);
    return -1;
  }
  if (!Connected()) return -1;
  if (int32_t e = StatusOf(full, TRFS_NO_HANDLE, record)) {
    SetErrno(e);
    return -1;
  }
  return 0;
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
    uint32_t most = state.info.maxData ? state.info.maxData : TRFS_MAX_DATA;
    if (piece > most) piece = most;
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
  int32_t e = StatusOf(nullptr, uint16_t(handle), record);
  return e ? -e : 0;
}

// The server's 64-byte records converted in place, front to back, into DirectoryEntry
// records; each record length counts the name's NUL, so no NUL falls into the next record.
int32_t Entries(uint32_t, uint32_t handle, void* buffer, uint32_t* length) {
  uint32_t room = *length - *length % kDirRecord;
  uint32_t most = state.info.maxData ? state.info.maxData : TRFS_MAX_DATA;
  if (room > most) room = most;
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

void FillTables() {
  trfs_ops.Set(kFsOpen, &Open);
  trfs_ops.Set(2, &Create);
  trfs_ops.Set(kFsUnlink, &Unlink);
  trfs_ops.Set(kFsMakeDirectory, &MakeDirectory);
  trfs_ops.Set(kFsRemoveDirectory, &RemoveDirectory);
  trfs_ops.Set(kFsStat, &Stat);
  trfs_ops.Set(10, &Stat);
  trfs_ops.Set(kFsRename, &Rename);
  trfs_ops.Set(kFsSync, &Sync);
  trfs_ops.Set(16, &Access);
  trfs_ops.Set(kFsChangeDirectory, &ChangeDirectory);
  trfs_ops.Set(kFsCurrentDirectory, &CurrentDirectory);
  InitializeFileOps(&trfs_files);
  trfs_files.Set(kFileRead, &Read);
  trfs_files.Set(kFileWrite, &Write);
  trfs_files.Set(kFileSeek, &Seek);
  trfs_files.Set(kFileClose, &Close);
  trfs_files.Set(kFileStat, &FileStat);
  trfs_files.Set(7, &FileSync);
  trfs_files.Set(kFileTruncate, &Truncate);
  trfs_files.Set(kFileDirectoryEntries, &Entries);
  trfs_files.Set(16, &ReadAt);
  trfs_files.Set(17, &WriteAt);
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
    WriteConsoleString(error == ResourceNotAvailable
                           ? "Timed out trying to connect to TRFS server\n"
                           : "Failed to connect to TRFS server\n");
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
// "hostiomount" by its list key whatever the link order.
__attribute__((section(".list.startup_fs.1.1"), used))
FileSystemEntry* const TrfsClientStartupEntry = &TrfsClientFileSystem;
