// The boot table's bytes: laid out from a description at the address of the section that will
// hold them, and decoded back from an image into a canonical text listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/mkimage/description.h"

namespace mkimage {

// Lays the table out for a section at `base`: header, AddressSpace records, segment records,
// object records, task records, shared-library records, then the strings.
std::vector<uint8_t> LayOutTable(const Description& d, uint32_t base, uint32_t image_start,
                                 uint32_t image_size);

// Decodes a table held in `section` (linked at `base`) into its listing, one line per header,
// space, segment, object, task and library; false with one line naming the first record, word
// or string that does not lie in the section.
bool DecodeTable(const std::vector<uint8_t>& section, uint32_t base, std::string* listing,
                 std::string* error);

}  // namespace mkimage
