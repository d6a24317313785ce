#pragma once
// Host side of the TRFS core for tests, tools and benchmarks: the port over threads, a file
// block device of 512-byte blocks that can be cut or made to fail, and a small single-client
// rig that owns a server, one client and its cache.
#include <stdint.h>

#include <string>
#include <vector>

#include "storage/trfs/trfs_core.h"

// Log lines the core wrote since the last call (each "TRFS: ..."), and whether they are also
// echoed to stderr.
std::string trfs_host_take_log();
void trfs_host_echo_log(bool echo);
// The clock the core reads; tests may set it (0: the host clock).
void trfs_host_set_time(uint32_t seconds);

// A host file of 512-byte device blocks.  Each block write is atomic: a block holds either its
// old or its new bytes.
struct TrfsFileDevice {
  int fd = -1;
  uint32_t blocks = 0;
  uint64_t reads = 0;       // device blocks read
  uint64_t writes = 0;      // device blocks written (or attempted)
  uint64_t flushes = 0;
  uint64_t cutAfter = 0;    // 0: never; else writes after this count are lost
  bool cut = false;         // the device fails until reopened
  uint64_t failReadAt = 0;  // the N-th block read fails once (0: never)
  uint64_t failWriteAt = 0; // the N-th block write fails once (0: never)
  uint32_t failWriteBlock = 0xFFFFFFFFu;  // a write of this device block fails once
  bool withFlush = true;
  bool withDiscard = true;
  uint64_t discards = 0;    // device blocks discarded
  bool syncOnFlush = false;  // a flush reaches the host medium (fdatasync), for figures
  // Called before every read (tests hold a reader inside its device I/O with it).
  void (*beforeRead)(void* arg) = nullptr;
  void* hookArg = nullptr;
};
constexpr uint32_t TRFS_FILE_DEVICE_BLOCK = 512;
// The byte a discarded device block holds afterwards.
constexpr uint8_t TRFS_FILE_DEVICE_DISCARDED = 0xDB;

// Opens (creating with the given size in device blocks when blocks is not 0) a file device.
bool trfs_file_device_open(TrfsFileDevice* d, const char* path, uint32_t blocks);
void trfs_file_device_close(TrfsFileDevice* d);
// The cut ends: the device works again (counts kept).
void trfs_file_device_reopen(TrfsFileDevice* d);
const TrfsDeviceOps* trfs_file_device_ops(const TrfsFileDevice* d);

// One server with one disk and one client of `workers` workers (the rig's first worker is the
// caller's).  mount() runs the mount under the client lock.
struct TrfsRig {
  TrfsServer server{};
  TrfsClient client{};
  std::vector<TrfsWorker> workers;
  std::vector<uint8_t> region;
  TrfsDisk* disk = nullptr;

  // cacheBuffers: roughly how many cache buffers to give the client.
  bool init(const char* diskName, const char* label, const TrfsDeviceOps* ops, void* handle,
            uint32_t workers = 1, uint32_t cacheBuffers = 64);
  int mount();
  TrfsWorker* worker(uint32_t i = 0) { return &workers[i]; }
  TrfsVolume* volume(uint32_t i = 0) { return &disk->volumes[i]; }
};
