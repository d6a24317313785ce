// FileOps: the table of operations of one kind of open file.  Word 0 is the kind's context
// word, passed first to every operation; words 1-31 are operations.  Every operation answers 0
// for success, -e for failure with errno e, or a positive value for a failure whose errno the
// operation already stored.
#pragma once

#include "oslib/posix/posix_scope.h"

POSIX_BEGIN

// The standard library's 104-byte file-status record.
struct StatRecord {
  uint32_t Device;
  uint32_t Inode;
  uint32_t Mode;
  uint32_t Links;
  uint32_t Owner;
  uint32_t Group;
  uint32_t SpecialDevice;
  uint32_t Reserved1;
  uint64_t Size;
  uint32_t AccessTime;
  uint32_t Reserved2;
  uint32_t ModificationTime;
  uint32_t Reserved3;
  uint32_t ChangeTime;
  uint32_t Reserved4;
  uint32_t BlockSize;
  uint32_t Blocks;
  uint32_t Generation;
  uint32_t Spare[7];
};
static_assert(sizeof(StatRecord) == 104, "StatRecord is 104 bytes");
static_assert(offsetof(StatRecord, Mode) == 8, "the mode is the third word");
constexpr uint32_t kModeTypeMask = 0xF000, kModeDirectory = 0x4000, kModeRegular = 0x8000,
                   kModeCharacter = 0x2000;

enum FileOpsSlot : uint32_t {
  kFileRead = 1,
  kFileWrite = 2,
  kFileSeek = 3,
  kFileClose = 4,
  kFileStat = 5,
  kFileControl = 9,
  kFileTruncate = 10,
  kFileDirectoryEntries = 11,
  kFileDuplicate = 15,
  kFileHandOver = 25,
  kFileGetTerminal = 26,
  kFileSetTerminal = 27,
};

typedef int32_t (*FileReadOp)(uint32_t context, uint32_t handle, void* buffer, uint32_t* count);
typedef int32_t (*FileWriteOp)(uint32_t context, uint32_t handle, const void* buffer,
                               uint32_t* count);
typedef int32_t (*FileSeekOp)(uint32_t context, uint32_t handle, int64_t* offset, int32_t whence);
typedef int32_t (*FileCloseOp)(uint32_t context, uint32_t handle);
typedef int32_t (*FileStatOp)(uint32_t context, uint32_t handle, StatRecord* record);
typedef int32_t (*FileControlOp)(uint32_t context, uint32_t handle, int32_t command,
                                 uint32_t argument, int32_t* result);
typedef int32_t (*FileTruncateOp)(uint32_t context, uint32_t handle, int64_t length);
typedef int32_t (*FileEntriesOp)(uint32_t context, uint32_t handle, void* buffer,
                                 uint32_t* length);
typedef int32_t (*FileDuplicateOp)(uint32_t context, uint32_t handle, uint32_t* new_handle);
typedef int32_t (*FileHandOverOp)(uint32_t zero, uint32_t object, uint32_t count,
                                  uint32_t* handles);
typedef int32_t (*FileGetTerminalOp)(uint32_t context, uint32_t handle, void* settings);
typedef int32_t (*FileSetTerminalOp)(uint32_t context, uint32_t handle, int32_t action,
                                     const void* settings);

struct FileOps {
  uintptr_t Word[32];

  uint32_t Context() const { return uint32_t(Word[0]); }
  template <typename Op>
  Op Slot(uint32_t slot) const { return reinterpret_cast<Op>(Word[slot]); }
  template <typename Op>
  void Set(uint32_t slot, Op op) { Word[slot] = reinterpret_cast<uintptr_t>(op); }
};
static_assert(sizeof(FileOps) == 32 * 4, "FileOps is 32 words");

// The defaults: errno 89 (result 1) for slots 1-23 and 29, errno 25 (result 1) for 26-28, and
// no operation in 24, 25, 30 and 31.
int32_t FileOpNotSupported();
int32_t FileOpNotTerminal();
void InitializeFileOps(FileOps* table);

// The caller's side of the result convention: 0 stays 0; -e stores errno e; a positive result
// keeps the operation's errno, or stores fallback (5, or 9 for the terminal calls) when it is 0.
// Answers whether the operation succeeded.
bool FileOpSucceeded(int32_t result, int32_t fallback = kEIO);

POSIX_END
