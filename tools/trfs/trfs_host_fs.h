#pragma once
// File operations built from core calls the way the request handlers use them, each one
// transaction, for host tools and tests: create, mkdir, write, read, truncate, unlink, rmdir, rename,
// sync, and a walk of the whole tree.
#include <map>
#include <ostream>
#include <string>

#include "tools/trfs/trfs_host.h"

struct TrfsNode {
  bool dir = false;
  std::string data;
  bool operator==(const TrfsNode& o) const { return dir == o.dir && data == o.data; }
};
using TrfsTree = std::map<std::string, TrfsNode>;  // path below the volume ("a/b") -> node

struct TrfsHostFs {
  TrfsRig* rig;
  TrfsWorker* worker;
  std::string prefix = "//f/sys";  // volume path

  explicit TrfsHostFs(TrfsRig* r, uint32_t w = 0) : rig(r), worker(r->worker(w)) {}
  int create(const std::string& path);
  int mkdir(const std::string& path);
  int write(const std::string& path, uint64_t offset, const std::string& bytes);
  int read(const std::string& path, std::string* out);
  int truncate(const std::string& path, uint64_t length);
  int unlink(const std::string& path);
  int rmdir(const std::string& path);
  int rename(const std::string& from, const std::string& to);
  int sync();
  int walk(TrfsTree* out);
  int stat(const std::string& path, TrfsItemId* id, uint8_t* type, uint64_t* size);

  // Low level: a transaction begun by path (the buffer is kept for t.rest).
  int begin(TrfsTransaction* t, const std::string& path, bool write, TrfsBudget budget,
            std::string* buffer);
  void end(TrfsTransaction* t);
};

// A file device with a TRFS disk, mounted in a rig.  format() writes a fresh disk with one
// volume "sys" (by default into a temporary file, removed again with the record).
struct TrfsFileDisk {
  std::string path;
  bool temporary = true;
  TrfsFileDevice dev;
  TrfsRig rig;
  uint32_t workers = 1;
  ~TrfsFileDisk();
  bool format(uint32_t deviceBlocks, uint32_t spares, uint32_t cacheBuffers = 64,
              uint32_t workers = 1, const char* at = nullptr, const char* volume = "sys");
  // Opens an existing disk file and mounts it.
  int open(const char* at, uint32_t cacheBuffers = 64);
  // A new rig over the same device (after a cut: the device reopened).
  int remount(uint32_t cacheBuffers = 64);
};

std::string trfs_temp_path(const char* stem);

inline std::ostream& operator<<(std::ostream& o, const TrfsNode& n) {
  return o << (n.dir ? "dir" : "file of " + std::to_string(n.data.size()) + " bytes");
}
