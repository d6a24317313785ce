#pragma once
// Replacing a tool's output file safely.  A tool writes its result under a temporary name in the
// output's own directory and renames it over the output only once every byte and the close have
// succeeded, so a failed run leaves the old output (or none) and never a half-made one.  Before
// any of that, CheckOutput refuses an output that would destroy something the tool did not make:
// one of its inputs (by device and inode, so links count), a file inside an input directory, or
// anything that is not a regular file (a device node, a FIFO, a directory).
#include <string>
#include <vector>

namespace tools {

struct OutputInputs {
  std::vector<std::string> files;        // inputs read as files
  std::vector<std::string> directories;  // inputs read as whole trees
};

// Whether `output` may be replaced given the run's inputs.  On success `*target` is the path to
// replace: `output` itself, or the regular file a symbolic link names (the link is kept).
bool CheckOutput(const std::string& output, const OutputInputs& inputs, std::string* target,
                 std::string* error);

// A temporary file beside an output that CheckOutput accepted.  Dropped without Commit, it is
// removed; nothing else is ever unlinked.
class TemporaryOutput {
 public:
  TemporaryOutput() = default;
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;
  ~TemporaryOutput();

  bool Create(const std::string& target, std::string* error);
  int fd() const { return fd_; }
  // Writes every byte (in pieces, retrying short writes).
  bool Write(const void* data, size_t size, std::string* error);
  // Someone else (a compressor that took over the descriptor) closed fd(); `ok` is whether that
  // close and everything before it succeeded.
  bool Closed(bool ok, std::string* error);
  // Closes (checking the close) and renames the temporary over the target.
  bool Commit(std::string* error);

 private:
  std::string target_, temporary_;
  int fd_ = -1;
  bool made_ = false;
};

// CheckOutput, then the whole of `bytes` through a TemporaryOutput.
bool ReplaceOutput(const std::string& output, const OutputInputs& inputs, const void* bytes,
                   size_t size, std::string* error);

// Makes the end of the process check standard output: when anything written to it, or its
// final close, failed (a full disk, /dev/full), the tool says so in one line and exits 1
// whatever it would have returned.  Called once, first thing in main.
void CheckStandardOutputAtExit(const char* tool);

}  // namespace tools
