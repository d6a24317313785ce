/*
 * Runs the store on modelled NOR parts and judges the outcome in two independent ways. The oracle
 * remembers only a version number per block and regenerates the expected bytes from it, while the
 * dump tool reads a copy of the flash as a separate process. Parts are added before the first use
 * of the storage, which is built once and kept until dropped; each open closes the previous image,
 * so it acts as a remount. The console text, range table, part table and pool are global, so one
 * rig must be gone before the next is made.
 */
#include "tests/unit/klfs2/klfs_rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

namespace klfstest {

PartProfile small_sector_part() {
  // The profile is borrowed and only its shape replaced. log2_size has to agree with the regions:
  // 256 sectors of 8 KB are 2 MB, or 2 to the 21st.
  PartProfile p = flashtest::part("I28F800B3B");
  p.name = "small-8k";
  p.log2_size = 21;
  p.regions = {{8 * 1024, 256}};
  return p;
}

// The same block and version give the same bytes each time, so expected contents need not be
// stored. Version 0 is the all-zero block, which is also what the oracle expects of a block never
// written.
void block_data(uint64_t lbn, uint32_t version, uint8_t* out) {
  if (version == 0) {
    std::memset(out, 0, KLFS_BLOCK_BYTES);
    return;
  }
  uint64_t x = (lbn * 0x9E3779B97F4A7C15ull) ^ (uint64_t(version) * 0xC2B2AE3D27D4EB4Full) ^ 0x1234567;
  for (uint32_t i = 0; i < KLFS_BLOCK_BYTES; i += 8) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 29;
    std::memcpy(out + i, &x, 8);
  }
  // The block names itself, so that a wrong block is told apart from a damaged one.
  std::memcpy(out, &lbn, 8);
  // Oracle::check_some reads these two fields back for its message. An all-zero block therefore
  // shows up there as lbn 0 version 0.
  std::memcpy(out + 8, &version, 4);
}

Rig::Rig(uint64_t heap_limit) {
  g_console.clear();
  g_ranges.clear();
  klfs_nor_reset_parts();
  pool_system_start(heap_limit != 0, heap_limit);
}

// The order matters: the check still needs the storage and the pool, the image closes before the
// storage it lies on, and the pool stops last.
Rig::~Rig() {
  check_left_image();
  close();
  drop_storage();
  pool_system_stop();
  klfs_nor_reset_parts();
  g_ranges.clear();
}

// devices_ and g_ranges grow together, so an index into one names the same part in the other;
// store_bytes depends on that.
NorFlashDevice& Rig::add(const PartProfile& part, const machine::norflash::Wiring& wiring, uint32_t base,
                         uint32_t first_sector, uint32_t last_sector) {
  NorFlashDevice& d = harness_.add(part, wiring, base);
  devices_.push_back(&d);
  g_ranges.push_back(FlashDeviceRange{base, first_sector, last_sector, KLFS_RANGE_USER_TYPE, 0, KLFS_MEMORY_NOR});
  return d;
}

KlfsStorage* Rig::storage() {
  if (!storage_) storage_ = klfs_storage_create(0);
  return storage_;
}

void Rig::drop_storage() {
  klfs_storage_destroy(storage_);
  storage_ = nullptr;
}

// Only a successful format sets made_, which makes the destructor run the dump tool over what the
// test leaves.
int Rig::format(uint64_t spare_slots, uint64_t spare_clusters) {
  close();
  int r = klfs_format(storage(), spare_slots, spare_clusters, nullptr);
  if (r == 0) made_ = true;
  return r;
}

// Pointers from an earlier open are dead after this call, and a failed open leaves no image.
KlfsImage* Rig::open() {
  close();
  image_ = klfs_open(storage());
  if (image_) made_ = true;
  return image_;
}

void Rig::close() {
  klfs_close(image_);
  image_ = nullptr;
}

// An empty vector means failure; a successful read has exactly KLFS_BLOCK_BYTES bytes.
std::vector<uint8_t> Rig::read(uint64_t lbn) {
  std::vector<uint8_t> b(KLFS_BLOCK_BYTES);
  if (!image_ || klfs_read(image_, b.data(), lbn) != int(KLFS_BLOCK_BYTES)) return {};
  return b;
}

