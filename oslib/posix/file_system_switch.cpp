#include "oslib/posix/file_system_switch.h"

#include <string.h>

#include "oslib/posix/errno_calls.h"

POSIX_BEGIN

uint32_t FileCreationMask;

namespace {
FileSystemEntry** Installed;
FileSystemOps* Current;
FileSystemOps* Root;

const char* Slot(const FileSystemEntry* e, uint32_t i) { return e->Prefixes + i * e->PrefixSize; }

// The prefix starts the path and ends there, at a separator or at the path's end.  A prefix
// that fills its whole slot has no NUL there: it is read no further than the slot.
bool PrefixMatches(const FileSystemEntry* e, uint32_t i, const char* path) {
  const char* prefix = Slot(e, i);
  uint32_t length = 0;
  while (length < e->PrefixSize && prefix[length]) length++;
  if (length == 0) return false;
  if (strncmp(path, prefix, length) != 0) return false;
  char next = path[length];
  return next == 0 || next == '/' || next == '\\';
}

// Stores the prefix in the first empty slot; false when none is left.  A prefix longer than a
// slot can hold is cut off nowhere: it is refused (errno 78) rather than stored shortened.
bool StorePrefix(FileSystemEntry* e, const char* prefix, bool* too_long) {
  *too_long = strlen(prefix) + 1 > e->PrefixSize;
  if (*too_long) return false;
  for (uint32_t i = 0; i < e->PrefixCount; i++) {
    char* slot = e->Prefixes + i * e->PrefixSize;
    if (slot[0] == 0) {
      memcpy(slot, prefix, strlen(prefix) + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

void InstallFileSystems(FileSystemEntry** entries) {
  Installed = entries;
  // An empty list leaves the image with no file system: paths go to the host again.
  Current = Root = entries && entries[0] ? entries[0]->Ops : nullptr;
  for (FileSystemEntry** e = entries; e && *e; e++)
    if ((*e)->Ops && (*e)->Ops->Word[kFsMount]) (*e)->Ops->Slot<FsMountOp>(kFsMount)();
}

FileSystemEntry* FindFileSystemForPath(const char* path) {
  if (!path) return nullptr;
  for (FileSystemEntry** e = Installed; e && *e; e++)
    for (uint32_t i = 0; i < (*e)->PrefixCount; i++)
      if (PrefixMatches(*e, i, path)) return *e;
  return nullptr;
}

FileSystemOps* FileSystemForPath(const char* path) {
  if (FileSystemEntry* e = FindFileSystemForPath(path)) return e->Ops;
  if (!path || path[0] == '/') return Root;
  return Current;
}

void SetCurrentFileSystem(FileSystemOps* ops) { Current = ops; }
FileSystemOps* GetCurrentFileSystem() { return Current; }
FileSystemOps* GetRootFileSystem() { return Root; }
bool FileSystemsInstalled() { return Installed && Installed[0]; }

FileSystemEntry* FindFileSystemByName(const char* name) {
  if (!name) return nullptr;
  for (FileSystemEntry** e = Installed; e && *e; e++)
    if ((*e)->Name && strcmp((*e)->Name, name) == 0) return *e;
  return nullptr;
}

FileSystemOps* AddFileSystemPrefix(const char* name, const char* prefix) {
  FileSystemEntry* e = FindFileSystemByName(name);
  if (!e) {
    if (Root) return Root;
    SetErrno(Installed ? kENODEV : kENOTSUP);
    return nullptr;
  }
  if (!prefix) {
    SetErrno(kEFAULT);
    return nullptr;
  }
  if (!(e->Flags & kFileSystemAnyPrefix)) {
    // Only names of the form "//x" become prefixes of such a file system.
    if (prefix[0] != '/' || prefix[1] != '/' || strchr(prefix + 2, '/')) return e->Ops;
  }
  bool too_long = false;
  if (StorePrefix(e, prefix, &too_long)) return e->Ops;
  SetErrno(too_long ? kENAMETOOLONG : kEMFILE);
  return nullptr;
}

void SyncAllFileSystems() {
  bool root_done = false;
  for (FileSystemEntry** e = Installed; e && *e; e++) {
    FileSystemOps* ops = (*e)->Ops;
    if (!ops) continue;
    if (ops == Root) root_done = true;
    if (ops->Word[kFsSync]) ops->Slot<FsMountOp>(kFsSync)();
  }
  if (Root && !root_done && Root->Word[kFsSync]) Root->Slot<FsMountOp>(kFsSync)();
}

POSIX_END
