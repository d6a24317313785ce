#pragma once
// Formatting a TRFS disk: the layout written down in FORMAT.md.
#include <stdint.h>

#include "storage/trfs/trfs_core.h"

struct TrfsMkfsVolume {
  const char* name;
  uint32_t blocks;  // file-system blocks; 0 in the last volume: the rest of the disk
  uint32_t spares;  // spare blocks (at most 256 are used)
};

struct TrfsMkfsConfig {
  uint32_t blockSize;
  uint32_t volumeCount;
  TrfsMkfsVolume volumes[TRFS_MAX_VOLUMES];
};

// Writes a fresh disk onto an opened device (its geometry filled by its open operation).  The
// scratch buffer holds one file-system block.  0 or an errno (TRFS_EINVAL for a layout that does
// not fit, TRFS_EIO for a failed write).
int trfs_mkfs(TrfsDevice* device, const TrfsMkfsConfig* config, uint8_t* scratch);

// Items of a volume of the given size and the map levels and blocks that carry them.
struct TrfsMkfsLayout {
  uint32_t levels;
  uint32_t mapBlocks;
  uint32_t items;
};
int trfs_mkfs_layout(uint32_t blockSize, uint32_t volumeBlocks, TrfsMkfsLayout* out);