std::vector<uint8_t> Rig::flash_bytes(size_t device) {
  NorFlashDevice& d = *devices_.at(device);
  return flashtest::image_bytes(d, 0, d.size());
}

// Writes the model's memory directly, without program or erase rules. Shorter input leaves the
// rest of the part as it was, longer input is cut off.
void Rig::set_flash_bytes(const std::vector<uint8_t>& bytes, size_t device) {
  NorFlashDevice& d = *devices_.at(device);
  std::memcpy(d.image().data(), bytes.data(), std::min<size_t>(bytes.size(), d.size()));
}

std::string Rig::save(const std::string& name, size_t device) {
  std::string path = std::string(::testing::TempDir()) + "/" + name + ".img";
  std::vector<uint8_t> b = flash_bytes(device);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return path;
}

// 64-bit FNV-1a. It must stay equal to the hash in the dump tool's map, which dump_agrees compares
// block by block.
uint64_t fnv64(const uint8_t* data, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  return h;
}

namespace {

// Status is -1 when the command cannot be started, otherwise what pclose returns; callers take 0
// alone as success. Standard error is captured only if the command redirects it.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  *status = pclose(f);
  return out;
}

// Describes the sectors as runs: eight of 8192 bytes and then fifteen of 65536 give
// "8192x8,65536x15". The loop goes one step past the last sector with size 0, which differs from
// any real size and so flushes the final run.
std::string geometry(KlfsStorage* s) {
  std::string g;
  uint64_t size = 0, count = 0;
  for (uint64_t i = 0; i <= s->total_sectors; ++i) {
    uint64_t z = i < s->total_sectors ? nor_sector_size(s, i) : 0;
    if (z == size) {
      ++count;
      continue;
    }
    if (count) g += (g.empty() ? "" : ",") + std::to_string(size) + "x" + std::to_string(count);
    size = z;
    count = 1;
  }
  return g;
}

std::string image_path(const std::string& name) {
  return std::string(::testing::TempDir()) + "/klfs2-" + std::to_string(getpid()) + "-" + name + ".img";
}

void write_image(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool is started on it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string tool_command() { return std::string(KLFS2_PYTHON) + " " + KLFS2_DUMP + " "; }

}  // namespace

// Joins the storage's ranges in their own order into one volume. An empty result means failure,
// and geometry_out is set only on success.
std::vector<uint8_t> Rig::store_bytes(std::string* geometry_out) {
  std::vector<uint8_t> out;
  KlfsStorage* s = storage();
  if (!s) return out;
  for (uint32_t k = 0; k < s->range_count; ++k) {
    const StorageRange& r = s->ranges[k];
    size_t device = 0;
    while (device < g_ranges.size() && g_ranges[device].base != r.part->base) ++device;
    if (device >= devices_.size()) return {};
    uint64_t first = 0;
    // Sector sizes may differ within a part, so the byte offset is a sum: with 8 KB sectors,
    // FirstSector 16 starts at 131072.
    for (uint64_t i = 0; i < r.FirstSector; ++i) first += FLASH_getSectorSize(&r.part->flash, uint32_t(i));
    uint64_t bytes = 0;
    for (uint64_t i = r.FirstSector; i <= r.LastSector; ++i) bytes += FLASH_getSectorSize(&r.part->flash, uint32_t(i));
    std::vector<uint8_t> all = flash_bytes(device);
    if (first + bytes > all.size()) return {};
    out.insert(out.end(), all.begin() + std::ptrdiff_t(first), all.begin() + std::ptrdiff_t(first + bytes));
  }
  *geometry_out = geometry(s);
  return out;
}

