#pragma once
// Reading a tool's input file safely.  The file is opened without waiting (a FIFO with no
// writer, or a terminal, would block the open for good), anything but a regular file is
// refused, and its bytes are read in pieces within a size limit the tool states, so that a
// device that never ends or a huge file is one clear refusal rather than a hang or an
// out-of-memory abort.
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

enum class InputSize {
  Whole,   // the whole file, which may hold at most `limit` bytes
  Prefix,  // the first `limit` bytes (fewer when the file is shorter)
};

// The bytes of the regular file at path; false with "PATH: problem" when it cannot be read, is
// not a regular file, or (read whole) holds more than `limit` bytes.  An absent file is an
// error unless `absent_ok`, when *out is empty and *absent (if given) true.
bool ReadInputFile(const std::string& path, uint64_t limit, InputSize size,
                   std::vector<uint8_t>* out, std::string* error, bool absent_ok = false,
                   bool* absent = nullptr);

}  // namespace tools
