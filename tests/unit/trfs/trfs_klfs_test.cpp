// The core on the flash block store over the board's flash model: the model file system, power
// cuts at flash write cycles with both layers remounted and the store's volume checked by the
// independent tools, and the boot image that mkflashdisk makes for the board.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "tests/unit/trfs/trfs_model.h"
#include "tools/trfs/trfs_klfs_device.h"

namespace {

std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  *status = pclose(p);
  return out;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The store's volume as the dump tool rebuilds it from the flash alone, checked by fsck.  The
// image file holds the range's sectors, or the whole flash with the range at `offset`.
std::string dump_and_fsck(const std::string& image, const std::string& geometry, uint64_t offset) {
  std::string volume = image + ".volume";
  int status = 0;
  std::string out = run_command(std::string(TRFS_PYTHON) + " " + KLFS2_DUMP + " export " + image +
                                    " --geometry " + geometry + " --offset " +
                                    std::to_string(offset) + " " + volume,
                                &status);
  if (status != 0) {
    unlink(volume.c_str());
    return "klfs2_dump export: " + out;
  }
  out = run_command(std::string(TRFS_PYTHON) + " " + TRFS_FSCK + " --quiet " + volume, &status);
  unlink(volume.c_str());
  return status == 0 ? "" : "fsck: " + out;
}

// The dump tool's check of the store, then its export checked by fsck, on the flash as it is
// now (the store closed first).  "" or the findings.
std::string tools_on(TrfsFlashDisk& disk, const std::string& name) {
  std::string image = trfs_temp_path(name.c_str());
  disk.board.close();
  write_file(image, disk.board.range_bytes());
  std::string geometry = disk.board.geometry();
  int status = 0;
  std::string out = run_command(std::string(TRFS_PYTHON) + " " + KLFS2_DUMP + " check " + image +
                                    " --geometry " + geometry,
                                &status);
  std::string found = status == 0 ? dump_and_fsck(image, geometry, 0) : "klfs2_dump check: " + out;
  unlink(image.c_str());
  return found;
}

// ---- the model file system ----

// Enough sectors that files reach the single-indirect level beside the others.
constexpr uint32_t kModelLast = 47;

TEST(TrfsKlfs, RandomOperationsMatchTheModelAcrossRemountsOfBothLayers) {
  for (uint32_t seed : {31u, 32u}) {
    TrfsFlashDisk disk;
    std::string error;
    ASSERT_TRUE(disk.format("", 0, kModelLast, 64, &error)) << error;
    run_model_rounds(disk, seed, 500, 64);
    EXPECT_EQ(tools_on(disk, "model"), "") << "seed " << seed;
  }
}

// Every block the core moves is one 512-byte transfer of the store; the store's own writes
// (its log and directories) stay below it.
TEST(TrfsKlfs, TransfersAreSingleBlocksWithoutFlush) {
  TrfsFlashDisk disk;
  std::string error;
  ASSERT_TRUE(disk.format("", 0, 7, 16, &error)) << error;
  EXPECT_EQ(disk.rig.disk->device.maxTransfer, 512u);
  EXPECT_EQ(disk.rig.disk->device.ops.flush, nullptr);
  EXPECT_EQ(disk.rig.disk->device.size % 2048, 0u);
  TrfsHostFs fs(&disk.rig);
  uint64_t writes = disk.board.blockWrites, storeWrites = disk.board.image->block_writes;
  ASSERT_EQ(fs.create("f"), 0);
  ASSERT_EQ(fs.write("f", 0, std::string(5000, 'x')), 0);
  ASSERT_EQ(fs.sync(), 0);
  EXPECT_GT(disk.board.blockWrites, writes);
  // Blocks written with unchanged contents never reach the flash, so the store writes at most
  // as many blocks as it was handed.
  EXPECT_LE(disk.board.image->block_writes - storeWrites, disk.board.blockWrites - writes);
  ASSERT_EQ(disk.remount(), 0);
  std::string got;
  TrfsHostFs after(&disk.rig);
  ASSERT_EQ(after.read("f", &got), 0);
  EXPECT_EQ(got, std::string(5000, 'x'));
  EXPECT_EQ(tools_on(disk, "transfers"), "");
}

// ---- power cuts at flash write cycles ----

struct FlashStep {
  TrfsTree post;
  std::vector<TrfsTree> mids;
  bool sync = false;
};

struct FlashWorkload {
  uint32_t seed;
  uint32_t steps;
  uint32_t lastSector;
  uint32_t spares;
};

std::vector<FlashStep> flash_reference(const FlashWorkload& w, uint64_t* cycles) {
  TrfsFlashDisk disk;
  std::string error;
  EXPECT_TRUE(disk.format("", 0, w.lastSector, w.spares, &error)) << error;
  uint64_t c0 = disk.board.flash->counters().write_cycles;
  ModelRun run(w.seed);
  run.allowBig = false;
  TrfsHostFs fs(&disk.rig);
  std::vector<FlashStep> out;
  for (uint32_t i = 0; i < w.steps; i++) {
    FlashStep r;
    std::string failure;
    std::string what = run.step(&fs, &failure, [&](const TrfsTree& m) { r.mids.push_back(m); });
    EXPECT_EQ(failure, "") << what;
    r.post = run.model;
    r.sync = what == "sync";
    out.push_back(std::move(r));
  }
  *cycles = disk.board.flash->counters().write_cycles - c0;
  return out;
}

// The workload cut at flash write cycle `cut`; then both layers remount, and the tree must be
// one committed state at or after the last acknowledged sync, pass the core's check and, when
// asked, the dump tool's export checked by fsck.  "" or the fault.
std::string flash_cut_run(const FlashWorkload& w, const std::vector<FlashStep>& ref, uint64_t cut,
                          bool withTools) {
  TrfsFlashDisk disk;
  std::string error;
  if (!disk.format("", 0, w.lastSector, w.spares, &error))
    return "format failed: " + error;
  disk.board.flash->set_seed(cut);
  disk.board.cut_at_write(cut);
  ModelRun run(w.seed);
  run.allowBig = false;
  TrfsHostFs fs(&disk.rig);
  size_t ack = SIZE_MAX;
  size_t k = 0;
  for (; k < w.steps; k++) {
    std::string failure;
    run.step(&fs, &failure);
    // After the cut the workload goes on until the core reports a failure: an answer of
    // success (a sync above all) counts as acknowledged.
    if (!failure.empty())
      break;
    if (ref[k].sync)
      ack = k;
  }
  trfs_host_take_log();
  // Every cut point lies inside the workload's cycles, so the flash lost power under it.
  if (disk.board.flash->powered())
    return "the cut never came";
  if (disk.remount() != 0)
    return "remount failed: " + disk.board.console + trfs_host_take_log();
  TrfsHostFs after(&disk.rig);
  TrfsTree tree;
  if (after.walk(&tree) != 0)
    return "walk failed";
  trfs_client_lock(after.worker);
  int check = trfs_check(after.worker, disk.rig.disk);
  trfs_client_unlock(after.worker);
  if (check != 0)
    return "check failed: " + trfs_host_take_log();
  if (withTools) {
    std::string f = tools_on(disk, "flashcut");
    if (!f.empty())
      return f;
  }
  if (ack == SIZE_MAX && tree.empty())
    return "";
  size_t from = ack == SIZE_MAX ? 0 : ack;
  size_t last = k < w.steps ? k : w.steps - 1;
  for (size_t j = from; j <= last; j++) {
    if (tree == ref[j].post)
      return "";
    for (auto& m : ref[j].mids)
      if (tree == m && (j > from || ack == SIZE_MAX))
        return "";
  }
  return "state after the cut matches no committed state (failed at step " + std::to_string(k) +
         ", acknowledged " + (ack == SIZE_MAX ? std::string("none") : std::to_string(ack)) + ")";
}

// Cut points spread over the workload's flash write cycles; the first and the last cycle
// always among them.
std::vector<uint64_t> spread(uint64_t total, uint32_t count, uint64_t seed) {
  std::vector<uint64_t> v{1, total};
  std::mt19937_64 rng(seed);
  for (uint32_t i = 0; v.size() < count; i++)
    v.push_back(1 + (total * i / count + rng() % (total / count + 1)) % total);
  return v;
}

void flash_sweep(const FlashWorkload& w, uint32_t cuts, uint32_t toolsEvery) {
  uint64_t total = 0;
  auto ref = flash_reference(w, &total);
  ASSERT_GT(total, 1000u);
  std::cerr << "flash workload: " << total << " flash write cycles\n";
  uint32_t i = 0;
  for (uint64_t n : spread(total, cuts, w.seed)) {
    std::string fault = flash_cut_run(w, ref, n, i++ % toolsEvery == 0);
    ASSERT_EQ(fault, "") << "cut at flash write cycle " << n << " of " << total;
  }
}

TEST(TrfsKlfsCut, FlashCycleSweepRemountsToOneCommittedState) {
  flash_sweep({41, 60, 7, 24}, 40, 1);
}

// The long sweep: label soak (left out of the default run).
TEST(TrfsKlfsSoak, FlashCycleSweepOfALongWorkload) {
  if (!getenv("TRFS_SOAK"))
    GTEST_SKIP() << "set TRFS_SOAK=1 (ctest -L soak) for the long sweep";
  flash_sweep({43, 300, 15, 32}, 600, 10);
}

// ---- the boot image ----

TEST(TrfsKlfsBootImage, FormatAndPutMakeAnImageTheCoreAndTheToolsRead) {
  std::string dir = trfs_temp_path("board");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string flash = dir + "/flash.bin", ini = dir + "/system.ini";
  std::string text = "[system]\nname=probe\n";
  for (int i = 0; i < 150; i++)
    text += "key" + std::to_string(i) + "=value of line " + std::to_string(i) + "\n";
  ASSERT_GT(text.size(), 1998u);  // past the inline capacity: data blocks too
  write_file(ini, std::vector<uint8_t>(text.begin(), text.end()));
  const std::string tool = MKFLASHDISK;
  int status = 0;
  std::string out = run_command(tool + " format --flash " + flash, &status);
  ASSERT_EQ(status, 0) << out;
  out = run_command(tool + " put " + flash + " " + ini + " sys/system.ini", &status);
  ASSERT_EQ(status, 0) << out;

  // The dump tool's checks and export, then fsck, on the whole flash image.
  out = run_command(tool + " geometry", &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream words(out);
  std::string w, geometry;
  uint64_t offset = 0;
  while (words >> w) {
    if (w == "geometry")
      words >> geometry;
    if (w == "offset")
      words >> offset;
  }
  ASSERT_FALSE(geometry.empty()) << out;
  out = run_command(std::string(TRFS_PYTHON) + " " + KLFS2_DUMP + " check " + flash +
                        " --geometry " + geometry + " --offset " + std::to_string(offset),
                    &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(dump_and_fsck(flash, geometry, offset), "");

  // The core on the store over the board's flash model reads the file by its full path.
  {
    TrfsFlashDisk disk;
    uint32_t first = 0, last = 0;
    ASSERT_TRUE(TrfsFlashBoard::sectors_of(TRFS_FLASH_DEFAULT_START, TRFS_FLASH_DEFAULT_END,
                                           &first, &last));
    std::string error;
    ASSERT_EQ(disk.open(flash, first, last, &error), 0) << error;
    EXPECT_STREQ(disk.rig.disk->device.label, "FlashDisk1");
    EXPECT_STREQ(disk.rig.volume()->entry.name, "sys");
    TrfsHostFs fs(&disk.rig);
    fs.prefix = "";
    std::string got;
    ASSERT_EQ(fs.read("/f/sys/system.ini", &got), 0);
    EXPECT_EQ(got, text);
  }
  out = run_command(tool + " cat " + flash + " sys/system.ini", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, text);
  // The sectors outside the store's range stay erased.
  std::string bytes = read_file(flash);
  ASSERT_EQ(bytes.size(), 32u << 20);
  EXPECT_EQ(bytes.find_first_not_of('\xFF'), offset);
  uint64_t end = offset + (TRFS_FLASH_DEFAULT_END - TRFS_FLASH_DEFAULT_START);
  EXPECT_EQ(bytes.find_first_not_of('\xFF', end), std::string::npos);
  std::string rm = "rm -rf " + dir;
  EXPECT_EQ(system(rm.c_str()), 0);
}

// Bad ranges and options are refused with a message and a non-zero status.
TEST(TrfsKlfsBootImage, BadRangesAreRefused) {
  std::string dir = trfs_temp_path("badrange");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string tool = MKFLASHDISK, flash = dir + "/flash.bin";
  struct Row {
    const char* options;
    const char* message;
  } rows[] = {
      {"--range 0xFFC00100 0xFFF00000", "sector bounds"},
      {"--range 0xFFF00000 0xFFC00000", "sector bounds"},
      {"--range 0xFD000000 0xFE100000", "sector bounds"},
      {"--sectors 10 300", "--sectors must name"},
      {"--sectors 10 9", "--sectors must name"},
      {"--sectors 0 1", "Too many bad blocks"},
      {"--spares 0", "--spares takes"},
      {"--volume a/b", "volume name"},
  };
  for (const Row& r : rows) {
    int status = 0;
    std::string out = run_command(tool + " format --flash " + flash + " " + r.options, &status);
    EXPECT_NE(status, 0) << r.options;
    EXPECT_NE(out.find(r.message), std::string::npos) << r.options << ": " << out;
  }
  std::string rm = "rm -rf " + dir;
  EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
