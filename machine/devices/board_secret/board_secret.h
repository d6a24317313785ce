// The board's secret: a read-only register window over the per-board secret that provisioning
// wrote into the board directory (bootinfo writes it once).  The firmware reads it once at
// start-up; nothing ever writes it, and the board never prints it.
//
// Registers (big-endian, as the 440 loads them): 0x00 the secret's length in bytes (0 when the
// board has none), 0x04 onwards the secret's bytes.  Any write is a bus error, as is a read
// past the window.
#pragma once

#include <cstdint>
#include <string>

#include "machine/bus/bus.h"

namespace machine {

class BoardSecret : public BusDevice {
 public:
  // In the peripheral page the board support maps (static TLB row 8), past the UARTs and the
  // I2C controllers.
  static constexpr uint32_t kBase = 0xE0000E00;
  static constexpr uint32_t kSize = 0x100;
  static constexpr uint32_t kLength = 0x00, kBytes = 0x04;
  static constexpr uint32_t kMaximumLength = kSize - kBytes;
  static constexpr const char* kFile = "system-secret.bin";
  // The debug link's password is served the same way, in the window after it.
  static constexpr uint32_t kLinkPasswordBase = kBase + kSize;
  static constexpr const char* kLinkPasswordFile = "link-password.bin";

  explicit BoardSecret(std::string path);
  const char* name() const override { return "board secret"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t, unsigned, uint32_t) override { return false; }
  // Reads the file again (at every reset).
  void reset() override;
  // What is wrong with the secret found at the last load ("missing", "empty", ...), for the
  // board to say at start; empty when there is one.
  const std::string& problem() const { return problem_; }

 private:
  std::string path_;
  std::string problem_;
  uint8_t bytes_[kSize] = {};
};

}  // namespace machine
