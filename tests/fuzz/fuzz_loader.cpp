// The Dynamic Loader's parsers of outside input: an ELF image through the checks, the section
// walks and the relocation of a module (the first four bytes are the build checksum the module
// is checked against, the rest the image), or a patch applied to an image (LOADER_FUZZ_PATCH).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel_services/loader/elf_image.h"
#include "kernel_services/loader/patch.h"
#include "kernel_services/loader/relocation.h"

namespace {

#if LOADER_FUZZ_PATCH
// The image a patch works on: the first byte picks its length, the rest is the patch.
int FuzzPatch(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t region = 256u << (data[0] & 7);
  std::vector<uint8_t> image(region);
  for (uint32_t i = 0; i < region; i++) image[i] = uint8_t(i * 7 + 3);
  ApplyPatch(image.data(), region, data + 1, uint32_t(size - 1), nullptr);
  return 0;
}
#else
int FuzzElf(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t checksum;
  memcpy(&checksum, data, 4);
  // A copy of its own size, so that any read past the input is caught.
  std::vector<uint8_t> bytes(data + 4, data + size);
  ElfImage image;
  if (!OpenElfImage(bytes.data(), uint32_t(bytes.size()), &image)) return 0;
  ApplicationSections found;
  FindApplicationSections(image, &found);
  uint32_t offset = 0, length = 0;
  bool holds = false;
  for (uint32_t i = 0; i < image.SectionCount && i < 8; i++)
    FindSegmentSection(image, image.Section(i).Address, &offset, &length, &holds);
  RelocationHost host{};
  host.Allocate = [](void*, uint32_t n) -> void* { return n <= (16u << 20) ? std::calloc(1, n) : nullptr; };
  host.Free = [](void*, void* block) { std::free(block); };
  host.BuildChecksum = checksum;
  RelocatedObject placed;
  if (RelocateObject(image, host, &placed)) FreeRelocatedObject(host, &placed);
  return 0;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if LOADER_FUZZ_PATCH
  return FuzzPatch(data, size);
#else
  return FuzzElf(data, size);
#endif
}
