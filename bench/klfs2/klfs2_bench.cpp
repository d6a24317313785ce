// Write amplification and wear of the block store on the NOR model: the bytes the flash model
// programmed (block slots, headers, update records, everything) per byte of block data written,
// for sequential writes and for random writes with 90 % of the store's logical blocks live, and
// the spread of erase counts over the store's sectors.  Each figure is printed beside the ideal
// (1.0) and beside the estimate for a FIFO log at the utilisation measured in the same run,
// 1 / (1 - u), u being the live blocks over the slots of the log clusters: what "90 % full" is
// of the physical log.  The older figure, slot programs per block written, is printed after.
#include <cstdio>
#include <random>
#include <vector>

#include "tests/unit/klfs2/klfs_rig.h"

namespace {

using namespace klfstest;
using machine::norflash::Wiring;

struct Measure {
  double wa;        // bytes programmed per byte written
  double slot_wa;   // slot programs per block written
  double u;
};

double utilisation(KlfsImage* im, uint64_t live) {
  double log = double(clist_count(&im->all0)) * double(im->dspc);
  return log > 0 ? double(live) / log : 0;
}

Measure run(Rig& rig, NorFlashDevice& dev, bool sequential, double fill, uint64_t writes,
            uint64_t* live_out) {
  KlfsImage* im = rig.image();
  uint64_t used = uint64_t(double(im->data_lbn_count) * fill);
  uint8_t d[KLFS_BLOCK_BYTES];
  uint32_t version = 1;
  for (uint64_t l = 0; l < used; ++l) {
    block_data(l, version, d);
    klfs_write(im, d, l);
  }
  std::mt19937_64 rng(5);
  uint64_t before = im->phys->slot_programs;
  uint64_t bytes_before = dev.counters().bytes_programmed;
  for (uint64_t i = 0; i < writes; ++i) {
    uint64_t l = sequential ? i % used : rng() % used;
    block_data(l, ++version, d);
    klfs_write(im, d, l);
  }
  *live_out = used;
  double written = double(writes) * double(KLFS_BLOCK_BYTES);
  return Measure{double(dev.counters().bytes_programmed - bytes_before) / written,
                 double(im->phys->slot_programs - before) / double(writes), utilisation(im, used + 2)};
}

void line(const char* name, double ours, double ideal, double fifo, double u) {
  std::printf("%s %.3f (ideal %.3f, FIFO estimate 1/(1-u) %.3f at u = %.3f)\n", name, ours, ideal, fifo, u);
}

}  // namespace

int main() {
  Measure seq{}, rnd{};
  {
    Rig rig;
    NorFlashDevice& dev =
        rig.add(small_sector_part(), Wiring::side_by_side(2, 1, 2), 0x40000000, 0, 149);
    if (rig.format() || !rig.open()) return 1;
    uint64_t live;
    seq = run(rig, dev, true, 0.5, 6000, &live);
  }
  Rig rig;
  NorFlashDevice& dev = rig.add(small_sector_part(), Wiring::side_by_side(2, 1, 2), 0x40000000, 0, 149);
  if (rig.format() || !rig.open()) return 1;
  uint64_t live;
  rnd = run(rig, dev, false, 0.9, 12000, &live);
  line("klfs2_write_amplification_sequential", seq.wa, 1.0, 1.0 / (1.0 - seq.u), seq.u);
  line("klfs2_write_amplification_random_90pct", rnd.wa, 1.0, 1.0 / (1.0 - rnd.u), rnd.u);
  std::printf("klfs2 random writes at 90 %% of the logical blocks: %.1f %% of the physical log's "
              "slots live\n", 100.0 * rnd.u);
  std::printf("klfs2_slot_programs_per_block_sequential %.3f\n", seq.slot_wa);
  std::printf("klfs2_slot_programs_per_block_random_90pct %.3f\n", rnd.slot_wa);
  std::vector<uint64_t> counts;
  for (uint32_t s = 0; s < 150; ++s) counts.push_back(dev.erase_count(s));
  uint64_t mx = 0, mn = ~uint64_t(0), sum = 0;
  for (uint64_t c : counts) {
    mx = c > mx ? c : mx;
    mn = c < mn ? c : mn;
    sum += c;
  }
  double mean = double(sum) / double(counts.size());
  std::printf("klfs2_erase_spread_max_over_mean %.3f (ideal 1.000) max-min %llu (ideal 0) over %zu sectors, mean %.2f\n",
              mean > 0 ? double(mx) / mean : 0.0, (unsigned long long)(mx - mn), counts.size(), mean);
  return 0;
}
