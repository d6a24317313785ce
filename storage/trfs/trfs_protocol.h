#pragma once
// The TRFS request protocol: the records that travel on "TRFSClientConnection", the request
// codes, and the server's acceptance of a received request.  On the wire every field is
// big-endian; the records below are the native forms, moved to and from their wire bytes by the
// helpers here, so their field order and widths are the wire's.
#include <stddef.h>
#include <stdint.h>

enum TrfsRequestCode : uint32_t {
  TRFS_REQ_SERVER_INFO = 1,
  TRFS_REQ_DISK_NAMES = 2,
  TRFS_REQ_INITIAL_DIRECTORY = 3,
  TRFS_REQ_SYNC = 4,
  TRFS_REQ_UNUSED_5 = 5,
  TRFS_REQ_MKDIR = 6,
  TRFS_REQ_RMDIR = 7,
  TRFS_REQ_OPEN = 8,
  TRFS_REQ_CLOSE = 9,
  TRFS_REQ_UNLINK = 10,
  TRFS_REQ_RENAME = 11,
  TRFS_REQ_READ = 12,
  TRFS_REQ_WRITE = 13,
  TRFS_REQ_SEEK = 14,
  TRFS_REQ_TRUNCATE = 15,
  TRFS_REQ_READ_DIRECTORY = 16,
  TRFS_REQ_PATH_OF_HANDLE = 17,
  TRFS_REQ_STATUS = 18,
  TRFS_REQ_SET_ATTRIBUTES = 19,
  TRFS_REQ_VOLUME_STATUS = 20,
  TRFS_REQ_ALL_VOLUMES = 21,
  TRFS_REQ_UNUSED_22 = 22,
  TRFS_REQ_DEVICE_CONTROL = 23,
};

// Sizes of the parts of one call.
constexpr uint32_t TRFS_HEADER_SIZE = 0x50;
constexpr uint32_t TRFS_NAME_BUFFER = 0x200;
constexpr uint32_t TRFS_REPLY_SIZE = 16;
constexpr uint32_t TRFS_SERVER_INFO_SIZE = 0x40;
constexpr uint32_t TRFS_FILE_STATUS_SIZE = 0x20;
constexpr uint32_t TRFS_VOLUME_STATUS_SIZE = 0x80;
constexpr uint16_t TRFS_NO_HANDLE = 0xFFFF;
// The largest data part of one request (the server's data buffer).
constexpr uint32_t TRFS_MAX_DATA = 4096;

// Open flags (argument word of request 8).
enum : uint32_t {
  TRFS_OPEN_READ = 1,
  TRFS_OPEN_WRITE = 2,
  TRFS_OPEN_CREATE = 4,
  TRFS_OPEN_TRUNCATE = 8,
  TRFS_OPEN_APPEND = 0x10,
  TRFS_OPEN_EXCLUSIVE = 0x20,
  TRFS_OPEN_READ_ONLY_ITEM = 0x40,
};

// Attribute sub-operation flags (argument word of request 19).
enum : uint32_t { TRFS_ATTR_TIME = 1, TRFS_ATTR_WRITABLE = 2 };

// One object reference: 16 bytes of 0xFF, then the handle at 0x0A and the sender's path pointer
// at 0x0C.  The pointer only says whether a path was sent; the server never follows it.
struct TrfsObjectRef {
  uint8_t fill[10];
  uint16_t handle;
  uint32_t path;
};
static_assert(sizeof(TrfsObjectRef) == 16);

struct TrfsRequestHeader {
  uint32_t code;
  uint32_t priority;
  uint32_t weight;
  TrfsObjectRef ref1;
  TrfsObjectRef ref2;
  uint32_t reserved2c;
  uint32_t offsetHigh;
  uint32_t offsetLow;
  uint32_t argument;
  uint32_t entrySize;
  uint32_t path1Length;
  uint32_t path2Length;
  uint32_t dataLength;
  uint32_t reserved4c;
};
static_assert(sizeof(TrfsRequestHeader) == TRFS_HEADER_SIZE);
static_assert(offsetof(TrfsRequestHeader, ref1) == 0x0C);
static_assert(offsetof(TrfsRequestHeader, ref2) == 0x1C);
static_assert(offsetof(TrfsRequestHeader, offsetHigh) == 0x30);
static_assert(offsetof(TrfsRequestHeader, argument) == 0x38);
static_assert(offsetof(TrfsRequestHeader, path1Length) == 0x40);
static_assert(offsetof(TrfsRequestHeader, dataLength) == 0x48);

