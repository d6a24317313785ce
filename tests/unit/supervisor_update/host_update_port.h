#pragma once
// The update port over a host directory standing for "//f/sys/", with a power cut: once the
// given number of changes (writes, renames, deletions, truncations) has been made, every
// further call fails as if the board had stopped.
#include <string>

namespace host_update {
void reset(const std::string& flash_root);
// The board the update sees (reset() restores these defaults: compare and hardware check on,
// serial 5376, a K7LM board, no pod).
struct board {
  bool compare = true, check_hardware = true;
  int serial = 5376;
  std::string board_fpga = "K7LM", pod_fpga;  // empty: none
  bool has_board_fpga = true;
  int semaphores_released = 0, runs_requested = 0;
};
extern board probe;
// -1: no cut.
void cut_after(long changes);
long changes_made();
bool cut();
}  // namespace host_update
