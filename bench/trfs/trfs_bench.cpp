// File-system figures of the core on both back-ends (the host file device and the flash block
// store over the board's flash model), each beside the same workload in a Linux temporary
// directory measured in the same run: small-file create+write+sync, a 64 KB sequential write and
// read, lookups in a 500-entry directory; and the device bytes written per byte of file data
// (on the flash store also the flash bytes programmed) beside 1.0.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tools/trfs/trfs_host_fs.h"
#include "tools/trfs/trfs_klfs_device.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void line(const char* backend, const char* name, double ours, double linux_ref, const char* unit) {
  printf("trfs_%s_%s %.1f %s  linux_tmpdir %.1f %s\n", backend, name, ours, unit, linux_ref, unit);
}

struct Figures {
  double small = 0, seqWrite = 0, seqRead = 0, lookup = 0;
  double smallBytes = 0, seqBytes = 0;    // device bytes per file byte
  double smallFlash = -1, seqFlash = -1;  // flash bytes programmed per file byte
};

// What the workloads need of a back-end: bytes written to the device and programmed on flash.
struct Counters {
  virtual uint64_t deviceBytes() = 0;
  virtual uint64_t flashBytes() { return 0; }
  virtual ~Counters() = default;
};

const std::string payload(100, 'p');
// Each round writes other bytes, so that no layer can skip a block that did not change.
std::string round_bytes(int r) { return std::string(65536, char('a' + r % 26)); }
const int rounds = 40;
const int lookups = 2000;

bool core_workloads(TrfsRig* rig, Counters* c, int small, bool flash, Figures* f) {
  TrfsHostFs fs(rig);
  uint64_t w0 = c->deviceBytes(), p0 = c->flashBytes();
  double t = now();
  for (int i = 0; i < small; i++) {
    std::string name = "s" + std::to_string(i);
    if (fs.create(name) || fs.write(name, 0, payload) || fs.sync()) {
      fprintf(stderr, "trfs_bench: small file %d failed\n", i);
      return false;
    }
  }
  f->small = small / (now() - t);
  f->smallBytes = double(c->deviceBytes() - w0) / (double(small) * payload.size());
  if (flash)
    f->smallFlash = double(c->flashBytes() - p0) / (double(small) * payload.size());
  if (fs.create("seq"))
    return false;
  w0 = c->deviceBytes();
  p0 = c->flashBytes();
  t = now();
  for (int r = 0; r < rounds; r++)
    if (fs.write("seq", 0, round_bytes(r)) || fs.sync())
      return false;
  f->seqWrite = rounds / (now() - t);
  f->seqBytes = double(c->deviceBytes() - w0) / (double(rounds) * 65536);
  if (flash)
    f->seqFlash = double(c->flashBytes() - p0) / (double(rounds) * 65536);
  std::string got;
  t = now();
  for (int r = 0; r < rounds * 5; r++)
    if (fs.read("seq", &got) || got.size() != 65536)
      return false;
  f->seqRead = rounds * 5 / (now() - t);
  if (fs.mkdir("many"))
    return false;
  for (int i = 0; i < 500; i++)
    if (fs.create("many/e" + std::to_string(i)))
      return false;
  if (fs.sync())
    return false;
  t = now();
  for (int i = 0; i < lookups; i++) {
    TrfsItemId id;
    uint8_t type;
    uint64_t size;
    if (fs.stat("many/e" + std::to_string((i * 7) % 500), &id, &type, &size))
      return false;
  }
  f->lookup = lookups / (now() - t);
  return true;
}

