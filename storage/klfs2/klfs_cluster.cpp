// The cluster store: headers, the one-shot update record and slots of one cluster.  Every
// record is read back after it is programmed; a record that does not read back as written
// counts as a failed program.
#include <string.h>

#include "storage/klfs2/klfs_check.h"
#include "storage/klfs2/klfs_storage.h"

PhysicalStorageView* phys_take_lru_view(PhysicalStorage* p);

uint8_t klfs_space_to_byte(uint32_t space) {
  switch (space) {
    case LbnSpaceData: return 0x01;
    case LbnSpaceMeta: return 0x02;
    case LbnSpaceRoot: return 0x00;
    default: return 0xFF;
  }
}

// Inverse of klfs_space_to_byte. Bytes 3 to 254 give LbnSpaceInvalid, which cluster_read_slot
// passes on in the view instead of failing.
uint32_t klfs_space_from_byte(uint8_t byte) {
  static const uint32_t kSpaces[3] = {LbnSpaceRoot, LbnSpaceData, LbnSpaceMeta};
  if (byte <= 2) return kSpaces[byte];
  return byte == 0xFF ? uint32_t(LbnSpaceNone) : uint32_t(LbnSpaceInvalid);
}

// Data blocks fill the cluster upward from its first sector, tails downward from the end of its
// last, so the two areas grow towards each other. With 512-byte blocks, 16-byte tails, 4096-byte
// sectors and one header slot, b is 8 and t is 256; slot 9 gives i = 10, so its data is at offset
// 1024 of the second sector and its tail at offset 3920 of the last. The first sector's size is
// used throughout, so the sectors of a cluster must be equal.
void cluster_slot_position(PhysicalStorage* p, uint64_t cluster, uint32_t data_slot, SlotPosition* pos) {
  uint64_t first = phys_cluster_first_sector(p, cluster);
  uint64_t count = phys_cluster_sector_count(p, cluster);
  uint64_t last = first + count - 1;
  uint64_t size = storage_sector_size(p->storage, first);
  uint64_t b = size / KLFS_BLOCK_BYTES, t = size / KLFS_TAIL_BYTES;
  uint64_t i = uint64_t(data_slot) + p->header_slots;
  pos->data_sector = first + i / b;
  pos->data_offset = (i % b) * KLFS_BLOCK_BYTES;
  pos->tail_sector = last - i / t;
  pos->tail_offset = (t - (i % t) - 1) * KLFS_TAIL_BYTES;
}

// Rounds down to whole slots and does not subtract the header slots.
uint64_t cluster_slot_count(PhysicalStorage* p, uint64_t bytes) {
  (void)p;
  return bytes / KLFS_SLOT_BYTES;
}

void cluster_build_header(uint8_t h[KLFS_HEADER_BYTES], uint64_t spare_slots, uint64_t spare_clusters,
                          uint32_t logblocksize, uint32_t type, uint64_t sequence, uint64_t generation,
                          uint64_t erase_count, uint64_t first_sector, uint64_t total_sectors,
                          uint64_t cluster, uint64_t total_clusters, uint32_t slots_per_cluster) {
  memset(h, 0, KLFS_HEADER_BYTES);
  klfs_put_be(h + HDR_MAGIC, 4, KLFS_MAGIC);
  klfs_put_be(h + HDR_VERSION, 2, KLFS_VERSION);
  // Bit 0 says that the header has an update area; cluster_read_header looks there only when it is
  // set.
  klfs_put_be(h + HDR_FLAGS, 2, 1);
  klfs_put_be(h + HDR_LOGBLOCKSIZE, 4, logblocksize);
  klfs_put_be(h + HDR_SIZE, 4, KLFS_HEADER_BYTES);
  klfs_put_be(h + HDR_ERASE_COUNT, 8, erase_count);
  klfs_put_be(h + HDR_SPARE_SLOTS, 8, spare_slots);
  klfs_put_be(h + HDR_SPARE_CLUSTERS, 8, spare_clusters);
  klfs_put_be(h + HDR_SEQUENCE, 8, sequence);
  klfs_put_be(h + HDR_GENERATION, 8, generation);
  klfs_put_be(h + HDR_FIRST_SECTOR, 8, first_sector);
  klfs_put_be(h + HDR_TOTAL_SECTORS, 8, total_sectors);
  klfs_put_be(h + HDR_CLUSTER_NUMBER, 8, cluster);
  klfs_put_be(h + HDR_TOTAL_CLUSTERS, 8, total_clusters);
  klfs_put_be(h + HDR_SLOTS_PER_CLUSTER, 4, slots_per_cluster);
  klfs_put_be(h + HDR_TYPE, 2, type);
  // Both checks come after the fields they cover, and the CRC before the code; a field changed
  // later would need them again.
  klfs_put_be(h + HDR_CRC, 2, klfs_crc16(h, HDR_CRC));
  klfs_put_be(h + HDR_CODE, 8, klfs_check_code(h, HDR_CODE));
  // Left erased so that cluster_restamp can program it later without erasing the sector.
  memset(h + KLFS_UPDATE_OFFSET, 0xFF, KLFS_UPDATE_BYTES);
}