// Returns an empty string when the check passes. On failure the image file stays in place, so the
// command quoted in the message can be repeated. The store is left closed.
std::string dump_check(Rig& rig, const std::string& name) {
  rig.close();
  std::string g;
  std::vector<uint8_t> bytes = rig.store_bytes(&g);
  if (bytes.empty()) return "the store's ranges cannot be read";
  std::string path = image_path(name);
  write_image(path, bytes);
  int status = 0;
  std::string out = run(tool_command() + "check " + path + " --geometry " + g + " 2>&1", &status);
  if (status != 0) return "klfs2_dump.py check " + path + " --geometry " + g + ":\n" + out;
  rig.mark_checked(bytes);
  if (!std::getenv("KLFS2_KEEP_IMAGES")) std::remove(path.c_str());
  return "";
}

void Rig::check_left_image() {
  // Outside a test (the benchmark's rigs) nobody takes the result.
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!made_ || !t) return;
  close();
  // A test may end on a cut: the parts answer again once powered.
  for (NorFlashDevice* d : devices_)
    if (!d->powered()) d->power_on();
  std::string g;
  std::vector<uint8_t> bytes = store_bytes(&g);
  if (bytes.empty()) {
    ADD_FAILURE() << "the store's ranges cannot be read for the dump tool";
    return;
  }
  // Bytes the tool has already passed are not checked twice. A test that expects findings gets no
  // such shortcut, since its damage has to be reported.
  if (expected_findings_.empty() && checked_ == fnv64(bytes.data(), bytes.size())) return;
  // One test may use several rigs, so the serial keeps their image names apart.
  static uint32_t serial = 0;
  std::string name = std::string(t->name()) + "-left-" + std::to_string(++serial);
  std::string findings = dump_check(*this, name);
  if (expected_findings_.empty()) {
    EXPECT_EQ(findings, "") << "the image the test left";
  } else {
    EXPECT_NE(findings, "") << "the image the test damaged passes the dump tool's check";
    EXPECT_NE(findings.find(expected_findings_), std::string::npos)
        << "the dump tool's check does not report \"" << expected_findings_ << "\":\n" << findings;
  }
}

// Compares both ways: the tool's check and map must succeed, then each mapped block is read
// through a fresh mount and hashed. Success leaves the store open, unlike dump_check.
std::string dump_agrees(Rig& rig, const std::string& name) {
  rig.close();
  std::string g;
  std::vector<uint8_t> bytes = rig.store_bytes(&g);
  if (bytes.empty()) return "the store's ranges cannot be read";
  std::string path = image_path(name);
  write_image(path, bytes);
  std::string tool = tool_command();
  int status = 0;
  std::string check = run(tool + "check " + path + " --geometry " + g + " 2>&1", &status);
  if (status != 0) return "check: " + check;
  std::string map = run(tool + "map " + path + " --geometry " + g + " 2>&1", &status);
  if (status != 0) return "map: " + map;
  rig.mark_checked(bytes);
  // KLFS2_KEEP_IMAGES keeps the images for a look with the tool.
  if (!std::getenv("KLFS2_KEEP_IMAGES")) std::remove(path.c_str());
  if (!rig.open()) return "the store does not open";
  KlfsImage* im = rig.image();
  size_t pos = 0;
  uint64_t lines = 0;
  while (pos < map.size()) {
    size_t end = map.find('\n', pos);
    // Without a final newline end is npos, and substr then takes the rest of the text.
    std::string line = map.substr(pos, end - pos);
    pos = end == std::string::npos ? map.size() : end + 1;
    if (line.rfind("count ", 0) == 0) {
      if (std::stoull(line.substr(6)) != im->data_lbn_count) return "count: " + line;
      continue;
    }
    if (line.rfind("free ", 0) == 0) {
      if (std::stoull(line.substr(5)) != im->mount_free_slots)
        return line + ", the mount counted " + std::to_string(im->mount_free_slots);
      continue;
    }
    if (line.rfind("problem ", 0) == 0) return line;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    uint64_t lbn = std::stoull(line.substr(0, sp));
    uint64_t hash = std::stoull(line.substr(sp + 1), nullptr, 16);
    std::vector<uint8_t> got = rig.read(lbn);
    if (got.empty()) return "LBN " + std::to_string(lbn) + " unreadable in the store";
    if (fnv64(got.data(), got.size()) != hash) return "LBN " + std::to_string(lbn) + " differs from the dump";
    ++lines;
  }
  // Matching hashes alone would not notice blocks missing from the map, so the number of lines
  // must match too.
  if (lines != im->data_lbn_count) return "the dump listed " + std::to_string(lines) + " blocks";
  return "";
}

