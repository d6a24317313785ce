#include "machine/bootrom/board_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace machine::board_files {

namespace {

std::string describe(const std::string& path, const char* what, const std::string& problem) {
  return path + ": " + problem + " (" + what + ")";
}

}  // namespace

int open_regular(const std::string& path, int flags, const char* what, std::string* error) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ENOENT && !(flags & O_CREAT)) return -1;
    int saved = errno;
    if (error) *error = describe(path, what, strerror(saved));
    errno = saved;
    return -1;
  }
  struct stat st;
  bool stat_failed = fstat(fd, &st) != 0;
  if (stat_failed || !S_ISREG(st.st_mode)) {
    if (error) *error = describe(path, what, stat_failed ? strerror(errno) : "not a regular file");
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

bool read_regular(const std::string& path, const char* what, uint8_t* buffer, size_t max,
                  size_t* got, std::string* error) {
  *got = 0;
  std::string e;
  int fd = open_regular(path, O_RDONLY, what, &e);
  if (fd < 0) {
    if (e.empty()) return true;  // absent
    if (error) *error = e;
    return false;
  }
  while (*got < max) {
    ssize_t n = ::read(fd, buffer + *got, max - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = describe(path, what, strerror(errno));
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    *got += size_t(n);
  }
  ::close(fd);
  return true;
}

bool regular_or_absent(const std::string& path, const char* what, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    if (error) *error = describe(path, what, strerror(errno));
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  if (error) *error = describe(path, what, "not a regular file");
  return false;
}

bool reserve(int fd, const std::string& path, off_t size, const char* what, std::string* error) {
  int r;
  do r = posix_fallocate(fd, 0, size);
  while (r == EINTR);
  if (r == 0) return true;
  if (r == EFBIG) {
    if (error) *error = describe(path, what, "exceeds the file-size limit (ulimit -f) at " +
                                             std::to_string(size) + " bytes");
  } else if (r == ENOSPC || r == EDQUOT) {
    if (error) *error = describe(path, what, "the disk is full: " + std::to_string(size) +
                                             " bytes cannot be reserved");
  } else {
    if (error) *error = describe(path, what, std::string("cannot reserve its space: ") + strerror(r));
  }
  return false;
}

}  // namespace machine::board_files
