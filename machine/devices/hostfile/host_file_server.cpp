#include "machine/devices/hostfile/host_file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace machine {

namespace {

constexpr int32_t kEFAULT = 14, kEBADF = 9, kEINVAL = 22, kENAMETOOLONG = 78, kEIO = 5;

HostFileServer::Answer ok(int32_t value) { return {value, 0}; }
HostFileServer::Answer fail(int32_t error) { return {-1, error}; }
HostFileServer::Answer fail_errno() { return fail(HostFileServer::firmware_errno(errno)); }

// The firmware's open flags as the host protocol carries them: access mode in the low two bits,
// 0x8 append, 0x100 create, 0x200 truncate, 0x400 exclusive.
int linux_open_flags(uint32_t host) {
  int flags = int(host & 3) == 3 ? O_RDWR : int(host & 3);
  if (host & 0x8) flags |= O_APPEND;
  if (host & 0x100) flags |= O_CREAT;
  if (host & 0x200) flags |= O_TRUNC;
  if (host & 0x400) flags |= O_EXCL;
  return flags | O_CLOEXEC;
}

// The firmware's 104-byte StatRecord.
struct StatRecord {
  uint32_t Device, Inode, Mode, Links, Owner, Group, SpecialDevice, Reserved1;
  uint32_t SizeLow, SizeHigh;
  uint32_t AccessTime, Reserved2, ModificationTime, Reserved3, ChangeTime, Reserved4;
  uint32_t BlockSize, Blocks, Generation, Spare[7];
};
static_assert(sizeof(StatRecord) == 104, "StatRecord is 104 bytes");

}  // namespace

HostFileServer::~HostFileServer() {
  reset();
  if (root_ >= 0) ::close(root_);
}

bool HostFileServer::open_root(const std::string& directory, std::string* error) {
  int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = "host files: cannot open the directory " + directory + ": " + strerror(errno);
    return false;
  }
  if (root_ >= 0) ::close(root_);
  root_ = fd;
  return true;
}

void HostFileServer::reset() {
  for (auto& [handle, fd] : handles_) ::close(fd);
  handles_.clear();
  next_handle_ = 3;
}

int32_t HostFileServer::firmware_errno(int e) {
  switch (e) {
    case ENAMETOOLONG: return kENAMETOOLONG;
    case ENOSYS: case EOPNOTSUPP: return 89;
    case ENOTEMPTY: return 158;
    case EUCLEAN: return 238;
    default: return e > 0 && e <= 34 ? e : kEIO;
  }
}

bool HostFileServer::path_at(const HostFileMemory& memory, uint32_t address, std::string* path) {
  path->clear();
  char c;
  for (uint32_t i = 0; i < kMaxPath; i++) {
    if (!memory.read(address + i, &c, 1)) return false;
    if (c == 0) return true;
    path->push_back(c);
  }
  return false;
}

