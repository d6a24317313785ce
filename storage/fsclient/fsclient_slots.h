#pragma once
// The slots of the clients' tables that neither the switch nor the descriptor layer calls, by
// name, with the forms the clients give them; the images' own code (and the tests) reach them
// through the tables.
#include "oslib/posix/file_system_switch.h"

enum FsClientSlot : uint32_t {
  kFsCreate = 2,
  kFsLinkStatus = 10,
  kFsVolumeStatus = 11,
  kFsAllVolumes = 12,
  kFsTruncate = 15,
  kFsAccess = 16,
  kFsSetPermissions = 17,
  kFsSetLinkPermissions = 18,
  kFsPathConf = 25,
  kFsSetTimes = 27,
  kFsSetLinkTimes = 28,
};

enum FsClientFileSlot : uint32_t {
  kFileVolumeStatus = 6,
  kFileSync = 7,
  kFileDeviceControl = 8,
  kFileReadAt = 16,
  kFileWriteAt = 17,
  kFileSetPermissions = 18,
  kFileChangeDirectory = 20,
  kFilePathConf = 21,
  kFileSetTimes = 23,
};

// The file system's status record of slots 11 and 12 and of an open file's slot 6: native
// words, zero-filled first.
struct FsVolumeRecord {
  uint16_t Magic;  // kFsVolumeMagic
  uint16_t Zero;
  uint32_t BlockSize;
  uint32_t MaxData;    // the most data of one request
  uint32_t Total;      // items in use and free
  uint32_t Free[4];    // free items, four times
  uint8_t Unused[0x1C];
  char Type[16];       // the file system's name
  char MountPath[90];  // the volume's path: prefix, disk, separator, volume
  char Label[90];      // the disk's label, ':', the volume's name
};
static_assert(sizeof(FsVolumeRecord) == 0x100, "the status record is 256 bytes");
static_assert(offsetof(FsVolumeRecord, Type) == 0x3C, "the type name is at 0x3C");
static_assert(offsetof(FsVolumeRecord, MountPath) == 0x4C, "the mount path is at 0x4C");
static_assert(offsetof(FsVolumeRecord, Label) == 0xA6, "the label is at 0xA6");
constexpr uint16_t kFsVolumeMagic = 0x5452;

// A time value of the set-times slots: seconds and microseconds; the second of the two given
// is the modification time.
struct FsTimeValue {
  uint32_t Seconds;
  uint32_t Microseconds;
};

// pathconf names the clients answer.
enum : int32_t {
  kPathConfLinkMax = 1,
  kPathConfNameMax = 4,
  kPathConfPathMax = 5,
  kPathConfPipeBuffer = 7,
  kPathConfChownRestricted = 8,
  kPathConfSyncIo = 14,
};

typedef int32_t (*FsVolumeStatusOp)(const char* path, FsVolumeRecord* record);
typedef int32_t (*FsAllVolumesOp)(FsVolumeRecord* buffer, uint32_t size);
typedef int32_t (*FsTruncateOp)(const char* path, int64_t length);
typedef int32_t (*FsPathConfOp)(const char* path, int32_t name);
typedef int32_t (*FsSetTimesOp)(const char* path, const FsTimeValue* times);
typedef int32_t (*FileVolumeStatusOp)(uint32_t context, uint32_t handle, FsVolumeRecord* record);
typedef int32_t (*FileSyncOp)(uint32_t context, uint32_t handle);
typedef int32_t (*FileDeviceControlOp)(uint32_t context, uint32_t handle, uint32_t request,
                                       void* argument);
typedef int32_t (*FileReadAtOp)(uint32_t context, uint32_t handle, void* buffer, uint32_t* count,
                                int64_t offset);
typedef int32_t (*FileWriteAtOp)(uint32_t context, uint32_t handle, const void* buffer,
                                 uint32_t* count, int64_t offset);
typedef int32_t (*FileSetPermissionsOp)(uint32_t context, uint32_t handle, uint32_t mode);
typedef int32_t (*FileChangeDirectoryOp)(uint32_t context, uint32_t handle);
typedef int32_t (*FilePathConfOp)(uint32_t context, uint32_t handle, int32_t name,
                                  int32_t* value);
typedef int32_t (*FileSetTimesOp)(uint32_t context, uint32_t handle, const FsTimeValue* times);
