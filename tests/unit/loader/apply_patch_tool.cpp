// The patch applier as a host command, for the generator's checks: applies PATCH to a copy of
// OLD held in a region of REGION bytes and writes the image's first NewLength bytes to OUT.
// Exit status 0 when ApplyPatch answered 0, 1 when it refused (OUT then holds the region's
// first OldLength bytes as the applier left them), 2 for bad arguments or files.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel_services/loader/patch.h"

namespace {

bool Read(const char* path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

uint32_t Word(const std::vector<uint8_t>& p, size_t at) {
  if (p.size() < at + 4) return 0;
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

void Message(const char* text) { std::fputs(text, stderr); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::puts("usage: apply_patch_tool OLD PATCH OUT REGION");
    return 0;
  }
  if (argc != 5) {
    std::fputs("usage: apply_patch_tool OLD PATCH OUT REGION (see --help)\n", stderr);
    return 2;
  }
  std::vector<uint8_t> old, patch;
  if (!Read(argv[1], &old) || !Read(argv[2], &patch)) {
    std::fputs("apply_patch_tool: cannot read the inputs\n", stderr);
    return 2;
  }
  const uint32_t region = uint32_t(std::strtoul(argv[4], nullptr, 0));
  if (region < old.size()) {
    std::fputs("apply_patch_tool: the region is smaller than OLD\n", stderr);
    return 2;
  }
  std::vector<uint8_t> image(old);
  image.resize(region, 0);
  const uint32_t result =
      ApplyPatch(image.data(), region, patch.data(), uint32_t(patch.size()), Message);
  size_t keep = result == 0 ? Word(patch, 12) : old.size();
  if (keep > region) keep = old.size();
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(keep));
  if (!out) {
    std::fputs("apply_patch_tool: cannot write OUT\n", stderr);
    return 2;
  }
  return result == 0 ? 0 : 1;
}
