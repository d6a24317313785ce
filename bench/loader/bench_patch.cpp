// The patch applier over a 1 MB image on the host: a patch that copies 1 MB of new bytes into
// the image (with both checksums over the 1 MB), beside memmove of 1 MB and the checksum alone,
// measured in the same run.  Prints "<name> <ns> ns" per operation.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel_services/loader/patch.h"

namespace {

constexpr uint32_t kSize = 1u << 20;

uint64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

void Put32(std::vector<uint8_t>& p, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(v >> s));
}

void Line(const char* name, uint64_t ns, uint32_t count) {
  std::printf("%s %.3f ns\n", name, double(ns) / count);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::puts("usage: bench_loader_patch [rounds]\nApplyPatch over 1 MB beside memmove of 1 MB.");
    return 0;
  }
  const uint32_t rounds = argc > 1 ? uint32_t(std::atoi(argv[1])) : 20;
  std::vector<uint8_t> old_image(kSize), new_image(kSize);
  for (uint32_t i = 0; i < kSize; i++) {
    old_image[i] = uint8_t(i * 7);
    new_image[i] = uint8_t(i * 13 + 1);
  }
  std::vector<uint8_t> patch;
  Put32(patch, PatchChecksum(old_image.data(), kSize));
  Put32(patch, PatchChecksum(new_image.data(), kSize));
  Put32(patch, kSize);
  Put32(patch, kSize);
  patch.push_back(1);  // copy: one group of one absolute block, the whole image
  patch.push_back(0);
  patch.push_back(1);
  patch.push_back(0);
  patch.push_back(1);
  Put32(patch, 0);
  Put32(patch, kSize);
  patch.insert(patch.end(), new_image.begin(), new_image.end());

  std::vector<uint8_t> image(kSize);
  uint64_t apply = 0, move = 0, sum = 0;
  uint32_t failures = 0, checks = 0;
  for (uint32_t r = 0; r < rounds; r++) {
    image = old_image;
    uint64_t t0 = Now();
    failures += ApplyPatch(image.data(), kSize, patch.data(), uint32_t(patch.size()), nullptr);
    uint64_t t1 = Now();
    std::memmove(image.data(), new_image.data(), kSize);
    uint64_t t2 = Now();
    checks += PatchChecksum(image.data(), kSize) & 1;
    uint64_t t3 = Now();
    apply += t1 - t0;
    move += t2 - t1;
    sum += t3 - t2;
  }
  if (failures) {
    std::printf("loader_apply_patch_1mb not measured: the patch failed %u times\n", failures);
    return 1;
  }
  Line("loader_apply_patch_1mb", apply, rounds);
  Line("loader_patch_checksum_1mb", sum, rounds);
  Line("memmove_1mb", move, rounds);
  std::printf("apply patch 1 MB / memmove 1 MB: %.2f (checksum bits %u)\n",
              double(apply) / double(move ? move : 1), checks);
  return 0;
}