bool linux_workloads(const std::string& dir, int small, Figures* f) {
  double t = now();
  for (int i = 0; i < small; i++) {
    std::string p = dir + "/l" + std::to_string(i);
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, payload.data(), payload.size()) < 0 || fsync(fd) != 0)
      return false;
    close(fd);
  }
  f->small = small / (now() - t);
  std::string lp = dir + "/seq";
  t = now();
  for (int r = 0; r < rounds; r++) {
    int fd = open(lp.c_str(), O_CREAT | O_WRONLY, 0644);
    std::string big = round_bytes(r);
    if (fd < 0 || pwrite(fd, big.data(), big.size(), 0) < 0 || fsync(fd) != 0)
      return false;
    close(fd);
  }
  f->seqWrite = rounds / (now() - t);
  t = now();
  for (int r = 0; r < rounds * 5; r++) {
    int fd = open(lp.c_str(), O_RDONLY);
    std::string buf(65536, 0);
    if (fd < 0 || read(fd, buf.data(), buf.size()) != 65536)
      return false;
    close(fd);
  }
  f->seqRead = rounds * 5 / (now() - t);
  std::string ldir = dir + "/many";
  mkdir(ldir.c_str(), 0755);
  for (int i = 0; i < 500; i++) {
    std::string p = ldir + "/e" + std::to_string(i);
    close(open(p.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  t = now();
  for (int i = 0; i < lookups; i++) {
    struct stat st;
    std::string p = ldir + "/e" + std::to_string((i * 7) % 500);
    if (stat(p.c_str(), &st))
      return false;
  }
  f->lookup = lookups / (now() - t);
  return true;
}

void report(const char* backend, const Figures& ours, const Figures& lx) {
  line(backend, "small_create_write_sync", ours.small, lx.small, "ops/s");
  line(backend, "seq_write_64k_sync", ours.seqWrite, lx.seqWrite, "ops/s");
  line(backend, "seq_read_64k", ours.seqRead, lx.seqRead, "ops/s");
  line(backend, "lookup_500_entry_dir", ours.lookup, lx.lookup, "ops/s");
  printf("trfs_%s_device_bytes_per_file_byte_small %.2f  reference 1.00\n", backend,
         ours.smallBytes);
  printf("trfs_%s_device_bytes_per_file_byte_seq64k %.2f  reference 1.00\n", backend,
         ours.seqBytes);
  if (ours.smallFlash >= 0) {
    printf("trfs_%s_flash_bytes_per_file_byte_small %.2f  reference 1.00\n", backend,
           ours.smallFlash);
    printf("trfs_%s_flash_bytes_per_file_byte_seq64k %.2f  reference 1.00\n", backend,
           ours.seqFlash);
  }
}

struct FileCounters : Counters {
  TrfsFileDevice* dev;
  explicit FileCounters(TrfsFileDevice* d) : dev(d) {}
  uint64_t deviceBytes() override { return dev->writes * 512; }
};

struct FlashCounters : Counters {
  TrfsFlashBoard* board;
  explicit FlashCounters(TrfsFlashBoard* b) : board(b) {}
  uint64_t deviceBytes() override { return board->blockWrites * 512; }
  uint64_t flashBytes() override { return board->flash_bytes_programmed(); }
};

// 1 MB rewrites of one file, on an empty store and on one filled to 95 % with 64 KB files: MB/s
// and flash bytes programmed per byte of each rewrite.  The goal is a full store within half the
// empty store's rate.  Collection cleans the log oldest cluster first, so on a full store each
// victim is mostly cold blocks that are copied forward again and again.
bool full_disk_rewrites(double* empty_rate, double* full_rate, double* full_flash, int* rewrites) {
  TrfsFlashDisk disk;
  std::string error;
  if (!disk.format("", 64, 127, 64, &error, 256)) {  // 8 MB of flash
    fprintf(stderr, "trfs_bench: cannot format the flash store: %s\n", error.c_str());
    return false;
  }
  TrfsHostFs fs(&disk.rig);
  const uint64_t mb = 1u << 20;
  auto rewrite = [&](int r, double* rate, double* flash) {
    std::string bytes(mb, char('A' + r % 26));
    uint64_t p0 = disk.board.flash_bytes_programmed();
    double t = now();
    if (fs.write("big", 0, bytes) || fs.sync()) return false;
    *rate = 1.0 / (now() - t);
    *flash = double(disk.board.flash_bytes_programmed() - p0) / double(mb);
    return true;
  };
  double flash = 0;
  if (fs.create("big") || !rewrite(0, empty_rate, &flash) || !rewrite(1, empty_rate, &flash))
    return false;
  // Fill with 64 KB files until the store refuses one, then give back 5 % of what they took.
  int files = 0;
  for (;; files++) {
    std::string name = "f" + std::to_string(files);
    if (fs.create(name) || fs.write(name, 0, round_bytes(files)) || fs.sync()) break;
  }
  fs.unlink("f" + std::to_string(files));
  int give_back = (files + 1 + 16) / 20 + 1;  // 5 % of the store's 64 KB files and the big one
  for (int i = 0; i < give_back && files > 0; i++) fs.unlink("f" + std::to_string(--files));
  if (fs.sync()) return false;
  *rewrites = 0;
  *full_rate = 0;
  *full_flash = 0;
  for (int r = 2; r < 5; r++) {
    double rate = 0, f = 0;
    if (!rewrite(r, &rate, &f)) {
      fprintf(stderr, "trfs_bench: rewrite %d of the full store failed\n", r - 1);
      return false;
    }
    KlfsImage* im = disk.board.image;
    fprintf(stderr, "  rewrite %d on the full store: %.3f MB/s, %.2f flash bytes per byte (collections %llu, free slots %llu of %llu)\n",
            r - 1, rate, f, (unsigned long long)im->gc_runs, (unsigned long long)im->free_slots,
            (unsigned long long)im->total_slots);
    *full_rate = rate;  // the last one: collection has had every chance to fall behind
    *full_flash = f;
    ++*rewrites;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int small = argc > 1 ? atoi(argv[1]) : 300;
  char dirTemplate[] = "/tmp/trfs_bench_XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  Figures lx;
  if (!linux_workloads(dir, small, &lx)) {
    fprintf(stderr, "trfs_bench: the Linux workloads failed\n");
    return 1;
  }

  Figures file;
  {
    TrfsFileDisk disk;
    std::string image = dir + "/disk.img";
    if (!disk.format(64u << 11, 128, 256, 1, image.c_str())) {  // 64 MiB
      fprintf(stderr, "trfs_bench: cannot format the file device\n");
      return 1;
    }
    disk.dev.syncOnFlush = true;  // sync reaches the medium, as fsync does on the Linux side
    FileCounters c(&disk.dev);
    if (!core_workloads(&disk.rig, &c, small, false, &file))
      return 1;
  }
  report("file", file, lx);

  // The flash store over 16 MB of the board's flash (sectors 64-191), kept in memory.
  Figures flash;
  {
    TrfsFlashDisk disk;
    std::string error;
    if (!disk.format("", 64, 191, 128, &error, 256)) {
      fprintf(stderr, "trfs_bench: cannot format the flash store: %s\n", error.c_str());
      return 1;
    }
    FlashCounters c(&disk.board);
    if (!core_workloads(&disk.rig, &c, small, true, &flash))
      return 1;
  }
  report("klfs2", flash, lx);

  double empty = 0, full = 0, fullFlash = 0;
  int rewrites = 0;
  if (!full_disk_rewrites(&empty, &full, &fullFlash, &rewrites))
    return 1;
  printf("trfs_klfs2_rewrite_1mb_full_95pct %.3f MB/s  empty_store %.3f MB/s (goal: at least half)\n",
         full, empty);
  printf("trfs_klfs2_flash_bytes_per_byte_rewrite_full %.2f  reference 1.00\n", fullFlash);
  std::string rm = "rm -rf " + dir;
  return system(rm.c_str()) == 0 ? 0 : 1;
}
