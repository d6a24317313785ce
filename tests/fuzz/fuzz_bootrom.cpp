// Fuzz target: the boot ROM's image loader on arbitrary bytes.
//
// The first input byte picks the RAM size (1 to 8 MB above the unmapped first 64 KB), so that
// segments are checked against sizes other than one.  Besides memory safety it checks what
// the loader promises once it accepts an image: every segment lies inside RAM with its file
// bytes inside the image, no two overlap, and the entry point is in an executable segment.
// Placing the image into a buffer exactly the RAM's size then stays in bounds (AddressSanitizer
// sees any byte written outside it).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "machine/bootrom/elf_image.h"

namespace {

constexpr uint32_t kRamFirst = 0x10000;
uint8_t* ram_buffer;  // kRamFirst .. ram_end, reallocated to the exact size per input

uint8_t* host(uint32_t address) { return ram_buffer + (address - kRamFirst); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t ram_bytes = (uint32_t(data[0] & 7) + 1) << 20;
  const uint32_t ram_end = kRamFirst + ram_bytes;
  std::vector<uint8_t> bytes(data + 1, data + size);

  machine::ElfImage image;
  std::string error;
  if (!image.parse(bytes, kRamFirst, ram_end, &error)) {
    if (error.empty()) abort();  // a refusal always says why
    return 0;
  }
  const std::vector<machine::ElfSegment>& segments = image.segments();
  if (segments.empty()) abort();
  bool entry_found = false;
  for (size_t i = 0; i < segments.size(); i++) {
    const machine::ElfSegment& s = segments[i];
    if (s.address < kRamFirst || uint64_t(s.address) + s.memory_size > ram_end) abort();
    if (s.file_size > s.memory_size || uint64_t(s.file_offset) + s.file_size > bytes.size())
      abort();
    for (size_t j = 0; j < i; j++) {
      const machine::ElfSegment& o = segments[j];
      if (s.address < o.address + o.memory_size && o.address < s.address + s.memory_size)
        abort();
    }
    if (s.executable && image.entry() >= s.address && image.entry() - s.address < s.memory_size)
      entry_found = true;
  }
  if (!entry_found) abort();

  // Exactly the RAM's size, so that a segment written past its end is an ASan finding.
  ram_buffer = static_cast<uint8_t*>(malloc(ram_bytes));
  if (!ram_buffer) abort();
  image.place(host);
  free(ram_buffer);
  ram_buffer = nullptr;
  return 0;
}
