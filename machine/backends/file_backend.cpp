// file:PATH — the line's output captured in a file, truncated at start; no input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "machine/backends/char_backend_kinds.h"

namespace machine {

namespace {

class FileBackend : public CharBackend {
 public:
  FileBackend(std::string spec, std::string path) : spec_(std::move(spec)), path_(std::move(path)) {}
  ~FileBackend() override { close(); }

  bool open(const Receiver&, std::string* error) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ >= 0) return true;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      if (error) *error = spec_ + ": " + strerror(errno);
      return false;
    }
    return true;
  }

  // A regular file takes what it is given at once; a write error (disk full) loses the rest of
  // this write only.  The first such loss is reported, so that a capture that stopped early is
  // never taken for the whole output; later ones add nothing and are not.
  void write(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> guard(lock_);
    while (fd_ >= 0 && length > 0) {
      ssize_t n = ::write(fd_, data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!reported_) {
          reported_ = true;
          std::string line = "probe-sim: " + spec_ + ": cannot write (" +
                             (n < 0 ? strerror(errno) : "nothing written") +
                             "); output to it is lost\n";
          ssize_t r = ::write(STDERR_FILENO, line.data(), line.size());
          (void)r;
        }
        return;
      }
      data += n;
      length -= size_t(n);
    }
  }

  void close() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string describe() const override { return "file " + path_; }

 private:
  std::string spec_, path_;
  std::mutex lock_;
  int fd_ = -1;
  bool reported_ = false;
};

}  // namespace

std::unique_ptr<CharBackend> make_file_backend(const std::string& spec, const std::string& path) {
  return std::make_unique<FileBackend>(spec, path);
}

}  // namespace machine
