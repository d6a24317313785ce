// The host-file test device: stands in for the debugger's host file I/O.  The firmware's hook
// for host calls writes a call's code and three argument words (buffer and path arguments as
// physical addresses) and starts it; the board serves it at once from a sandbox directory and
// the answer is in VALUE and ERRNO.  Channel 0 serves the builtin host codes from the
// --host-files directory; channel 1 serves a test file system from its own directory.
#pragma once

#include <cstdint>
#include <string>

#include "machine/bus/bus.h"
#include "machine/devices/hostfile/host_file_server.h"
#include "machine/ram/ram.h"

namespace machine {

class HostFileDevice : public BusDevice {
 public:
  static constexpr uint32_t kBase = 0xD0004000;  // effective, in the board's test window
  static constexpr uint32_t kSize = 0x40;
  enum Reg : uint32_t {
    CHANNEL = 0x00,  // 0 host files, 1 the test file system
    CODE = 0x04,
    ARG1 = 0x08,
    ARG2 = 0x0C,
    ARG3 = 0x10,
    GO = 0x14,       // write: serve the call
    VALUE = 0x18,    // read: the call's result
    ERRNO = 0x1C,    // read: 0 for success, else the firmware's errno
    ID = 0x20,       // read: "HFIL"
    READY = 0x24,    // read: bit n set when channel n has a directory
  };
  static constexpr uint32_t kId = 0x4846494c;

  explicit HostFileDevice(const Ram& ram) : ram_(ram) {}
  // The directories of the two channels (either may be empty: that channel answers 89).
  bool open(const std::string& host_files, const std::string& test_files, std::string* error);

  const char* name() const override { return "host-file device"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override;

 private:
  const Ram& ram_;
  HostFileServer servers_[2];
  uint32_t channel_ = 0, code_ = 0, args_[3] = {}, value_ = 0, errno_ = 0;
};

}  // namespace machine
