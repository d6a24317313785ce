// Power cuts at chosen write cycles of a workload: the store is dropped, powered on, opened and
// checked against what was acknowledged, and the workload goes on with further cuts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/klfs2/klfs_rig.h"

namespace klfstest {

// Where a write cycle of the workload lands.
enum class CycleKind { Header, Restamp, Data, Tail, Command };

struct CutScene {
  Rig rig;
  std::vector<uint8_t> snapshot;
  Oracle oracle;
  uint64_t used = 0;  // blocks the workload writes
  uint64_t count = 0;
  uint64_t seed = 1;
  uint32_t writes = 40;
  // Steps of the workload (the churn of prepare and the scripted steps) that discard a block.
  uint32_t discard_percent = 0;
  // After a cut that is not the run's last: every block (true), or the block in flight and a
  // random sample (the run's last cut is always followed by a check of every block).
  bool check_every_block = true;
  // The dump tool's check on the image each run leaves: every run (1), every n-th, or never (0).
  uint32_t dump_every = 1;
  uint32_t runs = 0;
  // Filled by dry_run beside its kinds: for each write cycle, whether a directory update was
  // running, and which of the workload's writes made it (0-based).
  std::vector<bool> updating;
  std::vector<uint32_t> write_of;

  explicit CutScene(uint64_t heap_limit) : rig(heap_limit) {}
  // Formats (cut at format_cut when not 0: a cut format must leave a store that either opens
  // or fails with the root message), fills to fill, and churns until collection and directory
  // updates have run; then the state is kept as the snapshot.
  void prepare(double fill, uint32_t churn);
  // The write cycles of the workload from the snapshot, classified.
  std::vector<CycleKind> dry_run();
  // From the snapshot: a cut at write cycle n, then `cascade` further cuts at random cycles;
  // every mount must succeed and every block read its last acknowledged version or the one in
  // flight.  Empty on success, else what went wrong.
  std::string run(uint64_t n, uint32_t cascade, uint64_t run_seed, uint32_t* cuts);
  void restore();
};

// Indices (1-based write cycles) worth cutting at: every cycle of the sensitive kinds, and every
// stride-th cycle elsewhere; at most limit of them, spread evenly.
std::vector<uint64_t> cut_points(const std::vector<CycleKind>& kinds, uint64_t stride, size_t limit);

}  // namespace klfstest
