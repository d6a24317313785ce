// Geometry arithmetic over the erase-block regions of one chip.  Every size is scaled by the
// chip count: chips side by side on the bus make one part whose blocks are that much larger.
#include "storage/flash/flash.h"

namespace {

uint64_t regionBlockSize(const CfiEraseBlockRegion& region) {
  return region.sizeDiv256 == 0 ? 128u : (uint64_t)region.sizeDiv256 * 256u;
}

bool checkGeometry(const CfiGeometry* geom) {
  FLASH_ASSERT(geom != 0);
  if (!geom) return false;
  FLASH_ASSERT(geom->eraseBlockRegionCount <= CFI_EBR_MAX);
  return true;
}

// The regions actually walked: never more than CFI_EBR_MAX, whatever the record says.
uint32_t regionCount(const CfiGeometry* geom) {
  return geom->eraseBlockRegionCount <= CFI_EBR_MAX ? geom->eraseBlockRegionCount : CFI_EBR_MAX;
}

}  // namespace

uint16_t CFI_getBlockCount(const CfiGeometry* geom) {
  if (!checkGeometry(geom)) return 0;
  uint16_t count = 0;
  for (uint32_t r = 0; r < regionCount(geom); ++r)
    count = (uint16_t)(count + geom->regions[r].countMinus1 + 1u);
  return count;
}

uint64_t CFI_getBlockSize(const CfiGeometry* geom, uint32_t block, uint32_t chipCount) {
  if (!checkGeometry(geom)) return 0;
  FLASH_ASSERT(block < CFI_getBlockCount(geom));
  uint32_t first = 0;
  uint64_t size = 0;
  for (uint32_t r = 0; r < regionCount(geom); ++r) {
    const CfiEraseBlockRegion& region = geom->regions[r];
    size = regionBlockSize(region);
    uint32_t blocks = region.countMinus1 + 1u;
    if (block < first + blocks) break;
    first += blocks;
  }
  return size * chipCount;
}

uint64_t CFI_getBlockOffset(const CfiGeometry* geom, uint32_t block, uint32_t chipCount) {
  if (!checkGeometry(geom)) return 0;
  FLASH_ASSERT(block < CFI_getBlockCount(geom));
  uint64_t offset = 0;
  uint32_t remaining = block;
  for (uint32_t r = 0; r < regionCount(geom) && remaining > 0; ++r) {
    const CfiEraseBlockRegion& region = geom->regions[r];
    uint32_t blocks = region.countMinus1 + 1u;
    uint32_t taken = remaining < blocks ? remaining : blocks;
    offset += regionBlockSize(region) * taken;
    remaining -= taken;
  }
  return offset * chipCount;
}

uint64_t CFI_getDeviceSizeB(const CfiGeometry* geom, uint32_t chipCount) {
  if (!checkGeometry(geom)) return 0;
  return ((uint64_t)1 << geom->log2DeviceSize) * chipCount;
}

uint32_t CFI_getBlockOfOffset(const CfiGeometry* geom, uint64_t offset, uint32_t chipCount) {
  if (!checkGeometry(geom)) return 0;
  FLASH_ASSERT(offset < CFI_getDeviceSizeB(geom, chipCount));
  uint64_t rest = chipCount ? offset / chipCount : offset;
  uint32_t passed = 0;
  for (uint32_t r = 0; r < regionCount(geom); ++r) {
    const CfiEraseBlockRegion& region = geom->regions[r];
    uint64_t size = regionBlockSize(region);
    uint32_t blocks = region.countMinus1 + 1u;
    uint64_t bytes = size * blocks;
    if (rest < bytes) return passed + (uint32_t)(rest / size);
    rest -= bytes;
    passed += blocks;
  }
  return passed;
}