void cluster_build_update(uint8_t r[KLFS_UPDATE_BYTES], uint64_t sequence, uint32_t type) {
  klfs_put_be(r, 8, sequence);
  klfs_put_be(r + 8, 2, type);
  klfs_put_be(r + 10, 2, 0xFFFF);
  klfs_put_be(r + 12, 2, 0xFFFF);
  klfs_put_be(r + 14, 2, klfs_crc16(r, 14));
  klfs_put_be(r + 16, 8, klfs_check_code(r, 16));
}

// Tail layout: number in bytes 0 to 5, CRC in 6 and 7, space in 8, code in 9 to 15. The CRC covers
// the data, the number and the space, leaving itself out.
void cluster_build_tail(uint8_t t[KLFS_TAIL_BYTES], const uint8_t data[KLFS_BLOCK_BYTES], uint64_t lbn,
                        uint32_t space) {
  klfs_put_be(t, 6, lbn & 0xFFFFFFFFFFFFull);
  t[8] = klfs_space_to_byte(space);
  uint16_t crc = klfs_crc16(data, KLFS_BLOCK_BYTES);
  crc = klfs_crc16_continue(crc, t, 6);
  crc = klfs_crc16_continue(crc, t + 8, 1);
  klfs_put_be(t + 6, 2, crc);
  // The code runs from the last byte to the first, so the pieces go in backwards: space, CRC,
  // number, data. The result equals one pass over the data followed by nine tail bytes, which is
  // what cluster_read_slot checks with length 521.
  uint64_t code = klfs_check_code(t + 8, 1);
  code = klfs_check_code_continue(code, t + 6, 2);
  code = klfs_check_code_continue(code, t, 6);
  code = klfs_check_code_continue(code, data, KLFS_BLOCK_BYTES);
  klfs_put_be(t + 9, 7, code & KLFS_CODE_MASK);
}

namespace {

// Each cluster type has its own counter; an unknown type gets 0 and uses up no number.
uint64_t nextSequence(PhysicalStorage* p, uint32_t type) {
  if (type > ClusterTypeErased) return 0;
  return p->sequences[type]++;
}

// Programs and reads back; false on a reported failure or a mismatch.
bool programChecked(PhysicalStorage* p, const uint8_t* bytes, uint32_t length, uint64_t sector, uint64_t offset) {
  if (nor_program(p->storage, bytes, length, sector, offset) != 0) return false;
  // length must not exceed KLFS_BLOCK_BYTES, the size of this buffer.
  uint8_t back[KLFS_BLOCK_BYTES];
  if (nor_read(p->storage, back, length, sector, offset) != 0) return false;
  return memcmp(back, bytes, length) == 0;
}

}  // namespace

int cluster_write_header(PhysicalStorage* p, uint64_t cluster, uint64_t spare_slots, uint64_t spare_clusters,
                         uint32_t logblocksize, uint32_t type, uint64_t generation, uint64_t erase_count,
                         uint64_t* sequence) {
  uint64_t first = phys_cluster_first_sector(p, cluster);
  // The number is used up and reported even if the write then fails, so a later try gets a higher
  // one.
  uint64_t seq = nextSequence(p, type);
  if (sequence) *sequence = seq;
  uint8_t h[KLFS_HEADER_BYTES];
  cluster_build_header(h, spare_slots, spare_clusters, logblocksize, type, seq, generation, erase_count, first,
                       p->storage->total_sectors, cluster, p->total_clusters, p->slots_per_cluster);
  if (blockset_contains(p->bad_sectors, first)) return 0;
  ++p->header_programs;
  if (!programChecked(p, h, KLFS_HEADER_BYTES, first, 0)) {
    phys_mark_bad(p, first);
    return 0;
  }
  return 1;
}