std::string Oracle::check(Rig& rig, uint64_t count) const {
  // Written blocks first, then the others: a never-written block is cached as unmapped and
  // would push recent writes out of the translation cache before they are read.
  std::vector<uint64_t> order;
  for (const auto& [lbn, v] : version)
    if (lbn < count) order.push_back(lbn);
  // These include blocks last written with zeros, because acknowledge removes their entry.
  for (uint64_t lbn = 0; lbn < count; ++lbn)
    if (!version.count(lbn)) order.push_back(lbn);
  return check_some(rig, order);
}

std::string Oracle::check_some(Rig& rig, const std::vector<uint64_t>& lbns) const {
  uint8_t want[KLFS_BLOCK_BYTES], alt[KLFS_BLOCK_BYTES];
  for (uint64_t lbn : lbns) {
    std::vector<uint8_t> got = rig.read(lbn);
    if (got.empty()) return "LBN " + std::to_string(lbn) + " unreadable";
    auto it = version.find(lbn);
    uint32_t v = it == version.end() ? 0 : it->second;
    block_data(lbn, v, want);
    if (std::memcmp(got.data(), want, KLFS_BLOCK_BYTES) == 0) continue;
    // A discarded block may still hold its last version or read as zeros, so both are accepted.
    if (discarded.count(lbn)) {
      block_data(lbn, 0, alt);
      if (std::memcmp(got.data(), alt, KLFS_BLOCK_BYTES) == 0) continue;
    }
    // The step in progress at a cut may or may not have taken effect; either content passes.
    if (lbn == in_flight_lbn) {
      block_data(lbn, in_flight_version, alt);
      if (std::memcmp(got.data(), alt, KLFS_BLOCK_BYTES) == 0) continue;
    }
    uint64_t gl;
    uint32_t gv;
    std::memcpy(&gl, got.data(), 8);
    std::memcpy(&gv, got.data() + 8, 4);
    return "LBN " + std::to_string(lbn) + " expected version " + std::to_string(v) + " read lbn " + std::to_string(gl) +
           " version " + std::to_string(gv);
  }
  return "";
}

// Called for completed steps. A discard keeps the recorded version because the old content stays
// acceptable; a later write ends that leniency, and version 0 drops the entry since absence
// already means zeros.
void Oracle::acknowledge(uint64_t lbn, uint32_t v) {
  if (v == kDiscard) {
    discarded.insert(lbn);
    return;
  }
  discarded.erase(lbn);
  if (v) version[lbn] = v; else version.erase(lbn);
}

bool apply_step(KlfsImage* im, uint64_t lbn, uint32_t v) {
  if (v == kDiscard) return klfs_discard(im, lbn) == 0;
  uint8_t d[KLFS_BLOCK_BYTES];
  block_data(lbn, v, d);
  return klfs_write(im, d, lbn) == int(KLFS_BLOCK_BYTES);
}

// Rolls 0-54 write new data to a random block, 55-79 to the next block in sequence, 80-91 repeat a
// block's current content and 92-99 write zeros. The oracle is only read here, so the caller must
// record the step. With discard_percent 0 no number is drawn for discards.
void Workload::next(const Oracle& o, uint64_t* lbn, uint32_t* version) {
  if (discard_percent && rng() % 100 < discard_percent) {
    *lbn = rng() % lbns;
    *version = kDiscard;
    return;
  }
  uint32_t kind = uint32_t(rng() % 100);
  if (kind < 55) {
    *lbn = rng() % lbns;
    *version = next_version++;
  } else if (kind < 80) {
    *lbn = sequential_next++ % lbns;
    *version = next_version++;
  } else if (kind < 92) {
    *lbn = rng() % lbns;
    auto it = o.version.find(*lbn);
    *version = it == o.version.end() ? 0 : it->second;  // same content
  } else {
    *lbn = rng() % lbns;
    *version = 0;  // zeros
  }
}

}  // namespace klfstest
