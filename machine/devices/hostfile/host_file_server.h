// The host side of the debugger's file calls, served from a sandbox directory with Linux's own
// calls: the builtin host codes of the firmware's host files, and a few further codes that a
// test file system uses to reach a second sandbox.  Every path is resolved beneath the sandbox
// (absolute paths from its top; ".." above it, symlinks that lead out and magic links are
// refused with errno 13), and only regular files and directories are opened.  Errors come back
// in the firmware's errno numbering.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace machine {

// Where the firmware's buffers are: a copy out of or into its memory at a 32-bit address.
struct HostFileMemory {
  std::function<bool(uint32_t address, void* out, uint32_t length)> read;
  std::function<bool(uint32_t address, const void* in, uint32_t length)> write;
};

class HostFileServer {
 public:
  // The builtin host codes (argument words << 16 | function).
  enum Code : uint32_t {
    kRead = 0x40000, kWrite = 0x40001, kOpen = 0x30004, kOpenMode = 0x40004, kClose = 0x20005,
    kCreate = 0x30006, kSeek = 0x40007, kUnlink = 0x20008, kRename = 0x30009, kStat = 0x3000B,
    kControl = 0x40012,
    // The test file system's further codes.
    kMakeDirectory = 0x30020,   // path, mode
    kRemoveDirectory = 0x20021, // path
    kDirectoryEntries = 0x40022,// handle, buffer, length: bytes of DirectoryEntry records
    kTruncate = 0x30023,        // handle, length (32-bit)
    kDuplicate = 0x20024,       // handle: a new handle of the same open file
    kFileStat = 0x30025,        // handle, record
  };
  struct Answer {
    int32_t value;
    int32_t error;  // 0: success; else an errno of the firmware's numbering
  };

  HostFileServer() = default;
  ~HostFileServer();
  HostFileServer(const HostFileServer&) = delete;
  HostFileServer& operator=(const HostFileServer&) = delete;

  // The sandbox; false (with a message) when it is not a directory that can be opened.
  bool open_root(const std::string& directory, std::string* error);
  bool ready() const { return root_ >= 0; }
  Answer serve(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3, const HostFileMemory& memory);
  // Closes every handle the firmware left open (a board reset).
  void reset();

  // Linux's errno in the firmware's numbering.
  static int32_t firmware_errno(int linux_errno);

 private:
  static constexpr uint32_t kMaxPath = 1024;
  bool path_at(const HostFileMemory& memory, uint32_t address, std::string* path);
  int open_in_root(const std::string& path, int flags, unsigned mode);
  int open_file(const std::string& path, int flags, unsigned mode);
  int parent_of(const std::string& path, std::string* name);
  int fd_of(uint32_t handle);
  Answer new_handle(int fd);
  Answer fill_stat(int fd, uint32_t record, const HostFileMemory& memory);
  Answer entries(uint32_t handle, uint32_t buffer, uint32_t length, const HostFileMemory& memory);

  int root_ = -1;
  std::map<uint32_t, int> handles_;
  uint32_t next_handle_ = 3;
};

}  // namespace machine
