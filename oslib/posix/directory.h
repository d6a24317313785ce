// Directory streams: the records a file's getdirents operation fills, read one by one.
#pragma once

#include "oslib/posix/file_ops.h"

POSIX_BEGIN

// One getdirents record: the name follows from byte 8 (not terminated in the server's buffer).
struct DirectoryEntry {
  uint32_t Inode;  // 0: a free record, skipped
  uint16_t RecordLength;
  uint8_t Type;
  uint8_t NameLength;
  char Name[256];
};
constexpr uint32_t kDirectoryEntryHeader = 8;
static_assert(offsetof(DirectoryEntry, Name) == kDirectoryEntryHeader, "names start at byte 8");

constexpr uint32_t kDirectoryBufferBytes = 1024;
struct DirectoryStream {
  int32_t Descriptor;
  uint8_t Buffer[kDirectoryBufferBytes];
  uint32_t Valid;
  uint8_t* Current;  // null: the buffer is used up
};
static_assert(sizeof(DirectoryStream) == 1036, "DirectoryStream is 1036 bytes");

POSIX_C DirectoryStream* opendir(const char* path);
POSIX_C int32_t readdir_r(DirectoryStream* stream, DirectoryEntry* entry,
                          DirectoryEntry** result);
POSIX_C DirectoryEntry* readdir(DirectoryStream* stream);
POSIX_C int32_t closedir(DirectoryStream* stream);

POSIX_END
