#pragma once
// Run-time records and calls of the TRFS core: parameters, disks and devices, conditions and
// locks, the block cache, mount, transactions, items, files, directories and paths.
#include <stddef.h>
#include <stdint.h>

#include "storage/trfs/trfs_format.h"
#include "storage/trfs/trfs_port.h"

// Errno values of the file system.
enum : int {
  TRFS_OK = 0,
  TRFS_EPERM = 1,
  TRFS_ENOENT = 2,
  TRFS_EIO = 5,
  TRFS_ENXIO = 6,
  TRFS_EBADF = 9,
  TRFS_EACCES = 13,
  TRFS_EBUSY = 16,
  TRFS_EEXIST = 17,
  TRFS_EXDEV = 18,
  TRFS_ENODEV = 19,
  TRFS_ENOTDIR = 20,
  TRFS_EISDIR = 21,
  TRFS_EINVAL = 22,
  TRFS_EMFILE = 24,
  TRFS_ENOSPC = 28,
  TRFS_ERANGE = 34,
  TRFS_ENAMETOOLONG = 78,
  TRFS_ENOTSUP = 89,
  TRFS_EWRONGKIND = 127,
  TRFS_ENOTEMPTY = 158,
  TRFS_EINCONSISTENT = 238,
};

// Internal invariants that no input can break; reported through the port.
#define TRFS_ASSERT(cond) \
  ((cond) ? (void)0 : trfs_port_assert_fail(#cond, __FILE__, __LINE__))

// Formats one "TRFS: " line onto the standard error stream.
void trfs_log(const char* format, ...) __attribute__((format(__printf__, 1, 2)));

// ---- parameters ----
struct TrfsParameters {
  uint32_t pathSyntax;  // 0 "disk:", 1 "//disk", 2 "/disk"
  uint32_t blockSize;
  uint32_t blockShift;
  uint32_t mapEntries;
  uint32_t mapShift;
  uint32_t direct;
  uint32_t perIndirect;
  uint32_t doubleCount;
  uint32_t tripleCount;
  uint32_t headerSize;
  uint32_t inlineCapacity;
  uint64_t shrinkStep;
  uint32_t cacheAlign;
};
// Derives every parameter from the block size and configuration flags (flag 2 selects path
// syntax 1, flag 4 syntax 2).  Fails with TRFS_EINVAL for a block size the format cannot use.
int trfs_parameters_init(TrfsParameters* p, uint32_t blockSize, uint32_t flags);

// ---- devices and disks ----
struct TrfsDevice;
struct TrfsDeviceOps {
  // Fills blockSize, maxTransfer, size and blockCount; 0 or an errno.
  int (*open)(TrfsDevice* device);
  // Transfers of whole device blocks; 0 or an errno.
  int (*read)(TrfsDevice* device, uint32_t deviceBlock, void* buffer, uint32_t bytes);
  int (*write)(TrfsDevice* device, uint32_t deviceBlock, const void* buffer, uint32_t bytes);
  int (*flush)(TrfsDevice* device);  // may be null
  // The contents of whole device blocks are no longer wanted (a store that keeps copies of
  // them may drop them); they read as before or as zeros until written again.  May be null; a
  // device answers TRFS_ENOTSUP when it has no such operation after all, and is not asked
  // again.  The core asks only for blocks that no committed root reaches.
  int (*discard)(TrfsDevice* device, uint32_t deviceBlock, uint32_t bytes);
};

struct TrfsDevice {
  TaskMutex mutex;
  char label[32];
  uint32_t blockSize;
  uint32_t maxTransfer;
  uint64_t size;
  uint32_t blockCount;
  TrfsDeviceOps ops;
  void* handle;  // the back-end's own record
};

struct TrfsCondition {
  int16_t count;
  uint8_t exclusive;
  uint8_t hasWaiters;
};
static_assert(sizeof(TrfsCondition) == 4);

struct TrfsSpare {
  uint32_t replaced;
  uint32_t spare;
};

// An item freed since the last commit, with the block it keeps: once a commit that leaves it
// free is durable, the block's contents are dead.
struct TrfsFreed {
  uint32_t item;
  uint32_t block;
};
constexpr uint32_t TRFS_MAX_FREED = 256;

struct TrfsDisk;
struct TrfsVolume {
  TrfsVolumeEntry entry;
  TrfsRootEntry committed;
  TrfsRootEntry working;
  uint32_t spareCapacity;
  uint32_t sparesAvailable;
  uint32_t sparesUsed;
  uint32_t sparesReserved;
  TrfsCondition lock;
  uint16_t exclusiveWanted;  // upgraders waiting: new shared holders wait behind them
  bool mounting;
  bool committing;
  bool readOnly;  // set when an inconsistency or a failed commit was found
  TrfsSpare spares[TRFS_MAX_SPARES];
  TrfsSpare nextSpares[TRFS_MAX_SPARES];  // the table a commit installs once its root is written
  uint32_t depth;
  TrfsDisk* disk;
  uint32_t index;
  uint32_t commits;  // commits that wrote a new root (for tests and figures)
  TrfsFreed freed[TRFS_MAX_FREED];  // the first items freed in this interval
  uint32_t freedCount;
  uint64_t discards;  // blocks the device was told are dead (for tests and figures)
};

struct TrfsServer;
struct TrfsDisk {
  char name[8];
  TrfsDiskHeader geometry;
  TrfsDevice device;
  uint32_t sequence;
  bool deviceOpened;
  bool mounted;
  bool maintenance;
  uint32_t volumeCount;
  TrfsVolume volumes[TRFS_MAX_VOLUMES];
  uint32_t index;
  TrfsServer* server;
};

// ---- clients, workers, conditions ----
struct TrfsClient;
struct TrfsWorker {
  TrfsClient* client;
  TrfsWorker* next;
  TrfsSemaphore semaphore;
  const TrfsCondition* waitingOn;
  TrfsWorker* nextWaiting;
  uint32_t waitArgs[2];
};

struct TrfsBuffer {
  uint32_t block;
  uintptr_t key;
  uint8_t* data;
  TrfsCondition condition;
  uint32_t refs;
  bool pinned;
  bool evicting;
  uint8_t state;
  uint8_t bucket;
  TrfsBuffer* bucketNext;
  TrfsBuffer* bucketPrev;
  uint8_t klass;
  TrfsBuffer* classNext;
  TrfsBuffer* classPrev;
  uint32_t failedPass;  // the victim search that saw this buffer's write-back fail
};

enum : uint8_t {
  TRFS_BUF_EMPTY = 0,
  TRFS_BUF_READING = 1,
  TRFS_BUF_VALID = 2,
  TRFS_BUF_WRITING = 3,
  TRFS_BUF_DIRTY = 4,
};
constexpr uint32_t TRFS_BUCKETS = 32;
constexpr uint32_t TRFS_CLASSES = 4;
constexpr uintptr_t TRFS_SCRATCH_KEY = 1;

struct TrfsBlockCache {
  uint8_t* start;
  uint8_t* end;
  TrfsClient* client;
  uint32_t count;
  TrfsBuffer* buffers;
  uint8_t* dataArea;
  TrfsBuffer* buckets[TRFS_BUCKETS];
  TrfsBuffer* classes[TRFS_CLASSES];
  uint32_t pass;
  uint64_t deviceReads;
  uint64_t deviceWrites;
};

struct TrfsHandle {
  TrfsItemId item;
  TrfsItemId parent;
  uint64_t position;
  bool writable;
  bool append;
  uint8_t disk;  // 0xFF: free slot
  uint8_t volume;
};
constexpr uint32_t TRFS_HANDLES = 32;

// Access rights answered by the access rule.
enum : int { TRFS_ACCESS_NONE = 0, TRFS_ACCESS_READ = 1, TRFS_ACCESS_WRITE = 2 };

struct TrfsClient {
  TrfsServer* server;
  uint32_t index;
  TrfsHandle handles[TRFS_HANDLES];
  TrfsBlockCache cache;
  uint32_t workerCount;
  TrfsWorker* workers;
  uint32_t requests;
  TrfsWorker* holder;
  TrfsWorker* waiting;
  TaskMutex lock;
};

constexpr uint32_t TRFS_FLAG_READ_ONLY_SERVER = 0x100;
constexpr uint32_t TRFS_FLAG_READ_ONLY_ALT = 0x80000000u;

struct TrfsServer {
  TrfsParameters params;
  uint32_t flags;
  TrfsDisk disks[TRFS_MAX_DISKS];
  uint32_t diskCount;
  // The writer of volumes 0 and 1 of disk 0 (a client index); every other client reads them.
  uint32_t writerClient;
};

// Registers a disk (name at most 7 characters, label at most 31); the back-end fills the
// device operations and handle.  Returns the disk or null when the table is full.
TrfsDisk* trfs_disk_register(TrfsServer* server, const char* name, const char* label,
                             const TrfsDeviceOps* ops, void* handle);
TrfsDisk* trfs_disk_find(TrfsServer* server, const char* name);
// Opens the disk's device once, with its checks; 0 or TRFS_ENXIO.
int trfs_device_open(TrfsDisk* disk);

// The access rule: TRFS_ACCESS_NONE, _READ or _WRITE.
int trfs_access(const TrfsServer* server, uint32_t client, uint32_t disk, uint32_t volume);

// Client lock (notes the holder) and conditions.
void trfs_client_init(TrfsClient* client, TrfsServer* server, uint32_t index, TrfsWorker* workers,
                      uint32_t workerCount);
void trfs_client_lock(TrfsWorker* worker);
void trfs_client_unlock(TrfsWorker* worker);
void trfs_condition_wait(TrfsWorker* worker, TrfsCondition* condition);
void trfs_condition_wake(TrfsClient* client, TrfsCondition* condition);

// Volume lock over a condition.
void trfs_lock_shared(TrfsWorker* worker, TrfsVolume* volume);
void trfs_lock_exclusive(TrfsWorker* worker, TrfsVolume* volume);
// The caller holds one shared lock; on return it holds the lock exclusively.  The shared hold
// is given up while it waits, so whatever the caller decided before must be checked again.
void trfs_lock_upgrade(TrfsWorker* worker, TrfsVolume* volume);
void trfs_lock_downgrade(TrfsWorker* worker, TrfsVolume* volume);
void trfs_lock_release(TrfsWorker* worker, TrfsVolume* volume);

// ---- block cache ----
constexpr uint32_t TRFS_CACHE_RECORD = 0xA8;
// Builds the cache in [start, end); fails (TRFS_ENOSPC) when fewer than 4 x workers + 1 buffers
// fit.
int trfs_cache_build(TrfsBlockCache* cache, TrfsClient* client, uint8_t* start, uint8_t* end);
// Each returns a counted buffer or null (TRFS_EIO in *error when the device failed).
TrfsBuffer* trfs_cache_get(TrfsWorker* worker, uintptr_t key, uint32_t block, int* error);
TrfsBuffer* trfs_cache_read(TrfsWorker* worker, uintptr_t key, uint32_t block, int* error);
TrfsBuffer* trfs_cache_new(TrfsWorker* worker, uintptr_t key, uint32_t block, int* error);
void trfs_cache_set_dirty(TrfsWorker* worker, TrfsBuffer* buffer);
void trfs_cache_pin(TrfsWorker* worker, TrfsBuffer* buffer);
void trfs_cache_unpin(TrfsWorker* worker, TrfsBuffer* buffer);
void trfs_cache_release(TrfsWorker* worker, TrfsBuffer* buffer);
TrfsBuffer* trfs_cache_scratch(TrfsWorker* worker);
void trfs_cache_scratch_release(TrfsWorker* worker, TrfsBuffer* buffer);
// Writes back the dirty buffers of key in [first, end) and flushes the device; 0 or TRFS_EIO.
int trfs_cache_flush(TrfsWorker* worker, uintptr_t key, uint32_t first, uint32_t end,
                     bool invalidate);
// Forgets an unreferenced cached copy of a block without writing it.
void trfs_cache_drop(TrfsWorker* worker, uintptr_t key, uint32_t block);
// Tells the device of the disk `key` that the contents of these file-system blocks are dead;
// the number the device took (none when it has no discard).
uint32_t trfs_cache_discard(TrfsWorker* worker, uintptr_t key, const uint32_t* blocks,
                            uint32_t count);

// ---- mount ----
// Mounts the disk: 0 or an errno (the reason printed as a "can't mount" line).
int trfs_mount(TrfsWorker* worker, TrfsDisk* disk);
// Writes the committed roots of every volume to the slot for the next sequence number.
int trfs_root_write(TrfsWorker* worker, TrfsDisk* disk);
// Consistency check of a mounted disk: 0, or TRFS_EINCONSISTENT / TRFS_EIO after printing the
// fault.
int trfs_check(TrfsWorker* worker, TrfsDisk* disk);

// ---- transactions ----
struct TrfsBudget {
  uint32_t items;
  uint32_t dirEntries;
  uint32_t dataBytes;
};

struct TrfsTransaction {
  TrfsWorker* worker;
  TrfsClient* client;
  TrfsDisk* disk;
  TrfsVolume* volume;
  uint32_t diskIndex;
  uint32_t volumeIndex;
  bool wantWrite;
  bool writeAccess;
  bool locked;
  int error;
  uint32_t budget;
  uint32_t used;
  const char* rest;  // the components after the volume, when begun by path
  uint32_t renewals;  // write phases renewed (steps of a truncate)
};

// Where a transaction begins: a path, a handle, or a volume.
struct TrfsTarget {
  char* path;  // NUL-terminated, normalised in place; or null
  uint32_t pathLength;  // bytes of the path buffer including its NUL
  int handle;  // or -1
  TrfsVolume* volume;  // or null
};

// Commit points: a transaction begun with allowCommit may commit before its first change when
// the spares left do not cover its budget; without it, it fails with TRFS_ENOSPC instead.
int trfs_begin(TrfsTransaction* t, TrfsWorker* worker, const TrfsTarget* target, bool wantWrite,
               const TrfsBudget* budget, bool allowCommit);
void trfs_end(TrfsTransaction* t);
// Ends the write phase and begins a new one with another budget; the caller marks whether the
// file system is consistent here (a commit may then happen in between).
int trfs_renew(TrfsTransaction* t, const TrfsBudget* budget, bool consistentHere);
// Commits a volume; the caller holds its lock exclusively.  0 or the first failure (TRFS_EIO).
int trfs_commit(TrfsWorker* worker, TrfsVolume* volume);
// Takes the volume lock exclusively, commits and releases it.
int trfs_sync(TrfsWorker* worker, TrfsVolume* volume);
uint32_t trfs_budget_blocks(const TrfsVolume* volume, const TrfsBudget* budget);

// Copy-on-write of a block of the transaction's volume; *block names the new block on return.
TrfsBuffer* trfs_cow(TrfsTransaction* t, uint32_t* block, bool wholeOverwrite);

// ---- items ----
int trfs_item_create(TrfsTransaction* t, uint8_t type, const TrfsItemId* parent, TrfsItemId* id);
int trfs_item_free(TrfsTransaction* t, TrfsItemId id);
// A counted buffer of the item's header; released by the caller.
TrfsBuffer* trfs_item_get(TrfsTransaction* t, TrfsItemId id, bool forWrite);
int trfs_item_stat(TrfsTransaction* t, TrfsItemId id, uint8_t* type, uint64_t* size,
                   TrfsItemId* parent);
int trfs_item_set_parent(TrfsTransaction* t, TrfsItemId id, TrfsItemId parent);
// Allocates an item number with tag; the counted buffer of its block is zero-filled.
TrfsBuffer* trfs_item_allocate(TrfsTransaction* t, uint32_t tag, TrfsItemId* id);
// Frees an item number of the given tag; its block stays in its map entry.
int trfs_map_free(TrfsTransaction* t, uint32_t item, uint32_t tag);
// Map walk of an item number for reading (its block) or writing (its copied block).
TrfsBuffer* trfs_map_lookup(TrfsTransaction* t, uint32_t item, uint32_t tag, bool forWrite);

// ---- file data ----
int64_t trfs_file_read(TrfsTransaction* t, TrfsItemId id, uint64_t offset, void* buffer,
                       uint32_t count);
int64_t trfs_file_write(TrfsTransaction* t, TrfsItemId id, uint64_t offset, const void* buffer,
                        uint32_t count);
int64_t trfs_file_append(TrfsTransaction* t, TrfsItemId id, const void* buffer, uint32_t count);
int trfs_file_resize(TrfsTransaction* t, TrfsItemId id, uint64_t size);
// Resizes in steps of at most the shrink step, renewing the reservation between steps (each
// step leaves the file system consistent).
int trfs_file_truncate(TrfsTransaction* t, TrfsItemId id, uint64_t length);

// ---- directories ----
TrfsItemId trfs_dir_lookup(TrfsTransaction* t, TrfsItemId dir, const char* name, int* error);
int trfs_dir_insert(TrfsTransaction* t, TrfsItemId dir, TrfsItemId id, const char* name,
                    uint32_t type);
int trfs_dir_remove(TrfsTransaction* t, TrfsItemId dir, TrfsItemId id);
int trfs_dir_count(TrfsTransaction* t, TrfsItemId dir, uint32_t* count);
// The entry of dir that names id: 0, TRFS_ENOENT when there is none (t->error untouched), or the
// error of a directory that cannot be read.
int trfs_dir_find_id(TrfsTransaction* t, TrfsItemId dir, TrfsItemId id, TrfsDirEntry* entry);
bool trfs_dir_not_empty(TrfsTransaction* t, TrfsItemId dir);
// Reads whole records from the listing position (".", ".." then stored entries).
int64_t trfs_dir_list(TrfsTransaction* t, TrfsItemId dir, uint64_t* position, uint8_t* out,
                      uint32_t room);
// Replaces the id of the entry that names old with replacement (same name kept).
int trfs_dir_replace(TrfsTransaction* t, TrfsItemId dir, TrfsItemId old, TrfsItemId replacement,
                     uint32_t type);

// ---- paths ----
// Normalises path[0 .. length) in place; the last byte must be its NUL.  0 or TRFS_EINVAL.
int trfs_path_normalise(char* path, uint32_t length);
// Splits off the disk and the volume; *rest points at the components ("" for none).
int trfs_path_parse(TrfsServer* server, char* path, uint32_t length, TrfsDisk** disk,
                    TrfsVolume** volume, const char** rest);
struct TrfsResolution {
  TrfsItemId parent;
  TrfsItemId target;  // invalid when missing
  uint8_t targetType;
  char name[TRFS_NAME_MAX + 1];
};
enum : int { TRFS_WANT_ANY = 0, TRFS_WANT_FILE = 1, TRFS_WANT_DIRECTORY = 2 };
enum : int { TRFS_MUST_NOT_EXIST = 0, TRFS_MAY_EXIST = 1, TRFS_MUST_EXIST = 2 };
int trfs_resolve(TrfsTransaction* t, const char* rest, int wanted, int existence,
                 TrfsResolution* out);
// Builds "//disk/volume" (in the server's syntax) into out; its length or -1 when it does not fit.
int trfs_volume_path(const TrfsServer* server, const TrfsVolume* volume, char* out, uint32_t room);

// Marks the volume read-only after an inconsistency and gives TRFS_EINCONSISTENT.
int trfs_inconsistent(TrfsTransaction* t, const char* what);
