#include "tools/common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tools {

bool ReadInputFile(const std::string& path, uint64_t limit, InputSize size,
                   std::vector<uint8_t>* out, std::string* error, bool absent_ok, bool* absent) {
  out->clear();
  if (absent) *absent = false;
  auto fail = [&](const std::string& problem) {
    *error = path + ": " + problem;
    return false;
  };
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && absent_ok) {
      if (absent) *absent = true;
      return true;
    }
    return fail(strerror(errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return fail(strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return fail(S_ISDIR(st.st_mode) ? "a directory, not a file" : "not a regular file");
  }
  if (size == InputSize::Whole && uint64_t(st.st_size) > limit) {
    close(fd);
    return fail(std::to_string(uint64_t(st.st_size)) + " bytes, more than the " +
                std::to_string(limit) + " this input may hold");
  }
  // Reads block again: a regular file never waits, and a short read is only the end.
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  uint64_t want = size == InputSize::Whole ? uint64_t(st.st_size)
                                           : std::min<uint64_t>(uint64_t(st.st_size), limit);
  out->reserve(size_t(want));
  // Read through a piece of its own and appended, so that the reserved room is never
  // outgrown by a read that only meets the end.  A whole file is read to past its limit, so
  // that one that grew while it was read shows.
  uint64_t cap = size == InputSize::Whole ? limit + 1 : limit;
  std::vector<uint8_t> piece(1 << 20);
  while (out->size() < cap) {
    size_t room = size_t(std::min<uint64_t>(piece.size(), cap - out->size()));
    ssize_t n = read(fd, piece.data(), room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      out->clear();
      return fail(std::string("cannot read: ") + strerror(e));
    }
    if (n == 0) break;
    out->insert(out->end(), piece.begin(), piece.begin() + n);
  }
  if (out->size() > limit) {
    close(fd);
    out->clear();
    return fail("grew past the " + std::to_string(limit) +
                " bytes this input may hold while it was read");
  }
  close(fd);
  return true;
}

}  // namespace tools