// Gives a cluster a new type and sequence without an erase. The caller has to know that the update
// area is blank, see cluster_update_record_erased: NOR programming can clear bits but not set
// them, and a read-back that differs marks the first sector bad.
int cluster_restamp(PhysicalStorage* p, uint64_t cluster, uint32_t type, uint64_t* sequence) {
  uint64_t first = phys_cluster_first_sector(p, cluster);
  uint64_t seq = nextSequence(p, type);
  if (sequence) *sequence = seq;
  uint8_t r[KLFS_UPDATE_BYTES];
  cluster_build_update(r, seq, type);
  if (blockset_contains(p->bad_sectors, first)) return 0;
  ++p->header_programs;
  if (!programChecked(p, r, KLFS_UPDATE_BYTES, first, KLFS_UPDATE_OFFSET)) {
    phys_mark_bad(p, first);
    return 0;
  }
  return 1;
}

int cluster_update_record_erased(PhysicalStorage* p, uint64_t cluster) {
  uint64_t first = phys_cluster_first_sector(p, cluster);
  return nor_blank(p->storage, first, KLFS_UPDATE_OFFSET, KLFS_UPDATE_BYTES);
}

// Returns 0 with the outputs untouched when the header is unusable. Any output pointer may be
// null. A header whose geometry differs from this storage still returns 1 and reports it through
// mismatch.
int cluster_read_header(PhysicalStorage* p, uint64_t cluster, uint64_t* spare_slots, uint64_t* spare_clusters,
                        uint32_t* logblocksize, uint64_t* erase_count, uint32_t* type, uint64_t* sequence,
                        uint64_t* generation, uint32_t* mismatch) {
  uint64_t first = phys_cluster_first_sector(p, cluster);
  if (blockset_contains(p->bad_sectors, first)) return 0;
  uint8_t h[KLFS_HEADER_BYTES];
  if (nor_read(p->storage, h, KLFS_HEADER_BYTES, first, 0) != 0) return 0;
  if (!klfs_check_and_correct(h, HDR_CODE, klfs_get_be(h + HDR_CODE, 8))) return 0;
  // Checked after the correction, so that a wrong repair can be caught here.
  if (klfs_crc16(h, HDR_CRC) != klfs_get_be(h + HDR_CRC, 2)) return 0;
  if (klfs_get_be(h + HDR_MAGIC, 4) != KLFS_MAGIC || klfs_get_be(h + HDR_VERSION, 2) != KLFS_VERSION) return 0;
  uint32_t flags = uint32_t(klfs_get_be(h + HDR_FLAGS, 2));
  uint64_t seq = klfs_get_be(h + HDR_SEQUENCE, 8);
  uint32_t t = uint32_t(klfs_get_be(h + HDR_TYPE, 2));
  uint32_t expected = KLFS_OLD_HEADER_BYTES;
  if (flags & 1) {
    expected = KLFS_HEADER_BYTES;
    uint8_t* r = h + KLFS_UPDATE_OFFSET;
    // An unwritten record is all ones, which klfs_check_and_correct refuses for 16 bytes; the
    // header's own sequence and type then stay in force, as they do for a record damaged beyond
    // repair.
    if (klfs_check_and_correct(r, 16, klfs_get_be(r + 16, 8)) && klfs_crc16(r, 14) == klfs_get_be(r + 14, 2)) {
      seq = klfs_get_be(r, 8);
      t = uint32_t(klfs_get_be(r + 8, 2));
    }
  }
  if (flags & ~1u) return 0;
  if (klfs_get_be(h + HDR_SIZE, 4) != expected) return 0;
  if (t > ClusterTypeErased) return 0;
  if (spare_slots) *spare_slots = klfs_get_be(h + HDR_SPARE_SLOTS, 8);
  if (spare_clusters) *spare_clusters = klfs_get_be(h + HDR_SPARE_CLUSTERS, 8);
  if (logblocksize) *logblocksize = uint32_t(klfs_get_be(h + HDR_LOGBLOCKSIZE, 4));
  if (erase_count) *erase_count = klfs_get_be(h + HDR_ERASE_COUNT, 8);
  if (type) *type = t;
  if (sequence) *sequence = seq;
  if (generation) *generation = klfs_get_be(h + HDR_GENERATION, 8);
  if (mismatch)
    *mismatch = klfs_get_be(h + HDR_FIRST_SECTOR, 8) != first ||
                klfs_get_be(h + HDR_TOTAL_SECTORS, 8) != p->storage->total_sectors ||
                klfs_get_be(h + HDR_CLUSTER_NUMBER, 8) != cluster ||
                klfs_get_be(h + HDR_TOTAL_CLUSTERS, 8) != p->total_clusters ||
                klfs_get_be(h + HDR_SLOTS_PER_CLUSTER, 4) != p->slots_per_cluster;
  return 1;
}

