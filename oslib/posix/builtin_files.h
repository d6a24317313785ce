// The two kinds of file every image has: the null device and the kernel console (one FileOps,
// told apart by the handle), and the host's files reached through the debugger's builtin calls.
#pragma once

#include "oslib/posix/file_ops.h"

POSIX_BEGIN

// The builtin host calls (words << 16 | function).
enum BuiltinCode : uint32_t {
  kHostRead = 0x40000,
  kHostWrite = 0x40001,
  kHostOpen = 0x30004,
  kHostOpenCreate = 0x40004,
  kHostClose = 0x20005,
  kHostCreate = 0x30006,
  kHostSeek = 0x40007,
  kHostUnlink = 0x20008,
  kHostRename = 0x30009,
  kHostStat = 0x3000B,
  kHostControl = 0x40012,
};

// This library's open flags (the host's differ for create, truncate and exclusive).
constexpr uint32_t kOpenReadOnly = 0, kOpenWriteOnly = 1, kOpenReadWrite = 2,
                   kOpenAccessMask = 3, kOpenAppend = 0x8, kOpenCreate = 0x200,
                   kOpenTruncate = 0x400, kOpenExclusive = 0x800;
// The host's: 0x100 create, 0x200 truncate, 0x400 exclusive; the rest as ours.
uint32_t HostOpenFlags(uint32_t flags);

int32_t HostOpen(const char* path, uint32_t flags);
int32_t HostCreate(const char* path, uint32_t mode);
int32_t HostStat(const char* path, StatRecord* record);
int32_t HostStatDirect(const char* path, StatRecord* record);
int32_t HostUnlink(const char* path);
int32_t HostRename(const char* from, const char* to);

POSIX_END
