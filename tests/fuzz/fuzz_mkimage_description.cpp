// Fuzz target: the image builder's description parser, and the boot table it lays out.
//
// The input is a description's text.  Whatever it holds, the parser answers with a description
// or one line saying where it went wrong ("<file>:<line>: ..."), with and without the reference
// checks.  A description it takes must lay out into a table that the builder's own decoder (what
// mkimage --verify runs on an image) reads back without a fault; and the raw bytes, taken as a
// table, are decoded or refused, never read past.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tools/mkimage/description.h"
#include "tools/mkimage/table.h"

namespace {

constexpr uint32_t kSectionBase = 0x00180000;

void refusal_is_one_line(const std::string& error) {
  if (error.empty() || error.find('\n') != std::string::npos) abort();
  if (error.compare(0, 5, "fuzz:") != 0) abort();  // the file's name leads the line
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool checked : {true, false}) {
    mkimage::Description d;
    std::string error;
    if (!mkimage::ParseDescription(text, "fuzz", checked, &d, &error)) {
      refusal_is_one_line(error);
      continue;
    }
    if (!checked) continue;  // an unchecked table may name what does not exist, on purpose
    std::vector<uint8_t> table = mkimage::LayOutTable(d, kSectionBase, 0x03000000, 0x00100000);
    std::string listing;
    if (!mkimage::DecodeTable(table, kSectionBase, &listing, &error)) abort();
  }
  std::vector<uint8_t> raw(data, data + size);
  std::string listing, error;
  if (!mkimage::DecodeTable(raw, kSectionBase, &listing, &error) && error.empty()) abort();
  return 0;
}
