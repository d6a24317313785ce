/*
 * Replaces an output in stages: the path is resolved and vetted, the bytes go to a temporary in
 * the target's directory, and a rename puts them in place. ReplaceOutput chains the stages with
 * &&, so the first failure sets the error and the TemporaryOutput destructor clears up. Create
 * must come before Write and Commit; fd_ and made_ record what is still to be closed or unlinked.
 * Separately, an exit handler checks the final flush of standard output.
 */
#include "tools/common/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tools {
namespace {

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Empty on failure, with errno left by realpath for the caller's message.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool Same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool CheckOutput(const std::string& output, const OutputInputs& inputs, std::string* target,
                 std::string* error) {
  if (output.empty() || output.back() == '/') {
    *error = "'" + output + "' does not name a file";
    return false;
  }
  struct stat st;
  bool exists = false;
  *target = output;
  // lstat sees a link itself; for a link, st is then refilled from the file it names, so the later
  // checks judge that file.
  if (lstat(output.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // Replacing the file the link names keeps the link, as writing through it would.
      *target = RealPath(output);
      if (target->empty() || stat(target->c_str(), &st) != 0) {
        *error = output + ": a symbolic link to nothing; refusing to replace it";
        return false;
      }
    }
    if (!S_ISREG(st.st_mode)) {
      *error = output + ": not a regular file; refusing to replace it";
      return false;
    }
    exists = true;
  } else if (errno != ENOENT) {
    *error = output + ": " + strerror(errno);
    return false;
  }
  if (exists)
    for (const std::string& in : inputs.files) {
      struct stat is;
      if (stat(in.c_str(), &is) == 0 && Same(is, st)) {
        *error = output + ": the output is the input " + in + "; refusing to overwrite it";
        return false;
      }
    }
  // The output's directory and every directory above it, against each input tree.
  std::string dir = RealPath(Parent(*target));
  if (dir.empty()) {
    *error = output + ": " + strerror(errno);
    return false;
  }
  for (const std::string& in : inputs.directories) {
    struct stat ds;
    if (stat(in.c_str(), &ds) != 0) continue;
    // The directory is absolute with links resolved, so the climb ends at "/": for /a/b/c it
    // compares /a/b, /a and then /.
    for (std::string up = dir;; up = Parent(up)) {
      struct stat us;
      if (stat(up.c_str(), &us) == 0 && Same(us, ds)) {
        *error = output + ": the output lies inside the input directory " + in +
                 "; refusing to write there";
        return false;
      }
      if (up == "/") break;
    }
  }
  return true;
}

TemporaryOutput::~TemporaryOutput() {
  if (fd_ >= 0) close(fd_);
  if (made_) unlink(temporary_.c_str());
}

bool TemporaryOutput::Create(const std::string& target, std::string* error) {
  target_ = target;
  std::string name = target.substr(target.find_last_of('/') + 1);
  // The same directory keeps both names on one filesystem, which rename needs.
  temporary_ = Parent(target) + "/." + name + ".XXXXXX";
  std::vector<char> pattern(temporary_.begin(), temporary_.end());
  pattern.push_back('\0');
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) {
    *error = Parent(target) + ": cannot make a temporary file: " + strerror(errno);
    return false;
  }
  temporary_ = pattern.data();
  made_ = true;
  // The mode a plain create would give, or the replaced file's own.
  struct stat st;
  // umask reveals the mask only by setting a new one, so the old one is put back at once. With a
  // mask of 022 a new file gets 0644 rather than mkstemp's 0600.
  mode_t mask = umask(0);
  umask(mask);
  mode_t mode = stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~mask);
  fchmod(fd_, mode);
  return true;
}

bool TemporaryOutput::Write(const void* data, size_t size, std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    ssize_t n = write(fd_, p, size < (1u << 20) ? size : (1u << 20));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 sets no errno, so it is reported as a full disk instead of looping for ever.
    if (n <= 0) {
      *error = target_ + ": cannot write: " + strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    p += n;
    size -= size_t(n);
  }
  return true;
}

bool TemporaryOutput::Closed(bool ok, std::string* error) {
  fd_ = -1;
  if (!ok) *error = target_ + ": cannot write";
  return ok;
}

bool TemporaryOutput::Commit(std::string* error) {
  if (fd_ >= 0) {
    int fd = fd_;
    // Cleared before the close, so that the destructor does not close the number again if this
    // fails; made_ stays true and the temporary is still removed.
    fd_ = -1;
    if (close(fd) != 0) {
      *error = target_ + ": cannot write: " + strerror(errno);
      return false;
    }
  }
  if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    *error = target_ + ": " + strerror(errno);
    return false;
  }
  made_ = false;
  return true;
}

bool ReplaceOutput(const std::string& output, const OutputInputs& inputs, const void* bytes,
                   size_t size, std::string* error) {
  std::string target;
  TemporaryOutput out;
  return CheckOutput(output, inputs, &target, error) && out.Create(target, error) &&
         out.Write(bytes, size, error) && out.Commit(error);
}

namespace {
const char* output_tool = "tool";

// An earlier stream error has lost its errno, so EIO stands in for it. This runs inside exit,
// hence _exit to change the status.
void CloseStandardOutput() {
  bool failed = ferror(stdout) != 0;
  int error = failed ? EIO : 0;
  if (fclose(stdout) != 0) {
    failed = true;
    error = errno;
  }
  if (failed) {
    fprintf(stderr, "%s: standard output: %s\n", output_tool, strerror(error));
    _exit(1);
  }
}
}  // namespace

void CheckStandardOutputAtExit(const char* tool) {
  output_tool = tool;
  atexit(CloseStandardOutput);
}

}  // namespace tools
