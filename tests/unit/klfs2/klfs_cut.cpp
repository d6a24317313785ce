/*
 * Replays one seeded workload from a saved flash image and cuts the power at chosen write cycles.
 * prepare builds the image and the oracle of acknowledged versions, and must come first. dry_run
 * then records what each write cycle touches, cut_points picks cycles from that record, and run
 * repeats the workload with cuts at them. Both dry_run and run start with restore and work on a
 * copy of the oracle, so one run leaves no trace in the next.
 */
#include "tests/unit/klfs2/klfs_cut.h"

#include <gtest/gtest.h>

#include <cstring>

namespace klfstest {

// The store is closed before the flash changes beneath it, and the bytes are swapped while the
// part is off, so the next open sees only the snapshot.
void CutScene::restore() {
  rig.close();
  rig.device().cut_power_now();
  rig.set_flash_bytes(snapshot);
  rig.device().power_on();
}

// Writes version 1 to the first part of the blocks, then churns those same blocks from version 2
// on. A failed ASSERT leaves only this method, so callers still have to check what dry_run
// returns.
void CutScene::prepare(double fill, uint32_t churn) {
  ASSERT_EQ(rig.format(), 0) << g_console;
  ASSERT_NE(rig.open(), nullptr) << g_console;
  count = rig.image()->data_lbn_count;
  used = uint64_t(double(count) * fill);
  uint8_t d[KLFS_BLOCK_BYTES];
  for (uint64_t l = 0; l < used; ++l) {
    block_data(l, 1, d);
    ASSERT_EQ(klfs_write(rig.image(), d, l), int(KLFS_BLOCK_BYTES));
    oracle.version[l] = 1;
  }
  Workload w(seed * 77 + 5, used);
  w.next_version = 2;
  w.discard_percent = discard_percent;
  for (uint32_t i = 0; i < churn; ++i) {
    uint64_t l;
    uint32_t v;
    w.next(oracle, &l, &v);
    ASSERT_TRUE(apply_step(rig.image(), l, v));
    oracle.acknowledge(l, v);
  }
  // Closing first means the snapshot holds what a closed store leaves on flash.
  rig.close();
  snapshot = rig.flash_bytes();
}

namespace {

// The workload from the snapshot, cycle for cycle the same in every run.
struct Driver {
  // Versions start far above those of the churn, so a block's content tells whether the snapshot
  // or this workload wrote it.
  Workload w;
  uint32_t writes;
  uint32_t done = 0;
  Driver(uint64_t seed, uint64_t used, uint32_t writes, uint32_t discards) : w(seed, used), writes(writes) {
    w.next_version = 1000000;
    w.discard_percent = discards;
  }
};

}  // namespace

std::vector<CycleKind> CutScene::dry_run() {
  restore();
  std::vector<CycleKind> kinds;
  if (!rig.open()) {
    ADD_FAILURE() << "the snapshot does not open";
    return kinds;
  }
  PhysicalStorage* p = rig.image()->phys;
  const uint32_t base = rig.device().size() ? 0 : 0;
  (void)base;
  updating.clear();
  write_of.clear();
  uint32_t current = 0;
  KlfsImage* im = rig.image();
  // The flag has to be sampled as each cycle happens, since it is gone by the time the trace is
  // read. Entry i of both vectors belongs to write cycle i + 1.
  rig.harness().observer = [&](const flashtest::Cycle& c) {
    if (!c.write) return;
    updating.push_back((im->flags & KLFS_FLAG_UPDATING) != 0);
    write_of.push_back(current);
  };
  rig.harness().start_trace();
  Driver drv(seed, used, writes, discard_percent);
  Oracle o = oracle;
  for (uint32_t i = 0; i < writes; ++i) {
    current = i;
    uint64_t l;
    uint32_t v;
    drv.w.next(o, &l, &v);
    apply_step(rig.image(), l, v);
    o.acknowledge(l, v);
  }
  std::vector<flashtest::Cycle> trace = rig.harness().stop_trace();
  // The observer refers to locals of this method, so it must not outlive the call.
  rig.harness().observer = nullptr;
  // Classify by the position inside the cluster (every test geometry has one run of sectors).
  const uint64_t sectorBytes = p->runs[0].sector_size;
  const uint64_t clusterBytes = p->cluster_bytes;
  const uint64_t slots = p->slots_per_cluster;
  uint32_t deviceBase = g_ranges.at(0).base;
  uint32_t prev = 0;
  for (const flashtest::Cycle& c : trace) {
    if (!c.write) continue;
    uint64_t off = uint64_t(c.address - deviceBase);
    uint64_t in = off % clusterBytes;
    CycleKind k;
    bool command = c.value == 0x20 || c.value == 0xD0 || c.value == 0x60 || c.value == 0x50 || c.value == 0xFF ||
                   c.value == 0x70 || (prev == 0x20 && c.value == 0xD0);
    // The tests go from the lowest offset up: 110 fails the first and is a Restamp. The tails fill
    // the end of the cluster, and what lies between is Data.
    if (in < 104) k = CycleKind::Header;
    else if (in < 128) k = CycleKind::Restamp;
    else if (in >= clusterBytes - slots * KLFS_TAIL_BYTES) k = CycleKind::Tail;
    else k = CycleKind::Data;
    if (command && k == CycleKind::Data) k = CycleKind::Command;
    (void)sectorBytes;
    prev = c.value;
    kinds.push_back(k);
  }
  rig.close();
  return kinds;
}

std::string CutScene::run(uint64_t n, uint32_t cascade, uint64_t run_seed, uint32_t* cuts) {
  restore();
  std::mt19937_64 rng(run_seed);
  if (!rig.open()) return "the snapshot does not open";
  Oracle o = oracle;
  Driver drv(seed, used, writes, discard_percent);
  NorFlashDevice& dev = rig.device();
  dev.set_seed(run_seed);
  // Armed after the mount, as the dry run starts its trace after the mount, so n counts the same
  // cycles in both.
  dev.cut_power_at_write(n);
  // The first cut plus the cascade: a cascade of 2 gives three cuts. If they have not all come
  // within the scripted writes, up to 400 more steps follow.
  uint32_t left = cascade + 1;
  *cuts = 0;
  // The scripted writes, then more until every cut has come.
  for (uint32_t i = 0; i < writes || (left && i < writes + 400); ++i) {
    uint64_t l;
    uint32_t v;
    drv.w.next(o, &l, &v);
    bool accepted = apply_step(rig.image(), l, v);
    if (dev.powered()) {
      if (!accepted) return "step " + std::to_string(i) + " failed without a cut";
      o.acknowledge(l, v);
      continue;
    }
    ++*cuts;
    rig.close();
    dev.power_on();
    if (!rig.open()) return "mount failed after cut " + std::to_string(*cuts) + " (first at " + std::to_string(n) + "): " + g_console;
    // A discard writes nothing, so the cut came inside a write.
    o.in_flight_lbn = l;
    o.in_flight_version = v;
    // The block in flight reads one of its two versions; from now on that one counts.
    std::vector<uint8_t> got = rig.read(l);
    uint8_t want[KLFS_BLOCK_BYTES];
    block_data(l, v, want);
    // If the new version reached the flash it becomes the expected one; otherwise the oracle keeps
    // the old. Without settling this now, a later mount could switch between the two unnoticed.
    if (!got.empty() && std::memcmp(got.data(), want, KLFS_BLOCK_BYTES) == 0) o.acknowledge(l, v);
    std::string bad;
    if (check_every_block || left == 1) {
      bad = o.check(rig, count);
    } else {
      // Samples from all data blocks, including those the workload never writes.
      std::vector<uint64_t> some{l};
      for (int k = 0; k < 64; ++k) some.push_back(rng() % count);
      bad = o.check_some(rig, some);
    }
    if (!bad.empty()) return "after cut " + std::to_string(*cuts) + " (first at " + std::to_string(n) + "): " + bad;
    o.in_flight_lbn = ~uint64_t(0);
    if (--left) {
      dev.set_seed(rng());
      // The distance is 1 to 3000 cycles from here, never 0, which is the value used below to
      // disarm.
      dev.cut_power_at_write(1 + rng() % 3000);
    }
  }
  // A cut still pending when the steps ran out must not strike the final mount and check.
  dev.cut_power_at_write(0);
  if (!rig.open()) return "final mount failed";
  std::string bad = o.check(rig, count);
  rig.close();
  // Only runs without an error are counted, and testing dump_every first keeps 0 out of the
  // division. With 3, every third such run is dumped.
  if (bad.empty() && dump_every && ++runs % dump_every == 0) {
    std::string found = dump_check(rig, "cut-at-" + std::to_string(n));
    if (!found.empty()) return "after the cuts from write cycle " + std::to_string(n) + ", " + found;
  }
  return bad;
}

std::vector<uint64_t> cut_points(const std::vector<CycleKind>& kinds, uint64_t stride, size_t limit) {
  std::vector<uint64_t> all;
  for (size_t i = 0; i < kinds.size(); ++i) {
    bool sensitive = kinds[i] != CycleKind::Data;
    if (sensitive || (i % stride) == 0) all.push_back(i + 1);
  }
  if (all.size() <= limit) return all;
  std::vector<uint64_t> some;
  // Spreads the picks evenly: 100 points with a limit of 30 give indices 0, 3, 6, 10 and so on up
  // to 96. No index repeats, because there are more points than picks.
  for (size_t j = 0; j < limit; ++j) some.push_back(all[j * all.size() / limit]);
  return some;
}

}  // namespace klfstest
