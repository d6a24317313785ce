// The file-system switch: a path that starts with a prefix a file system registered goes to
// it; other absolute paths go to the root file system, relative ones to the current one.  An
// image without file systems sends paths to the host's files.
#pragma once

#include "oslib/posix/file_ops.h"

POSIX_BEGIN

enum FileSystemSlot : uint32_t {
  kFsMount = 0,
  kFsOpen = 1,
  kFsUnlink = 3,
  kFsMakeDirectory = 6,
  kFsRemoveDirectory = 7,
  kFsStat = 9,
  kFsRename = 13,
  kFsSync = 14,
  kFsChangeDirectory = 23,
  kFsCurrentDirectory = 24,
};

typedef int32_t (*FsMountOp)();
typedef int32_t (*FsOpenOp)(const char* path, uint32_t flags, uint32_t mode, FileOps** ops);
typedef int32_t (*FsPathOp)(const char* path);
typedef int32_t (*FsPathModeOp)(const char* path, uint32_t mode);
typedef int32_t (*FsStatOp)(const char* path, StatRecord* record);
typedef int32_t (*FsRenameOp)(const char* from, const char* to);
typedef char* (*FsCurrentDirectoryOp)(char* buffer, uint32_t size);

// 37 operations, no context word: the switch calls the slots above with the paths directly.
struct FileSystemOps {
  uintptr_t Word[37];
  template <typename Op>
  Op Slot(uint32_t slot) const { return reinterpret_cast<Op>(Word[slot]); }
  template <typename Op>
  void Set(uint32_t slot, Op op) { Word[slot] = reinterpret_cast<uintptr_t>(op); }
};
static_assert(sizeof(FileSystemOps) == 37 * 4, "FileSystemOps is 37 words");

constexpr uint32_t kFileSystemAnyPrefix = 1;

struct FileSystemEntry {
  FileSystemOps* Ops;
  const char* Name;
  uint32_t Flags;
  uint16_t PrefixCount;
  uint16_t PrefixSize;  // bytes of one slot, its NUL included
  char* Prefixes;       // PrefixCount slots of PrefixSize bytes; an empty slot starts with NUL
};
static_assert(sizeof(FileSystemEntry) == 20, "FileSystemEntry is 20 bytes");

// A hook: the kernel's start-up and the AddressSpace start-up install their lists through it
// when the switch is linked.
void InstallFileSystems(FileSystemEntry** entries) __attribute__((weak));
FileSystemEntry* FindFileSystemForPath(const char* path);
FileSystemOps* FileSystemForPath(const char* path);
void SetCurrentFileSystem(FileSystemOps* ops);
FileSystemOps* GetCurrentFileSystem();
FileSystemOps* GetRootFileSystem();
bool FileSystemsInstalled();
FileSystemEntry* FindFileSystemByName(const char* name);
FileSystemOps* AddFileSystemPrefix(const char* name, const char* prefix);
void SyncAllFileSystems();

// The file-creation mask (never changed).
extern uint32_t FileCreationMask;

POSIX_END
