#pragma once
// Numbers on the tools' command lines, read strictly: decimal unless they start with "0x", the
// whole argument and nothing else (no sign unless the field takes negative values, no spaces, no
// octal), and within the field's limits.
#include <cstdint>
#include <string>

namespace tools {

// The value of text if it is a number from lo to hi; otherwise false and, in *error, why (with
// the limits).
bool ParseNumber(const std::string& text, int64_t lo, int64_t hi, int64_t* out,
                 std::string* error);

}  // namespace tools
