// The formatter.  Layout of a disk (FORMAT.md has the whole of it):
//   file-system block 0: disk header; block 1: volume table; block 2: root slot A in its first
//   device block, slot B in its second; blocks 3 and up: the volume area.
//   In a volume: its map blocks first (top block, then each level's blocks in order), then one
//   block per item in item-number order: spare items, the root directory, free items.
#include "storage/trfs/trfs_mkfs.h"

#include <string.h>

namespace {

uint32_t ceil_div(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Map blocks per level (level 0 the top) for a given item count.
void level_blocks(uint32_t entries, uint32_t levels, uint32_t items, uint32_t* perLevel) {
  uint64_t span = 1;
  for (uint32_t l = levels; l-- > 0;) {
    span *= entries;
    perLevel[l] = ceil_div(items, span);
  }
}

int write_block(TrfsDevice* d, uint32_t fsBlock, uint32_t blockSize, const uint8_t* data) {
  uint32_t per = blockSize / d->blockSize;
  return d->ops.write(d, fsBlock * per, data, blockSize) == 0 ? TRFS_OK : TRFS_EIO;
}

}  // namespace

int trfs_mkfs_layout(uint32_t blockSize, uint32_t n, TrfsMkfsLayout* out) {
  uint32_t entries = blockSize / 8;
  for (uint32_t levels = 1; levels <= 3; levels++) {
    uint32_t items = n;
    uint32_t map = 0;
    for (int round = 0; round < 8; round++) {
      uint32_t per[3] = {};
      level_blocks(entries, levels, items, per);
      map = 0;
      for (uint32_t l = 0; l < levels; l++)
        map += per[l];
      if (map >= n)
        return TRFS_EINVAL;
      items = n - map;
    }
    uint64_t reach = 1;
    for (uint32_t l = 0; l < levels; l++)
      reach *= entries;
    if (items <= reach) {
      *out = {levels, map, items};
      return TRFS_OK;
    }
  }
  return TRFS_EINVAL;
}

int trfs_mkfs(TrfsDevice* d, const TrfsMkfsConfig* c, uint8_t* s) {
  TrfsParameters p;
  if (trfs_parameters_init(&p, c->blockSize, 0) || d->blockSize == 0 ||
      c->blockSize % d->blockSize || c->volumeCount == 0 || c->volumeCount > TRFS_MAX_VOLUMES)
    return TRFS_EINVAL;
  const uint32_t bs = c->blockSize;
  const uint32_t per = bs / d->blockSize;
  const uint32_t total = static_cast<uint32_t>(d->size / bs);
  const uint32_t area = 3;
  if (total <= area)
    return TRFS_EINVAL;

  TrfsVolumeEntry entries[TRFS_MAX_VOLUMES] = {};
  TrfsRootEntry roots[TRFS_MAX_VOLUMES] = {};
  uint32_t next = area;
  for (uint32_t v = 0; v < c->volumeCount; v++) {
    const TrfsMkfsVolume& mv = c->volumes[v];
    uint32_t blocks = mv.blocks ? mv.blocks : total - next;
    if (!mv.name || strlen(mv.name) == 0 || strlen(mv.name) > TRFS_NAME_MAX || blocks == 0 ||
        blocks > total - next)
      return TRFS_EINVAL;
    TrfsMkfsLayout lay;
    if (trfs_mkfs_layout(bs, blocks, &lay))
      return TRFS_EINVAL;
    uint32_t spares = mv.spares;
    if (spares < 8 || spares > TRFS_MAX_SPARES || spares + 2 > lay.items)
      return TRFS_EINVAL;
    TrfsVolumeEntry& e = entries[v];
    strncpy(e.name, mv.name, TRFS_NAME_MAX);
    e.first = next;
    e.end = next + blocks;
    e.firstSpare = 0;
    e.firstRegular = spares;
    e.spareCount = spares;
    e.largestFile = lay.items;
    e.rootDir = {spares, (1u << 8) | (TRFS_TAG_HEADER << 1)};
    TrfsRootEntry& r = roots[v];
    r.levels = lay.levels;
    r.itemCount = lay.items;
    r.topBlock = e.first;
    r.freeItems = lay.items - spares - 1;

    // Map blocks, level by level; block numbers of each level follow the level above.
    uint32_t perLevel[3] = {};
    level_blocks(p.mapEntries, lay.levels, lay.items, perLevel);
    uint32_t levelStart[3] = {};
    uint32_t at = e.first;
    for (uint32_t l = 0; l < lay.levels; l++) {
      levelStart[l] = at;
      at += perLevel[l];
    }
    const uint32_t itemBase = e.first + lay.mapBlocks;
    for (uint32_t l = 0; l < lay.levels; l++) {
      uint64_t span = 1;  // items below one entry of this level
      for (uint32_t k = l + 1; k < lay.levels; k++)
        span *= p.mapEntries;
      for (uint32_t b = 0; b < perLevel[l]; b++) {
        memset(s, 0xFF, bs);
        for (uint32_t i = 0; i < p.mapEntries; i++) {
          uint64_t firstItem = (static_cast<uint64_t>(b) * p.mapEntries + i) * span;
          if (firstItem >= lay.items)
            break;
          TrfsMapEntry m;
          if (l + 1 < lay.levels) {
            uint64_t lastItem = firstItem + span;
            if (lastItem > lay.items)
              lastItem = lay.items;
            uint64_t lo = firstItem > spares + 1 ? firstItem : spares + 1;
            m.block = levelStart[l + 1] + b * p.mapEntries + i;
            m.word = lastItem > lo ? static_cast<uint32_t>(lastItem - lo) : 0;
          } else {
            uint32_t item = static_cast<uint32_t>(firstItem);
            m.block = itemBase + item;
            if (item < spares)
              m.word = TRFS_TAG_SPARE << 1;
            else if (item == spares)
              m.word = e.rootDir.idWord;
            else
              m.word = TRFS_ID_FREE;
          }
          trfs_map_store(s, i, m);
        }
        if (write_block(d, levelStart[l] + b, bs, s))
          return TRFS_EIO;
      }
    }
    // The root directory: an empty directory whose parent is itself.
    memset(s, 0, bs);
    s[TRFS_IH_TYPE] = TRFS_TYPE_DIRECTORY;
    trfs_id_store(s + TRFS_IH_ID, e.rootDir);
    trfs_id_store(s + TRFS_IH_PARENT, e.rootDir);
    trfs_be64_store(s + TRFS_IH_SIZE, TRFS_DIR_RECORD);
    trfs_be64_store(s + TRFS_IH_LIMIT, TRFS_SIZE_LIMIT_DEFAULT);
    pb_be32_store(s + TRFS_IH_TRIPLE, TRFS_NONE);
    pb_be32_store(s + TRFS_IH_DOUBLE, TRFS_NONE);
    pb_be32_store(s + TRFS_IH_SINGLE, TRFS_NONE);
    pb_be32_store(s + TRFS_IH_DIRECT, TRFS_NONE);
    if (write_block(d, itemBase + spares, bs, s))
      return TRFS_EIO;
    next += blocks;
  }

  // Volume table.
  memset(s, 0, bs);
  pb_be32_store(s + 4, c->volumeCount);
  pb_be32_store(s + 8, sizeof(TrfsVolumeEntry));
  for (uint32_t v = 0; v < c->volumeCount; v++)
    trfs_volume_entry_store(&entries[v], s + TRFS_VOLUME_TABLE_ENTRIES + sizeof(TrfsVolumeEntry) * v);
  if (write_block(d, 1, bs, s))
    return TRFS_EIO;

  // Root slots: A holds sequence 0, B the same roots as sequence -1 (older by serial order).
  for (uint32_t slot = 0; slot < 2; slot++) {
    memset(s, 0, d->blockSize);
    pb_be32_store(s + 4, c->volumeCount);
    pb_be32_store(s + 8, sizeof(TrfsRootEntry));
    pb_be32_store(s + 12, slot == 0 ? 0 : 0xFFFFFFFFu);
    for (uint32_t v = 0; v < c->volumeCount; v++)
      trfs_root_entry_store(&roots[v], s + TRFS_ROOT_ENTRIES + 16 * v);
    if (d->ops.write(d, 2 * per + slot, s, d->blockSize))
      return TRFS_EIO;
  }

  // Header last: a disk whose formatting was cut short does not mount.
  TrfsDiskHeader h = {};
  memcpy(h.magic, "trfs_v1_be", 10);
  h.one = 1;
  h.sizeofDiskSize = 8;
  h.sizeofFileSize = 8;
  h.sizeofTime = 4;
  h.sizeofDirHeader = 0x40;
  h.sizeofDirEntry = 0x40;
  h.sizeofItemHeader = 0x40;
  h.one32 = 1;
  h.headerSize = TRFS_HEADER_BYTES;
  h.fsVersion = 1;
  h.blockSize = bs;
  h.devicePerBlock = per;
  h.volumeCount = c->volumeCount;
  h.areaFirst = area;
  h.areaEnd = next;
  h.volumeTable = {1 * per, 0, per};
  h.slotA = {2 * per, 0, 1};
  h.slotB = {2 * per + 1, 0, 1};
  memset(s, 0, bs);
  trfs_header_store(&h, s);
  if (write_block(d, 0, bs, s))
    return TRFS_EIO;
  return d->ops.flush ? (d->ops.flush(d) ? TRFS_EIO : TRFS_OK) : TRFS_OK;
}
