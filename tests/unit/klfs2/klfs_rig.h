// Test rig of the block store: the store over the flash library over simulated NOR parts on a
// bus (the flash library's harness), with an oracle of what each logical block must read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/klfs2/klfs_image.h"
#include "storage/klfs2/klfs_pool.h"
#include "storage/klfs2/klfs_port.h"
#include "tests/unit/flash/flash_harness.h"

namespace klfstest {

extern std::string g_console;
extern std::vector<FlashDeviceRange> g_ranges;

using machine::norflash::NorFlashDevice;
using machine::norflash::PartProfile;

// A part of 256 sectors of 8 KB (small clusters, so that collection and directory updates come
// often).
PartProfile small_sector_part();

// The block's contents for a version (0: all zeros).
void block_data(uint64_t lbn, uint32_t version, uint8_t* out);

// FNV-1a 64 of a block, as the dump tool prints it.
uint64_t fnv64(const uint8_t* data, size_t n);

class Rig {
 public:
  explicit Rig(uint64_t heap_limit = 0);
  ~Rig();
  // A device mapped at base, and a range of it for instance 0.
  NorFlashDevice& add(const PartProfile& part, const machine::norflash::Wiring& wiring, uint32_t base,
                      uint32_t first_sector, uint32_t last_sector);
  KlfsStorage* storage();
  void drop_storage();
  int format(uint64_t spare_slots = ~uint64_t(0), uint64_t spare_clusters = ~uint64_t(0));
  KlfsImage* open();
  void close();
  KlfsImage* image() { return image_; }
  NorFlashDevice& device(size_t i = 0) { return *devices_.at(i); }
  flashtest::Harness& harness() { return harness_; }
  std::vector<uint8_t> read(uint64_t lbn);
  // The device's image bytes of the whole range in bus view.
  std::vector<uint8_t> flash_bytes(size_t device = 0);
  void set_flash_bytes(const std::vector<uint8_t>& bytes, size_t device = 0);
  // Writes the bus-view image to a file for the dump tool; the path.
  std::string save(const std::string& name, size_t device = 0);
  // The store's sectors in order, every range of it, in bus view, with the geometry the dump
  // tool takes ("SIZExCOUNT,..."); empty when the ranges hold no store layout.
  std::vector<uint8_t> store_bytes(std::string* geometry);
  // A test that leaves a damaged store on purpose names what the dump tool reports about it;
  // otherwise the image a test leaves must pass the tool's check without a finding.
  void expect_dump_findings(const std::string& text) { expected_findings_ = text; }
  // The image as it is now has been checked by the dump tool.
  void mark_checked(const std::vector<uint8_t>& bytes) { checked_ = fnv64(bytes.data(), bytes.size()); }

 private:
  // Runs the dump tool's check over the image the test leaves (once a store was formatted or
  // opened on the rig), as a failure of the test when the tool finds anything.
  void check_left_image();

  flashtest::Harness harness_;
  std::vector<NorFlashDevice*> devices_;
  KlfsStorage* storage_ = nullptr;
  KlfsImage* image_ = nullptr;
  bool made_ = false;
  std::string expected_findings_;
  uint64_t checked_ = 0;
};

// Runs the dump tool's check over the store's flash as it is now (the store closed first);
// empty when the tool finds nothing, else its findings.
std::string dump_check(Rig& rig, const std::string& name);

// Saves the rig's flash, runs the dump tool over it and compares its rebuilt volume with what
// the store reads (the rig's image is reopened for that); checks the tool's consistency rules
// and that every record re-encodes to its bytes.  Empty when all agree.
std::string dump_agrees(Rig& rig, const std::string& name);

// What each data block must read: the last acknowledged version, or, for the block of a write
// cut short, that one or the version in flight.
struct Oracle {
  std::map<uint64_t, uint32_t> version;  // absent: never written (zeros)
  // Blocks discarded since their last write: they read that version or zeros.
  std::set<uint64_t> discarded;
  uint64_t in_flight_lbn = ~uint64_t(0);
  uint32_t in_flight_version = 0;
  // Empty when every block matches, else the first mismatch.
  std::string check(Rig& rig, uint64_t count) const;
  std::string check_some(Rig& rig, const std::vector<uint64_t>& lbns) const;
  // The step acknowledged: a write of a version (0: zeros) or a discard.
  void acknowledge(uint64_t lbn, uint32_t version);
};

// The version a workload step uses for a discard.
constexpr uint32_t kDiscard = 0xFFFFFFFFu;
// One workload step on the store: a write of the version's block, or a discard; true when the
// store accepted it.
bool apply_step(KlfsImage* im, uint64_t lbn, uint32_t version);

// A workload step: random, sequential, same-content or zero writes.
struct Workload {
  std::mt19937_64 rng;
  uint64_t lbns;  // blocks in use
  uint64_t sequential_next = 0;
  uint32_t next_version = 1;
  uint32_t discard_percent = 0;  // steps that discard a block instead of writing one
  explicit Workload(uint64_t seed, uint64_t used) : rng(seed), lbns(used) {}
  // Picks the next write: LBN and version (0: zeros; the same as before: same content).
  void next(const Oracle& o, uint64_t* lbn, uint32_t* version);
};

}  // namespace klfstest
