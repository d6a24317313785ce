#pragma once
// What the package builder and the checker share beyond the firmware's reader.
#include <sys/types.h>

#include <string>

// The download area that takes a package lies in the probe's RAM; nothing larger is a package,
// and reading it whole would only exhaust the tool's memory.
constexpr off_t kMaxPackage = 256 << 20;

// The path of the first section of the system.ini text whose type is "krn" (a kernel module),
// or "" when it names none.
std::string pkg_named_kernel(const std::string& ini);
