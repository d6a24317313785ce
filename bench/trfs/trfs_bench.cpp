// File-system figures of the core on the file device, each beside the same workload in a Linux
// temporary directory measured in the same run: small-file create+write+sync, a 64 KB
// sequential write and read, lookups in a 500-entry directory; and the device bytes written per
// byte of file data beside 1.0.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tools/trfs/trfs_host_fs.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void line(const char* name, double ours, double linux_ref, const char* unit) {
  printf("trfs_%s %.1f %s  linux_tmpdir %.1f %s\n", name, ours, unit, linux_ref, unit);
}

}  // namespace

int main(int argc, char** argv) {
  int small = argc > 1 ? atoi(argv[1]) : 300;
  char dirTemplate[] = "/tmp/trfs_bench_XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  TrfsFileDisk disk;
  std::string image = dir + "/disk.img";
  if (!disk.format(64u << 11, 128, 256, 1, image.c_str())) {  // 64 MiB
    fprintf(stderr, "trfs_bench: cannot format\n");
    return 1;
  }
  disk.dev.syncOnFlush = true;  // sync reaches the medium, as fsync does on the Linux side
  TrfsHostFs fs(&disk.rig);
  const std::string payload(100, 'p');

  // Small files: create, write 100 bytes, sync.
  uint64_t w0 = disk.dev.writes;
  double t = now();
  for (int i = 0; i < small; i++) {
    std::string name = "s" + std::to_string(i);
    if (fs.create(name) || fs.write(name, 0, payload) || fs.sync()) {
      fprintf(stderr, "trfs_bench: small file %d failed\n", i);
      return 1;
    }
  }
  double ours = small / (now() - t);
  uint64_t smallBytes = (disk.dev.writes - w0) * 512;
  t = now();
  for (int i = 0; i < small; i++) {
    std::string p = dir + "/l" + std::to_string(i);
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, payload.data(), payload.size()) < 0 || fsync(fd) != 0)
      return 1;
    close(fd);
  }
  line("small_create_write_sync", ours, small / (now() - t), "ops/s");

  // 64 KB sequential write (then sync) and read.
  const std::string big(65536, 'b');
  const int rounds = 40;
  fs.create("seq");
  w0 = disk.dev.writes;
  t = now();
  for (int r = 0; r < rounds; r++)
    if (fs.write("seq", 0, big) || fs.sync())
      return 1;
  ours = rounds / (now() - t);
  uint64_t seqBytes = (disk.dev.writes - w0) * 512;
  std::string lp = dir + "/seq";
  t = now();
  for (int r = 0; r < rounds; r++) {
    int fd = open(lp.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || pwrite(fd, big.data(), big.size(), 0) < 0 || fsync(fd) != 0)
      return 1;
    close(fd);
  }
  line("seq_write_64k_sync", ours, rounds / (now() - t), "ops/s");
  std::string got;
  t = now();
  for (int r = 0; r < rounds * 5; r++)
    if (fs.read("seq", &got) || got.size() != big.size())
      return 1;
  ours = rounds * 5 / (now() - t);
  t = now();
  for (int r = 0; r < rounds * 5; r++) {
    int fd = open(lp.c_str(), O_RDONLY);
    std::string buf(65536, 0);
    if (fd < 0 || read(fd, buf.data(), buf.size()) != 65536)
      return 1;
    close(fd);
  }
  line("seq_read_64k", ours, rounds * 5 / (now() - t), "ops/s");

  // Lookups in a 500-entry directory.
  fs.mkdir("many");
  std::string ldir = dir + "/many";
  mkdir(ldir.c_str(), 0755);
  for (int i = 0; i < 500; i++) {
    fs.create("many/e" + std::to_string(i));
    std::string p = ldir + "/e" + std::to_string(i);
    close(open(p.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  fs.sync();
  const int lookups = 2000;
  t = now();
  for (int i = 0; i < lookups; i++) {
    TrfsItemId id;
    uint8_t type;
    uint64_t size;
    if (fs.stat("many/e" + std::to_string((i * 7) % 500), &id, &type, &size))
      return 1;
  }
  ours = lookups / (now() - t);
  t = now();
  for (int i = 0; i < lookups; i++) {
    struct stat st;
    std::string p = ldir + "/e" + std::to_string((i * 7) % 500);
    if (stat(p.c_str(), &st))
      return 1;
  }
  line("lookup_500_entry_dir", ours, lookups / (now() - t), "ops/s");

  printf("trfs_bytes_written_per_file_byte_small %.2f  reference 1.00\n",
         double(smallBytes) / (double(small) * payload.size()));
  printf("trfs_bytes_written_per_file_byte_seq64k %.2f  reference 1.00\n",
         double(seqBytes) / (double(rounds) * big.size()));
  std::string rm = "rm -rf " + dir;
  return system(rm.c_str()) == 0 ? 0 : 1;
}
