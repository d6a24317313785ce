// The records on flash: headers and their update record, slot placement, space bytes, and the
// slot written by the store read back through the cluster store.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/klfs2/klfs_check.h"
#include "tests/unit/klfs2/klfs_rig.h"

namespace klfstest {
namespace {

using machine::norflash::Wiring;
constexpr uint32_t kBase = 0x40000000;

// Holds the parts and one PhysicalStorage built straight on them, with no formatted volume above.
// p stays null when the storage cannot be built, so the tests assert it before use.
struct Phys {
  Rig rig;
  BlockSet* bad_sectors = nullptr;
  BlockSet* bad_clusters = nullptr;
  PhysicalStorage* p = nullptr;
  explicit Phys(const PartProfile& part, const Wiring& w, uint32_t first, uint32_t last) {
    rig.add(part, w, kBase, first, last);
    bad_sectors = blockset_create(0, 0, 0);
    bad_clusters = blockset_create(0, 0, 0);
    if (rig.storage()) p = phys_create(rig.storage(), 31, bad_sectors, bad_clusters);
  }
  // This body runs before the rig member is destroyed, so p goes first, then the two sets it was
  // given, and the storage beneath it last.
  ~Phys() {
    phys_destroy(p);
    blockset_destroy(bad_sectors);
    blockset_destroy(bad_clusters);
  }
  // Bytes at an offset of the device, in bus view.
  uint8_t* at(uint64_t offset) { return rig.device().image().data() + offset; }
};

// Makes a hand-edited header consistent again: the CRC covers the bytes ahead of HDR_CRC, the
// check code those ahead of HDR_CODE. Without it a row could be refused for a stale checksum
// instead of for the field it tests.
void reseal(uint8_t* h) {
  klfs_put_be(h + HDR_CRC, 2, klfs_crc16(h, HDR_CRC));
  klfs_put_be(h + HDR_CODE, 8, klfs_check_code(h, HDR_CODE));
}

TEST(KlfsLayout, HeaderVariants) {
  Phys ph(small_sector_part(), Wiring::side_by_side(2, 1, 2), 0, 149);
  ASSERT_NE(ph.p, nullptr);
  PhysicalStorage* p = ph.p;
  const uint64_t cluster = 4;
  const uint64_t first = phys_cluster_first_sector(p, cluster);
  struct Row {
    const char* what;
    uint16_t flags;
    uint32_t size;
    uint16_t type;
    bool record;  // an update record {7, type 0}
    int valid;
    uint32_t want_type;
    uint64_t want_sequence;
  } rows[] = {
      {"current header", 1, 128, 2, false, 1, 2, 11},
      {"older 104-byte header", 0, 104, 1, false, 1, 1, 11},
      {"flags 1 with size 104", 1, 104, 1, false, 0, 0, 0},
      {"flags 2", 2, 128, 1, false, 0, 0, 0},
      {"type 3", 1, 128, 3, false, 0, 0, 0},
      {"update record replaces sequence and type", 1, 128, 2, true, 1, 0, 7},
  };
  for (const Row& r : rows) {
    uint8_t h[KLFS_HEADER_BYTES];
    cluster_build_header(h, 5, 2, 512, r.type, 11, 0, 0, first, p->storage->total_sectors, cluster,
                         p->total_clusters, p->slots_per_cluster);
    klfs_put_be(h + HDR_FLAGS, 2, r.flags);
    klfs_put_be(h + HDR_SIZE, 4, r.size);
    reseal(h);
    // The record's sequence 7 is below the header's 11, so reading back 7 and type 0 shows that
    // the record replaces the header's values, rather than the higher number winning.
    if (r.record) cluster_build_update(h + KLFS_UPDATE_OFFSET, 7, 0);
    // Copying into the image bypasses erase and program, so each row can overwrite the last. The
    // product is a device offset only because the range starts at sector 0 and its sectors are all
    // 8 KB.
    std::memcpy(ph.at(first * 8192), h, sizeof h);
    // Start values that no valid row expects, so an output left unset fails the comparison.
    uint32_t type = 99, mismatch = 9;
    uint64_t seq = 0;
    EXPECT_EQ(cluster_read_header(p, cluster, nullptr, nullptr, nullptr, nullptr, &type, &seq, nullptr, &mismatch),
              r.valid)
        << r.what;
    if (r.valid) {
      EXPECT_EQ(type, r.want_type) << r.what;
      EXPECT_EQ(seq, r.want_sequence) << r.what;
      EXPECT_EQ(mismatch, 0u) << r.what;
    }
  }
  // A header of another cluster's place is valid but mismatched.
  uint8_t h[KLFS_HEADER_BYTES];
  cluster_build_header(h, 5, 2, 512, 0, 1, 0, 0, first, p->storage->total_sectors, cluster + 1, p->total_clusters,
                       p->slots_per_cluster);
  std::memcpy(ph.at(first * 8192), h, sizeof h);
  uint32_t mismatch = 0;
  EXPECT_EQ(cluster_read_header(p, cluster, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &mismatch), 1);
  EXPECT_EQ(mismatch, 1u);
}

// An unknown byte such as 0x07 reads as code 4. In the other direction the out-of-range code 9
// becomes 0xFF, the same byte as code 3.
TEST(KlfsLayout, SpaceBytes) {
  struct Row {
    uint8_t byte;
    uint32_t space;
  } rows[] = {{0x01, 0}, {0x02, 1}, {0x00, 2}, {0xFF, 3}, {0x07, 4}};
  for (const Row& r : rows) EXPECT_EQ(klfs_space_from_byte(r.byte), r.space) << int(r.byte);
  EXPECT_EQ(klfs_space_to_byte(0), 0x01);
  EXPECT_EQ(klfs_space_to_byte(1), 0x02);
  EXPECT_EQ(klfs_space_to_byte(2), 0x00);
  EXPECT_EQ(klfs_space_to_byte(3), 0xFF);
  EXPECT_EQ(klfs_space_to_byte(9), 0xFF);
}

TEST(KlfsLayout, SlotsReadBackAndDamageIsHandled) {
  Phys ph(small_sector_part(), Wiring::side_by_side(2, 1, 2), 0, 149);
  ASSERT_NE(ph.p, nullptr);
  PhysicalStorage* p = ph.p;
  uint8_t data[KLFS_BLOCK_BYTES];
  block_data(77, 3, data);
  ASSERT_TRUE(phys_prepare_cluster(p, 2, 10, 2, 512, ClusterTypeData, 0, nullptr));
  ASSERT_EQ(cluster_write_slot(p, 2, 5, data, 77, LbnSpaceMeta), 1);
  SlotPosition pos;
  cluster_slot_position(p, 2, 5, &pos);
  // False means either an unreadable slot or wrong data. The view is compared and copied from
  // before its release, and lbn and space are set only when there was one.
  auto readOk = [&](uint64_t* lbn, uint32_t* space) {
    PhysicalStorageView* v = nullptr;
    if (!cluster_read_slot(p, 2, 5, &v)) return false;
    bool same = std::memcmp(v->data, data, sizeof data) == 0;
    *lbn = v->lbn;
    *space = v->space;
    cluster_release_view(p, 2, 5, v);
    return same;
  };
  uint64_t lbn;
  uint32_t space;
  EXPECT_TRUE(readOk(&lbn, &space));
  EXPECT_EQ(lbn, 77u);
  EXPECT_EQ(space, uint32_t(LbnSpaceMeta));
  // Flips in the data and in the tail are repaired on read.
  uint8_t* d = ph.at(pos.data_sector * 8192 + pos.data_offset);
  uint8_t* t = ph.at(pos.tail_sector * 8192 + pos.tail_offset);
  // All four flips fall in one codeword: two in the 512 data bytes, one in the nine tail bytes
  // that the check code also covers, and one in the code itself, which fills the seven bytes from
  // tail offset 9.
  d[3] ^= 0x10;
  d[400] ^= 0x01;
  t[2] ^= 0x80;
  t[12] ^= 0x04;
  EXPECT_TRUE(readOk(&lbn, &space));
  EXPECT_EQ(lbn, 77u);
  d[3] ^= 0x10;
  d[400] ^= 0x01;
  t[2] ^= 0x80;
  t[12] ^= 0x04;
  // A tail still erased: not readable, not erased.
  ASSERT_TRUE(phys_prepare_cluster(p, 3, 10, 2, 512, ClusterTypeData, 0, nullptr));
  SlotPosition p3;
  cluster_slot_position(p, 3, 0, &p3);
  // Programming the data alone leaves slot 0 as a write stopped before its tail would. Slot 1
  // stays untouched as the erased control.
  ASSERT_EQ(nor_program(p->storage, data, 512, p3.data_sector, p3.data_offset), 0);
  PhysicalStorageView* v = nullptr;
  EXPECT_EQ(cluster_read_slot(p, 3, 0, &v), 0);
  EXPECT_EQ(cluster_slot_erased(p, 3, 0), 0);
  EXPECT_EQ(cluster_slot_erased(p, 3, 1), 1);
}

TEST(KlfsLayout, PlacementOfLargeSectors) {
  // 126 sectors of 128 KB: one run, 248 slots, data slot 0 at 512 and its tail at 131040.
  PartProfile part = flashtest::part("I28F256P30T");
  Phys ph(part, Wiring::side_by_side(2, 1, 2), 0, 125);
  ASSERT_NE(ph.p, nullptr);
  // The count follows from the record sizes: a 128-byte header and 248 slots of 512 data and 16
  // tail bytes make 131072, exactly one sector, so each cluster is one sector.
  EXPECT_EQ(ph.p->slots_per_cluster, 248);
  EXPECT_EQ(ph.p->total_clusters, 126u);
  EXPECT_EQ(ph.p->cluster_bytes, 131072u);
  SlotPosition pos;
  cluster_slot_position(ph.p, 0, 0, &pos);
  EXPECT_EQ(pos.data_sector, 0u);
  EXPECT_EQ(pos.data_offset, 512u);
  EXPECT_EQ(pos.tail_sector, 0u);
  EXPECT_EQ(pos.tail_offset, 131040u);
}

}  // namespace
}  // namespace klfstest
