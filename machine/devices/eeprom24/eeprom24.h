// A 24xx-family serial EEPROM on an I2C bus.
//
// A write message carries the memory address (one or two bytes) and then data bytes, which go
// into the page buffer: the address counter wraps inside the current page, so bytes beyond the
// page end land at its start, as on the part.  At the stop the loaded bytes are committed and the
// part starts its internal write cycle (about 5 ms), during which it acknowledges nothing; this
// is what the firmware's acknowledge polling waits for.  A message with only the address bytes
// sets the address counter and writes nothing.  Reads run on from the address counter and wrap
// at the end of the memory.
//
// The contents live in one file (created blank, all 0xFF, when missing); each commit is written
// through to the file, so a new board process sees what the last one committed.
//
// Fault switches reproduce what real parts and real power supplies do: a write cycle that lasts
// too long, a part that never acknowledges, a bit flipped on the way out, and a power cut in the
// middle of a page commit that leaves the page partly written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/devices/iic/i2c_target.h"

namespace machine {

struct Eeprom24Geometry {
  uint8_t bus_address;    // 8-bit, read/write bit clear
  uint32_t size;          // bytes, a power of two
  uint32_t page;          // page-buffer bytes, a power of two
  unsigned address_bytes;  // 1 or 2
};

struct Eeprom24Faults {
  uint32_t busy_ms = 0;    // non-zero: the write cycle lasts this long instead of 5 ms
  int nack = 0;            // the next n address phases go unanswered; -1: every one
  int flip_reads = 0;      // the next n read messages have one bit flipped (bit 0 of their
                           // first byte); -1: every one
  // The commit with this number (1: the next one) is cut by a power loss: only the first
  // cut_keep bytes loaded into the page buffer reach the array, and the part is dead (no
  // acknowledge, nothing written) until power_restore().  0: no cut.
  uint32_t cut_commit = 0;
  uint32_t cut_keep = 0;
};

// One committed page write: where it started and how many bytes were loaded.
struct Eeprom24Commit {
  uint32_t address;
  uint32_t length;
  bool cut;
};

class Eeprom24 : public I2cTarget {
 public:
  static constexpr uint64_t kTicksPerMs = 500000;
  static constexpr uint32_t kWriteCycleMs = 5;

  explicit Eeprom24(const Eeprom24Geometry& geometry);
  ~Eeprom24() override;
  Eeprom24(const Eeprom24&) = delete;
  Eeprom24& operator=(const Eeprom24&) = delete;
  // Backs the contents by a file (read when present, else created blank).  False with a
  // message when the file cannot be used or has the wrong size.
  bool open_file(const std::string& path, std::string* error);

  uint8_t bus_address() const override { return geometry_.bus_address; }
  bool start(bool read, uint64_t now) override;
  bool write_byte(uint8_t byte, uint64_t now) override;
  uint8_t read_byte(uint64_t now) override;
  void stop(uint64_t now) override;

  const Eeprom24Geometry& geometry() const { return geometry_; }
  Eeprom24Faults& faults() { return faults_; }
  bool powered() const { return powered_; }
  void power_restore() { powered_ = true; }

  // The array as committed (what the file holds).
  const std::vector<uint8_t>& contents() const { return memory_; }
  // Sets bytes directly, as a programmer would (written through to the file).
  void load(uint32_t address, const uint8_t* data, uint32_t length);

  const std::vector<Eeprom24Commit>& commits() const { return commits_; }
  void clear_commits() { commits_.clear(); }
  uint32_t commit_count() const { return commit_number_; }
  // A write-through to the file failed and none has got through since.
  bool file_behind() const { return file_behind_; }

 private:
  bool busy(uint64_t now) const { return now < busy_until_; }
  void commit(uint64_t now);
  void persist(uint32_t address, uint32_t length);

  Eeprom24Geometry geometry_;
  Eeprom24Faults faults_;
  std::vector<uint8_t> memory_;
  std::string path_;
  int fd_ = -1;
  bool file_behind_ = false;

  bool powered_ = true;
  uint64_t busy_until_ = 0;
  uint32_t address_ = 0;  // the address counter

  // The message in progress.
  enum class Phase { Idle, Address, Data, Read } phase_ = Phase::Idle;
  unsigned address_bytes_seen_ = 0;
  uint32_t new_address_ = 0;
  bool first_read_byte_ = false;
  std::vector<uint8_t> page_buffer_;
  std::vector<bool> page_loaded_;
  uint32_t page_base_ = 0;
  uint32_t loaded_ = 0;
  uint32_t first_loaded_ = 0;

  uint32_t commit_number_ = 0;
  std::vector<Eeprom24Commit> commits_;
};

}  // namespace machine
