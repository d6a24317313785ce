#pragma once
// The update port over a host directory standing for "//f/sys/", with a power cut: once the
// given number of changes (writes, renames, deletions, truncations) has been made, every
// further call fails as if the board had stopped.
#include <string>

namespace host_update {
void reset(const std::string& flash_root);
// -1: no cut.
void cut_after(long changes);
long changes_made();
bool cut();
}  // namespace host_update