struct TrfsReply {
  int64_t result;
  uint32_t error;
  uint32_t dataLength;
};
static_assert(sizeof(TrfsReply) == TRFS_REPLY_SIZE);

struct TrfsServerInfo {
  uint32_t zero;
  uint32_t syntaxFlags;
  uint32_t nameMax;
  uint32_t pathMax;
  uint32_t blockSize;
  uint32_t maxData;
  uint32_t resizeStep;
  uint32_t unused[9];
};
static_assert(sizeof(TrfsServerInfo) == TRFS_SERVER_INFO_SIZE);

struct TrfsFileStatus {
  uint32_t item;
  uint32_t idWord;
  uint64_t size;
  uint32_t created;
  uint32_t modified;
  int8_t disk;
  int8_t volume;
  uint8_t directory;
  uint8_t writable;
  uint8_t zero[4];
};
static_assert(sizeof(TrfsFileStatus) == TRFS_FILE_STATUS_SIZE);
static_assert(offsetof(TrfsFileStatus, disk) == 0x18);

struct TrfsVolumeStatus {
  uint32_t itemLimit;
  uint32_t spareCount;
  uint32_t itemsInUse;
  uint32_t freeItems;
  uint8_t zero[0x28];
  char diskName[8];
  char diskLabel[32];
  char volumeName[32];
};
static_assert(sizeof(TrfsVolumeStatus) == TRFS_VOLUME_STATUS_SIZE);
static_assert(offsetof(TrfsVolumeStatus, diskName) == 0x38);
static_assert(offsetof(TrfsVolumeStatus, volumeName) == 0x60);

// Path-syntax flags of the server information.
enum : uint32_t {
  TRFS_SYNTAX_DISK_COLON = 1,
  TRFS_SYNTAX_TWO_SLASHES = 2,
  TRFS_SYNTAX_ONE_SLASH = 4,
  TRFS_SYNTAX_SEND_PRIORITY = 0x80,
};

// ---- wire codecs ----
void trfs_request_header_load(TrfsRequestHeader* h, const uint8_t* wire);
void trfs_request_header_store(const TrfsRequestHeader* h, uint8_t* wire);
void trfs_reply_load(TrfsReply* r, const uint8_t* wire);
void trfs_reply_store(const TrfsReply* r, uint8_t* wire);
void trfs_server_info_load(TrfsServerInfo* s, const uint8_t* wire);
void trfs_server_info_store(const TrfsServerInfo* s, uint8_t* wire);
void trfs_file_status_load(TrfsFileStatus* s, const uint8_t* wire);
void trfs_file_status_store(const TrfsFileStatus* s, uint8_t* wire);
void trfs_volume_status_load(TrfsVolumeStatus* s, const uint8_t* wire);
void trfs_volume_status_store(const TrfsVolumeStatus* s, uint8_t* wire);
// A sender's reference: all 0xFF, then the handle or the path pointer word.
void trfs_object_ref_fill(TrfsObjectRef* ref, uint16_t handle, uint32_t pathWord);

// ---- the server's view of one received request ----

// What arrived in each part (the receive's Transferred counts: a part longer than its buffer
// shows its whole length, of which only the buffer's room was kept).
struct TrfsReceived {
  const uint8_t* header;
  uint32_t headerBytes;
  char* names[2];  // the server's two name buffers, TRFS_NAME_BUFFER bytes each
  uint32_t nameBytes[2];
  uint32_t dataBytes;  // outgoing data received
};

// One accepted request, decoded.
struct TrfsRequest {
  TrfsRequestHeader header;
  // Each reference: a path (the server's name buffer, NUL-terminated inside its length) or a
  // handle (TRFS_NO_HANDLE: none).
  char* path[2];
  uint32_t pathLength[2];  // bytes including the NUL
  uint16_t handle[2];
  uint64_t offset;
  bool atPosition;    // offset -1: the handle's current position
  uint32_t dataIn;    // outgoing data bytes in the data buffer
  uint32_t room;      // incoming data room (0 when data was sent)
};

// Checks a received request and decodes it; 0 or the errno of its refusal (22 for a short
// header, a length that differs from what arrived, a room above the data buffer or a path
// without its NUL; 78 for a path longer than its buffer).
int trfs_request_accept(const TrfsReceived* in, uint32_t maxData, TrfsRequest* out);

// True for every errno a TRFS reply may carry.
bool trfs_protocol_errno_known(uint32_t error);
