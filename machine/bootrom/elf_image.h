// The boot ROM's image loader: a freestanding i386 ELF executable placed in RAM at its physical
// addresses.  Every check happens before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace machine {

struct ElfSegment {
  uint32_t address, file_size, memory_size, file_offset;
  bool executable;
};

class ElfImage {
 public:
  // Reads the file, which must be a regular file of at most max_size bytes (what RAM can hold);
  // false with a one-line reason.  Nothing is read from anything else (a FIFO, a device, a
  // directory), so a bad path can neither hang nor exhaust memory.
  bool load_file(const std::string& path, uint64_t max_size, std::string* error);
  // Checks a buffer; ram_first..ram_end is where segments may lie.
  bool parse(std::vector<uint8_t> bytes, uint32_t ram_first, uint32_t ram_end, std::string* error);
  // Copies the segments into memory addressed by physical address (bss zeroed).
  void place(uint8_t* (*host)(uint32_t)) const;
  uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<ElfSegment> segments_;
  uint32_t entry_ = 0;
  std::string path_;
};

}  // namespace machine