namespace {

// Puts the tail right behind the data, so out needs room for both and the check code can run over
// them in one go.
bool readRaw(PhysicalStorage* p, uint64_t cluster, uint32_t slot, uint8_t* out) {
  SlotPosition pos;
  cluster_slot_position(p, cluster, slot, &pos);
  return nor_read(p->storage, out, KLFS_BLOCK_BYTES, pos.data_sector, pos.data_offset) == 0 &&
         nor_read(p->storage, out + KLFS_BLOCK_BYTES, KLFS_TAIL_BYTES, pos.tail_sector, pos.tail_offset) == 0;
}

}  // namespace

// On success the caller holds the view and gives it back with cluster_release_view. Its links are
// null and cached is 0, so linking it in is left to the caller.
int cluster_read_slot(PhysicalStorage* p, uint64_t cluster, uint32_t slot, PhysicalStorageView** out) {
  PhysicalStorageView* v = static_cast<PhysicalStorageView*>(pool_alloc(&p->views));
  if (!v) v = phys_take_lru_view(p);
  if (!v) return 0;
  uint8_t* d = v->data;
  uint8_t* t = d + KLFS_BLOCK_BYTES;
  // 521 is the data plus nine tail bytes. An erased slot fails here too, being all ones.
  bool ok = readRaw(p, cluster, slot, d) && klfs_check_and_correct(d, 521, klfs_get_be(t + 9, 7));
  if (ok) {
    uint16_t crc = klfs_crc16(d, KLFS_BLOCK_BYTES);
    crc = klfs_crc16_continue(crc, t, 6);
    crc = klfs_crc16_continue(crc, t + 8, 1);
    ok = crc == klfs_get_be(t + 6, 2);
  }
  if (!ok) {
    pool_free(&p->views, v);
    return 0;
  }
  v->lbn = klfs_get_be(t, 6);
  v->space = klfs_space_from_byte(t[8]);
  v->key = klfs_pack(cluster, slot);
  v->cached = 0;
  v->left = v->right = v->lru_prev = v->lru_next = nullptr;
  *out = v;
  return 1;
}

void cluster_release_view(PhysicalStorage* p, uint64_t cluster, uint32_t slot, PhysicalStorageView* view) {
  phys_release_slot(p, cluster, slot, view, 0);
}

// Data goes first and the tail last, so a slot cut off in between has no valid tail and
// cluster_read_slot rejects it. The two can lie in different sectors, so each failure marks its
// own sector bad.
int cluster_write_slot(PhysicalStorage* p, uint64_t cluster, uint32_t slot, const uint8_t* data, uint64_t lbn,
                       uint32_t space) {
  uint8_t t[KLFS_TAIL_BYTES];
  cluster_build_tail(t, data, lbn, space);
  SlotPosition pos;
  cluster_slot_position(p, cluster, slot, &pos);
  ++p->slot_programs;
  if (blockset_contains(p->bad_sectors, pos.data_sector) || !programChecked(p, data, KLFS_BLOCK_BYTES, pos.data_sector, pos.data_offset)) {
    phys_mark_bad(p, pos.data_sector);
    return 0;
  }
  if (blockset_contains(p->bad_sectors, pos.tail_sector) || !programChecked(p, t, KLFS_TAIL_BYTES, pos.tail_sector, pos.tail_offset)) {
    phys_mark_bad(p, pos.tail_sector);
    return 0;
  }
  return 1;
}

int cluster_slot_erased(PhysicalStorage* p, uint64_t cluster, uint32_t slot) {
  uint8_t raw[KLFS_SLOT_BYTES];
  // The tail is programmed last: a written slot usually shows it in its tail alone.
  SlotPosition pos;
  cluster_slot_position(p, cluster, slot, &pos);
  if (!nor_blank(p->storage, pos.tail_sector, pos.tail_offset, KLFS_TAIL_BYTES)) return 0;
  // A blank tail is not enough: a write that stopped after the data leaves one, so the whole slot
  // is read. A failed read counts as not erased.
  if (!readRaw(p, cluster, slot, raw)) return 0;
  for (uint32_t i = 0; i < KLFS_SLOT_BYTES; ++i)
    if (raw[i] != 0xFF) return 0;
  return 1;
}

// The entries are matched by position, so their order must follow the members of ClusterStoreOps.
const ClusterStoreOps KlfsNorClusterOps = {
    nullptr,
    cluster_write_header,
    cluster_restamp,
    cluster_read_header,
    cluster_slot_count,
    cluster_read_slot,
    cluster_release_view,
    cluster_write_slot,
    nullptr,
    nullptr,
    cluster_slot_erased,
};