// Resolution beneath the sandbox: a path is taken from its top however many slashes lead it,
// and nothing may lead out of it: ".." above the top, a symlink that points out (an absolute
// one included) and /proc's magic links are all refused as access denied.
int HostFileServer::open_in_root(const std::string& path, int flags, unsigned mode) {
  size_t first = path.find_first_not_of('/');
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::string beneath = first == std::string::npos ? "." : path.substr(first);
  open_how how{};
  how.flags = uint64_t(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode & 07777 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = int(syscall(SYS_openat2, root_, beneath.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == EXDEV || errno == ELOOP)) errno = EACCES;
  return fd;
}

// Only regular files and directories are opened: a FIFO would hold the processor thread in
// its open, and a device node is not the firmware's to touch.  The type is checked on a handle
// that opens nothing, and again on the file opened (without blocking), which must be the same.
int HostFileServer::open_file(const std::string& path, int flags, unsigned mode) {
  struct stat probed {};
  int probe = open_in_root(path, O_PATH, 0);
  if (probe >= 0) {
    bool plain = fstat(probe, &probed) == 0 && (S_ISREG(probed.st_mode) || S_ISDIR(probed.st_mode));
    ::close(probe);
    if (!plain) {
      errno = EACCES;
      return -1;
    }
  } else if (errno != ENOENT || !(flags & O_CREAT)) {
    return -1;
  }
  int fd = open_in_root(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat opened {};
  bool same = fstat(fd, &opened) == 0 && (S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode)) &&
              (probe < 0 || (opened.st_dev == probed.st_dev && opened.st_ino == probed.st_ino));
  if (!same || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// The directory that holds the path's last name, opened inside the sandbox, and that name.
int HostFileServer::parent_of(const std::string& path, std::string* name) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) {
    errno = ENOENT;
    return -1;
  }
  size_t slash = p.rfind('/');
  std::string parent;
  if (slash == std::string::npos) {
    parent.assign(".");
    name->assign(p);
  } else {
    parent.assign(p, 0, slash == 0 ? 1 : slash);
    name->assign(p, slash + 1, std::string::npos);
  }
  if (name->empty()) name->assign(".");
  return open_in_root(parent, O_PATH | O_DIRECTORY, 0);
}

int HostFileServer::fd_of(uint32_t handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? -1 : it->second;
}

HostFileServer::Answer HostFileServer::new_handle(int fd) {
  while (handles_.count(next_handle_) || next_handle_ > 0x7fffffff) {
    next_handle_ = next_handle_ > 0x7fffffff ? 3 : next_handle_ + 1;
  }
  uint32_t handle = next_handle_++;
  handles_[handle] = fd;
  return ok(int32_t(handle));
}

HostFileServer::Answer HostFileServer::fill_stat(int fd, uint32_t record,
                                                 const HostFileMemory& memory) {
  struct stat st;
  if (fstat(fd, &st) != 0) return fail_errno();
  StatRecord r{};
  r.Device = uint32_t(st.st_dev);
  r.Inode = uint32_t(st.st_ino);
  r.Mode = uint32_t(st.st_mode);
  r.Links = uint32_t(st.st_nlink);
  r.Owner = uint32_t(st.st_uid);
  r.Group = uint32_t(st.st_gid);
  r.SpecialDevice = uint32_t(st.st_rdev);
  r.SizeLow = uint32_t(uint64_t(st.st_size));
  r.SizeHigh = uint32_t(uint64_t(st.st_size) >> 32);
  r.AccessTime = uint32_t(st.st_atime);
  r.ModificationTime = uint32_t(st.st_mtime);
  r.ChangeTime = uint32_t(st.st_ctime);
  r.BlockSize = uint32_t(st.st_blksize);
  r.Blocks = uint32_t(st.st_blocks);
  if (!memory.write(record, &r, sizeof r)) return fail(kEFAULT);
  return ok(0);
}

// The open directory's next names as DirectoryEntry records {inode, record length, type, name
// length, name, NUL}, each padded to four bytes.  Linux's own records are longer than these,
// so what one read of at most length bytes gives always fits the firmware's buffer.  0 bytes:
// the end.
HostFileServer::Answer HostFileServer::entries(uint32_t handle, uint32_t buffer, uint32_t length,
                                               const HostFileMemory& memory) {
  int fd = fd_of(handle);
  if (fd < 0) return fail(kEBADF);
  if (length > 65536) length = 65536;
  std::vector<char> raw(length);
  long got = syscall(SYS_getdents64, fd, raw.data(), raw.size());
  if (got < 0) return fail_errno();
  std::vector<uint8_t> out;
  for (long at = 0; at < got;) {
    auto* d = reinterpret_cast<struct dirent64*>(raw.data() + at);
    size_t name_length = strnlen(d->d_name, 255);
    uint32_t record = uint32_t((8 + name_length + 1 + 3) & ~size_t(3));
    uint8_t header[8];
    uint32_t inode = uint32_t(d->d_ino) ? uint32_t(d->d_ino) : 1;
    memcpy(header, &inode, 4);
    uint16_t record_length = uint16_t(record);
    memcpy(header + 4, &record_length, 2);
    header[6] = d->d_type;
    header[7] = uint8_t(name_length);
    out.insert(out.end(), header, header + 8);
    out.insert(out.end(), d->d_name, d->d_name + name_length);
    out.resize(out.size() + (record - 8 - name_length), 0);
    at += d->d_reclen;
  }
  if (out.size() > length) return fail(kEIO);
  if (!out.empty() && !memory.write(buffer, out.data(), uint32_t(out.size()))) return fail(kEFAULT);
  return ok(int32_t(out.size()));
}

HostFileServer::Answer HostFileServer::serve(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3,
                                             const HostFileMemory& memory) {
  if (root_ < 0) return fail(89);
  std::string path, other;
  switch (code) {
    case kRead: {
      if (a1 == 0) return ok(0);
      int fd = fd_of(a1);
      if (fd < 0) return fail(kEBADF);
      if (int32_t(a3) < 0) return fail(kEINVAL);
      std::vector<uint8_t> data(a3 > (1u << 20) ? (1u << 20) : a3);
      ssize_t got = ::read(fd, data.data(), data.size());
      if (got < 0) return fail_errno();
      if (got > 0 && !memory.write(a2, data.data(), uint32_t(got))) return fail(kEFAULT);
      return ok(int32_t(got));
    }
    case kWrite: {
      if (int32_t(a3) < 0) return fail(kEINVAL);
      std::vector<uint8_t> data(a3 > (1u << 20) ? (1u << 20) : a3);
      if (!data.empty() && !memory.read(a2, data.data(), uint32_t(data.size())))
        return fail(kEFAULT);
      if (a1 == 1 || a1 == 2) return ok(int32_t(data.size()));  // the host's own streams
      int fd = fd_of(a1);
      if (fd < 0) return fail(kEBADF);
      ssize_t put = ::write(fd, data.data(), data.size());
      if (put < 0) return fail_errno();
      return ok(int32_t(put));
    }
    case kOpen:
    case kOpenMode:
    case kCreate: {
      if (!path_at(memory, a1, &path)) return fail(kEFAULT);
      int flags = code == kCreate ? O_WRONLY | O_CREAT | O_TRUNC : linux_open_flags(a2);
      unsigned mode = code == kCreate ? a2 : code == kOpenMode ? a3 : 0666;
      int fd = open_file(path, flags, mode);
      if (fd < 0) return fail_errno();
      return new_handle(fd);
    }
    case kClose: {
      if (a1 <= 2) return ok(0);
      int fd = fd_of(a1);
      if (fd < 0) return fail(kEBADF);
      handles_.erase(a1);
      return ::close(fd) == 0 ? ok(0) : fail_errno();
    }
    case kSeek: {
      int fd = fd_of(a1);
      if (fd < 0) return fail(kEBADF);
      off_t offset = a3 == SEEK_SET ? off_t(a2) : off_t(int32_t(a2));
      off_t at = lseek(fd, offset, int(a3));
      if (at < 0) return fail_errno();
      if (at > 0x7fffffff) return fail(kEINVAL);
      return ok(int32_t(at));
    }
    case kUnlink:
    case kRemoveDirectory:
    case kMakeDirectory: {
      if (!path_at(memory, a1, &path)) return fail(kEFAULT);
      std::string name;
      int dir = parent_of(path, &name);
      if (dir < 0) return fail_errno();
      int r = code == kMakeDirectory ? mkdirat(dir, name.c_str(), a2 & 07777)
                                     : unlinkat(dir, name.c_str(),
                                                code == kRemoveDirectory ? AT_REMOVEDIR : 0);
      int e = errno;
      ::close(dir);
      return r == 0 ? ok(0) : fail(firmware_errno(e));
    }
    case kRename: {
      if (!path_at(memory, a1, &path) || !path_at(memory, a2, &other)) return fail(kEFAULT);
      std::string from_name, to_name;
      int from = parent_of(path, &from_name);
      if (from < 0) return fail_errno();
      int to = parent_of(other, &to_name);
      if (to < 0) {
        int e = errno;
        ::close(from);
        return fail(firmware_errno(e));
      }
      int r = renameat(from, from_name.c_str(), to, to_name.c_str());
      int e = errno;
      ::close(from);
      ::close(to);
      return r == 0 ? ok(0) : fail(firmware_errno(e));
    }
    case kStat: {
      if (!path_at(memory, a1, &path)) return fail(kEFAULT);
      int fd = open_in_root(path, O_PATH, 0);
      if (fd < 0) return fail_errno();
      Answer a = fill_stat(fd, a2, memory);
      ::close(fd);
      return a;
    }
    case kFileStat: {
      int fd = fd_of(a1);
      if (fd < 0) return fail(kEBADF);
      return fill_stat(fd, a2, memory);
    }
    case kControl: {
      int fd = fd_of(a1);
      if (fd < 0) return fail(kEBADF);
      if (a2 == 1) return ok((fcntl(fd, F_GETFD) & FD_CLOEXEC) ? 1 : 0);
      return fail(kEINVAL);
    }
    case kDirectoryEntries:
      return entries(a1, a2, a3, memory);
    case kTruncate: {
      int fd = fd_of(a1);
      if (fd < 0) return fail(kEBADF);
      return ftruncate(fd, off_t(a2)) == 0 ? ok(0) : fail_errno();
    }
    case kDuplicate: {
      int fd = fd_of(a1);
      if (fd < 0) return fail(kEBADF);
      int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (copy < 0) return fail_errno();
      return new_handle(copy);
    }
    default:
      return fail(89);
  }
}

}  // namespace machine
