// Fuzz target: the flash block store's mount of a damaged flash image, through the library the
// host tools use (tools/trfs/trfs_klfs_device.h: the board's flash part on a bus of its own,
// the flash library, the store over a range of its sectors).
//
// The image is a store formatted once and written with a few blocks; each input changes it by
// patches, each a 3-byte big-endian offset into the range, a length byte and that many bytes.
// The store then opens, or refuses in its console; an open store reads the blocks at both ends
// of its volume and takes a write that reads back as written.  Besides memory safety (and the store's
// own halt, which aborts), that is what a mount promises whatever the flash held.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "storage/klfs2/klfs_image.h"
#include "tools/trfs/trfs_klfs_device.h"

namespace {

// Eight of the part's 128 KB sectors, the fewest a store with its disk is formatted on.
constexpr uint32_t kFirst = 224, kLast = 231;

TrfsFlashBoard* board;
uint32_t range_offset;
std::vector<uint8_t> formatted;

void set_up() {
  board = new TrfsFlashBoard;
  std::string error;
  if (!board->attach("", kFirst, kLast, &error) || board->format() != 0 || !board->open()) abort();
  uint8_t block[KLFS_BLOCK_BYTES];
  for (uint64_t lbn = 0; lbn < 8; lbn++) {
    memset(block, int(0x40 + lbn), sizeof block);
    if (klfs_write(board->image, block, lbn) != int(KLFS_BLOCK_BYTES)) abort();
  }
  board->close();
  formatted = board->range_bytes();
  range_offset = TrfsFlashBoard::sector_offset(kFirst);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!board) set_up();
  std::vector<uint8_t> bytes = formatted;
  for (size_t at = 0; at + 4 <= size;) {
    uint32_t offset = (uint32_t(data[at]) << 16 | uint32_t(data[at + 1]) << 8 | data[at + 2]) %
                      uint32_t(bytes.size());
    size_t length = data[at + 3];
    at += 4;
    for (size_t i = 0; i < length && at < size && offset + i < bytes.size(); i++, at++)
      bytes[offset + i] = data[at];
  }
  memcpy(board->flash->image().data() + range_offset, bytes.data(), bytes.size());
  board->console.clear();
  if (!board->open()) return 0;
  KlfsImage* im = board->image;
  uint8_t block[KLFS_BLOCK_BYTES], again[KLFS_BLOCK_BYTES];
  // The first blocks and the last: where the fixture's writes and the disk's tables lie.
  uint64_t total = im->data_lbn_count, ends = total < 64 ? total : 64;
  for (uint64_t lbn = 0; lbn < ends; lbn++) klfs_read(im, block, lbn);
  for (uint64_t lbn = total - ends; lbn < total; lbn++) klfs_read(im, block, lbn);
  if (ends > 0) {
    memset(block, 0xA5, sizeof block);
    if (klfs_write(im, block, ends - 1) == int(KLFS_BLOCK_BYTES) &&
        (klfs_read(im, again, ends - 1) != int(KLFS_BLOCK_BYTES) ||
         memcmp(block, again, sizeof block) != 0))
      abort();
  }
  board->close();
  return 0;
}
