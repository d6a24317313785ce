/*
 * Turns 32-bit register accesses into host file calls. Writes to CHANNEL, CODE and the ARG
 * registers just latch values; a write to GO runs the latched call on the chosen channel's server
 * before it returns, so the answer is in place by the firmware's next access. The latched values
 * outlive a call, so GO written twice repeats it.
 */
#include "machine/devices/hostfile/hostfile.h"

#include <cstring>

namespace machine {

bool HostFileDevice::open(const std::string& host_files, const std::string& test_files,
                          std::string* error) {
  if (!host_files.empty() && !servers_[0].open_root(host_files, error)) return false;
  if (!test_files.empty() && !servers_[1].open_root(test_files, error)) return false;
  return true;
}

bool HostFileDevice::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 4) return false;
  switch (offset) {
    case CHANNEL: value = channel_; return true;
    case CODE: value = code_; return true;
    // The argument registers lie four bytes apart: ARG3 gives (0x10 - 0x08) / 4 = 2, the last
    // element of args_.
    case ARG1: case ARG2: case ARG3: value = args_[(offset - ARG1) / 4]; return true;
    case VALUE: value = value_; return true;
    case ERRNO: value = errno_; return true;
    case ID: value = kId; return true;
    case READY: value = (servers_[0].ready() ? 1u : 0u) | (servers_[1].ready() ? 2u : 0u); return true;
    default: return false;
  }
}

bool HostFileDevice::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4) return false;
  switch (offset) {
    // The mask keeps channel_ a valid index into the two servers, whatever the firmware writes.
    case CHANNEL: channel_ = value & 1; return true;
    case CODE: code_ = value; return true;
    case ARG1: case ARG2: case ARG3: args_[(offset - ARG1) / 4] = value; return true;
    case GO: {
      HostFileMemory memory{
          [this](uint32_t address, void* out, uint32_t length) {
            // The whole range is checked before the copy, so a buffer that runs past RAM fails
            // without a byte moved.
            if (!ram_.contains(address, length)) return false;
            memcpy(out, ram_.host(address), length);
            return true;
          },
          [this](uint32_t address, const void* in, uint32_t length) {
            if (!ram_.contains(address, length)) return false;
            memcpy(ram_.host(address), in, length);
            return true;
          }};
      HostFileServer::Answer a = servers_[channel_].serve(code_, args_[0], args_[1], args_[2], memory);
      value_ = uint32_t(a.value);
      errno_ = uint32_t(a.error);
      return true;
    }
    default: return false;
  }
}

void HostFileDevice::reset() {
  servers_[0].reset();
  servers_[1].reset();
  channel_ = code_ = value_ = errno_ = 0;
  args_[0] = args_[1] = args_[2] = 0;
}

}  // namespace machine
