#include "probe/lib/pb_bootconfig.h"

#include <string.h>

#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_crc32.h"
#include "probe/lib/pb_drv_platform_i2c.h"
#include "probe/lib/pb_i2c.h"

namespace {

const char kModule[] = "pb_bootconfig";

// Where the block and the boot ROM's OTP block are is the image's to say (the kernel's start-up
// from its variable holding the block's address, the supervisor once it has mapped
// "pb_boot_info" and the OTP block): on this board neither lies where a pointer could be
// assumed (the first 64 KB of RAM are never mapped), so nothing is read before it is set.
pb_boot_info* the_block = nullptr;
const uint8_t* the_otp = nullptr;

// Until an image says where its block is (the supervisor before it has mapped the region), the
// records are cached here, so that the loads still never fail.
pb_boot_info unplaced_block;

pb_boot_info* block_or_unplaced() { return the_block ? the_block : &unplaced_block; }

// The error with which this program's last load of each record could not read the EEPROM, or 0.
// Such a load leaves the defaults in the cache and the loaded flag clear, so the next load reads
// again; a save is refused meanwhile, with this code.
err_code net_unread = ERR_NONE;
err_code boot_unread = ERR_NONE;

// A load that ended without a stored record: none is valid (6), or there is no room for the
// partition (4).  The defaults then stand for what the EEPROM holds.  Any other failure is a part
// that did not answer, and its records are still there.
bool found_no_record(err_code r) { return r == ERR_NO_MATCH || r == ERR_NO_MEMORY; }

// The state of a cached record for a save: 0 when it was loaded in this boot.
err_code load_state(const pb_boot_info* b, uint32_t loaded_flag, err_code unread) {
  if (__atomic_load_n(&b->flags, __ATOMIC_SEQ_CST) & loaded_flag) return ERR_NONE;
  return unread != ERR_NONE ? unread : ERR_GENERAL;
}

// Refuses a save of a record that was not loaded: the cache then holds defaults (or nothing),
// and writing it as the newest record would replace the settings the EEPROM still holds.
err_code refuse_unloaded(err_code code, const char* expression) {
  return err_set_at(code, kModule, __LINE__, expression,
                    "The stored record could not be read; nothing was written.");
}

typedef uint32_t __attribute__((may_alias)) aliased_u32;

bool cas32(volatile aliased_u32* word, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

// Ranks for the scan: an unreadable slot is older than any record, a side without records is
// newer than any; records compare by serial-number arithmetic.
enum Rank { kInvalidSlot = 0, kRecord = 1, kNone = 2 };

bool strictly_older(int rank_a, uint32_t a, int rank_b, uint32_t b) {
  if (rank_a != rank_b) return rank_a < rank_b;
  return rank_a == kRecord && config_sequence_newer(b, a);
}

err_code read_header(const eep_part_info* part, int k, uint32_t length, uint8_t gen_data[8]) {
  PB_TRY(kModule, "eep_part_read(part, cur_offset, (uint8_t*)&gen_data, sizeof(gen_data))",
         eep_part_read(part, uint32_t(k) * length, gen_data, 8));
  return ERR_NONE;
}

void format_host_name(char* out, size_t size, int32_t serial) {
  char digits[12];
  int n = 0;
  uint32_t v = serial < 0 ? uint32_t(-(int64_t)serial) : uint32_t(serial);
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  const char prefix[] = "qrvprobe";
  size_t at = 0;
  for (size_t i = 0; prefix[i] && at + 1 < size; i++) out[at++] = prefix[i];
  if (serial < 0 && at + 1 < size) out[at++] = '-';
  while (n > 0 && at + 1 < size) out[at++] = digits[--n];
  out[at] = 0;
}

void net_defaults(net_config* c) {
  memset(c, 0, sizeof *c);
  c->version = 1;
  c->netmask = 0xFFFFFF00u;
  c->flags = NET_CONFIG_DHCP;
}

void boot_defaults(boot_config* c) {
  memset(c, 0, sizeof *c);
  c->version = 1;
  c->setting = 1;
  c->console_baud = 9600;
}

void check_block(pb_boot_info* b) {
  if (b->version_major != 2 || b->magic != BOOT_INFO_MAGIC) boot_info_init(b);
}

// Makes sure the record's partition is known and its slots scanned, for a write.
err_code prepare_write(pb_boot_info* b, uint32_t type, uint32_t part_length, eep_part_info* part,
                       config_map* map, uint32_t record_length) {
  if (part->type != type || part->length == 0) {
    if (type == EPAR_BOOT_CONFIG)
      PB_TRY(kModule,
             "eep_find_or_create_partition(dev, table, EPAR_BOOT_CONFIG, part, "
             "BOOT_CONFIG_PART_LENGTH)",
             eep_find_or_create_partition(I2C_DEV_CONFIG_EEPROM, &b->table, type, part,
                                          part_length));
    else
      PB_TRY(kModule,
             "eep_find_or_create_partition(dev, table, EPAR_NET_CONFIG, part, "
             "NET_CONFIG_PART_LENGTH)",
             eep_find_or_create_partition(I2C_DEV_CONFIG_EEPROM, &b->table, type, part,
                                          part_length));
    map->valid = 0;
  }
  if (!map->valid) {
    err_code r = read_config_map(part, map, record_length, -1);
    if (r != ERR_NONE && r != ERR_NO_MATCH) return r;
  }
  return ERR_NONE;
}

}  // namespace

pb_boot_info* boot_info_block(void) { return the_block; }
void boot_info_set_block(pb_boot_info* block) { the_block = block; }
const uint8_t* pb_otp_block(void) { return the_otp; }
void pb_set_otp_block(const uint8_t* otp) { the_otp = otp; }

int32_t pb_probe_serial(void) {
  const uint8_t* otp = pb_otp_block();
  if (!otp || memcmp(otp, "OTPD", 4) != 0) return -1;
  return int32_t(pb_be32_load(otp + 8));
}

pb_boot_info* boot_info_cache(void) { return block_or_unplaced(); }

void boot_info_from_boot_rom(pb_boot_info* b) {
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(b);
  b->version_major = pb_be16_load(raw + 0);
  b->version_minor = pb_be16_load(raw + 2);
  b->magic = pb_be32_load(raw + 4);
  b->flags = pb_be32_load(raw + 8) & ~uint32_t(BOOT_INFO_BOOT_CONFIG_LOADED | BOOT_INFO_NET_CONFIG_LOADED);
  b->memory_size = pb_be32_load(raw + 12);
  b->console_baud = int32_t(pb_be32_load(raw + offsetof(pb_boot_info, console_baud)));
  b->board_options = pb_be16_load(raw + offsetof(pb_boot_info, board_options));
  b->boot_changes = 0;
  b->net_changes = 0;
  b->owner = 0;
}

// ---- stored forms ----

void boot_config_encode(const boot_config* c, uint8_t out[BOOT_CONFIG_LENGTH]) {
  memset(out, 0, BOOT_CONFIG_LENGTH);
  pb_be32_store(out + 0, c->sequence);
  pb_be32_store(out + 4, c->header_crc);
  pb_be16_store(out + 8, c->version);
  pb_be16_store(out + 10, c->setting);
  pb_be32_store(out + 12, uint32_t(c->console_baud));
  memcpy(out + 16, c->reserved16, 4);
  memcpy(out + 20, c->text, 256);
  memcpy(out + 276, c->reserved276, 8);
  out[284] = c->fan_control_mode;
  memcpy(out + 285, c->reserved285, 39);
  pb_be32_store(out + 324, c->crc);
}

void boot_config_decode(const uint8_t in[BOOT_CONFIG_LENGTH], boot_config* c) {
  c->sequence = pb_be32_load(in + 0);
  c->header_crc = pb_be32_load(in + 4);
  c->version = pb_be16_load(in + 8);
  c->setting = pb_be16_load(in + 10);
  c->console_baud = int32_t(pb_be32_load(in + 12));
  memcpy(c->reserved16, in + 16, 4);
  memcpy(c->text, in + 20, 256);
  memcpy(c->reserved276, in + 276, 8);
  c->fan_control_mode = in[284];
  memcpy(c->reserved285, in + 285, 39);
  c->crc = pb_be32_load(in + 324);
}

void net_config_encode(const net_config* c, uint8_t out[NET_CONFIG_LENGTH]) {
  memset(out, 0, NET_CONFIG_LENGTH);
  pb_be32_store(out + 0, c->sequence);
  pb_be32_store(out + 4, c->header_crc);
  pb_be16_store(out + 8, c->version);
  pb_be16_store(out + 10, c->flags);
  pb_be32_store(out + 12, c->address);
  pb_be32_store(out + 16, c->gateway);
  pb_be32_store(out + 20, c->netmask);
  pb_be32_store(out + 24, c->name_server);
  pb_be32_store(out + 28, c->lease_seconds);
  memcpy(out + 32, c->host_name, 256);
  memcpy(out + 288, c->reserved288, 28);
  pb_be32_store(out + 316, c->crc);
}

void net_config_decode(const uint8_t in[NET_CONFIG_LENGTH], net_config* c) {
  c->sequence = pb_be32_load(in + 0);
  c->header_crc = pb_be32_load(in + 4);
  c->version = pb_be16_load(in + 8);
  c->flags = pb_be16_load(in + 10);
  c->address = pb_be32_load(in + 12);
  c->gateway = pb_be32_load(in + 16);
  c->netmask = pb_be32_load(in + 20);
  c->name_server = pb_be32_load(in + 24);
  c->lease_seconds = pb_be32_load(in + 28);
  memcpy(c->host_name, in + 32, 256);
  memcpy(c->reserved288, in + 288, 28);
  c->crc = pb_be32_load(in + 316);
}

// ---- slots ----

uint32_t config_map_crc(const uint8_t* record, uint32_t length) {
  return pb_crc32(PB_CRC32_START, record, int32_t(length) - 4);
}

bool config_record_valid(const uint8_t* record, uint32_t length) {
  return pb_be32_load(record + length - 4) == config_map_crc(record, length);
}

void config_record_seal(uint8_t* record, uint32_t length) {
  pb_be32_store(record + length - 4, config_map_crc(record, length));
}

err_code read_config_map(const eep_part_info* part, config_map* map, uint32_t length,
                         int current_side) {
  int newest_rank[2] = {kNone, kNone};
  int oldest_rank[2] = {kNone, kNone};
  for (int s = 0; s < 2; s++) {
    map->newest[s] = {-1, 0};
    map->oldest[s] = {-1, 0xFFFFFFFFu};
  }
  map->current = {-1, 0};
  map->oldest_all = {-1, 0xFFFFFFFFu};
  map->replace_index = -1;
  map->valid = 0;  // until the scan is complete; a write after a failed scan scans again

  for (int k = 0; uint64_t(k + 1) * length <= part->length; k++) {
    uint8_t gen_data[8];
    err_code r = read_header(part, k, length, gen_data);
    if (r != ERR_NONE) return r;
    // A header that fails once is read again: taking a good slot for an empty one would make it
    // the next one overwritten.
    if (!config_record_valid(gen_data, 8)) {
      r = read_header(part, k, length, gen_data);
      if (r != ERR_NONE) return r;
    }
    if (config_record_valid(gen_data, 8)) {
      uint32_t word = pb_be32_load(gen_data);
      int s = int(word & 1);
      uint32_t v = word & ~1u;
      if (strictly_older(kRecord, v, oldest_rank[s], map->oldest[s].number)) {
        map->oldest[s] = {k, v};
        oldest_rank[s] = kRecord;
      }
      if (newest_rank[s] == kNone || config_sequence_newer(v, map->newest[s].number)) {
        map->newest[s] = {k, v};
        newest_rank[s] = kRecord;
      }
    } else {
      for (int s = 0; s < 2; s++) {
        if (oldest_rank[s] == kInvalidSlot) continue;
        map->oldest[s] = {k, 0};
        oldest_rank[s] = kInvalidSlot;
      }
    }
  }

  // The newer side is current; ties (both empty, or equal) go to side 1.
  int c;
  if (newest_rank[0] == kNone) c = 1;
  else if (newest_rank[1] == kNone) c = 0;
  else c = config_sequence_newer(map->newest[0].number, map->newest[1].number) ? 0 : 1;
  map->current = {map->newest[c].index, map->newest[c].number | uint32_t(c)};
  map->current_alt = int8_t(current_side < 0 ? c : current_side != 0 ? 1 : 0);

  int r = strictly_older(oldest_rank[0], map->oldest[0].number, oldest_rank[1],
                         map->oldest[1].number)
              ? 0
              : 1;
  map->oldest_all = {map->oldest[r].index, map->oldest[r].number | uint32_t(r)};
  int side = map->oldest[r].index == map->newest[r].index ? 1 - r : r;
  int replace = map->oldest[side].index;
  map->replace_index = int8_t(replace < 0 ? 0 : replace);
  map->valid = 1;
  return map->current.index < 0 ? ERR_NO_MATCH : ERR_NONE;
}

err_code invalidate_config_index(const eep_part_info* part, int index, uint32_t length) {
  static const uint8_t zeros[8] = {};
  return eep_part_write(part, uint32_t(index) * length, zeros, 8);
}

err_code load_config_record(const eep_part_info* part, config_map* map, uint8_t* cfg,
                            uint32_t len, int same_side) {
  uint32_t rounds = part->length / len;
  for (uint32_t round = 0; round < rounds; round++) {
    int side = same_side ? map->current_alt : 1 - map->current_alt;
    int config_index = map->newest[side].index;
    if (config_index < 0) return ERR_NO_MATCH;
    PB_TRY(kModule, "eep_part_read(part, config_index * len, cfg, len)",
           eep_part_read(part, uint32_t(config_index) * len, cfg, len));
    if (config_record_valid(cfg, len)) return ERR_NONE;
    // One failed check may be a bad read rather than a bad record: read it again before the
    // slot is given up.
    PB_TRY(kModule, "eep_part_read(part, config_index * len, cfg, len)",
           eep_part_read(part, uint32_t(config_index) * len, cfg, len));
    if (config_record_valid(cfg, len)) return ERR_NONE;
    PB_TRY(kModule, "invalidate_config_index(part, config_index, len)",
           invalidate_config_index(part, config_index, len));
    err_code r = read_config_map(part, map, len, -1);
    if (r != ERR_NONE && r != ERR_NO_MATCH) {
      static const err_location where = {kModule, __LINE__, "read_config_map(part, map, len, -1)"};
      return err_push_at(r, &where);
    }
  }
  return ERR_NO_MATCH;
}

err_code write_config_map(const eep_part_info* part, config_map* map, uint8_t* cfg,
                          uint32_t len, int same_side) {
  if (!map->valid) {
    err_code r = read_config_map(part, map, len, -1);
    if (r != ERR_NONE && r != ERR_NO_MATCH) return r;
  }
  int side = same_side ? map->current_alt : 1 - map->current_alt;
  uint32_t word = ((map->current.number & ~1u) + 2) | uint32_t(side);
  pb_be32_store(cfg, word);
  config_record_seal(cfg, 8);
  config_record_seal(cfg, len);
  int dev = int(part->dev);
  PB_TRY(kModule, "i2c_lock(dev)", i2c_lock(dev));
  // The slot header goes in last.  The record CRC runs over the header, but a header followed
  // by its own CRC leaves the CRC register at zero, so the record CRC does not depend on the
  // header at all: a new header over an old body would pass both checks and bring the oldest
  // record back as the newest.  Written last, the header is what makes the record count.
  uint32_t at = uint32_t(map->replace_index) * len;
  err_code r = eep_part_update(part, at + CONFIG_SLOT_HEADER_LENGTH, nullptr,
                               cfg + CONFIG_SLOT_HEADER_LENGTH, len - CONFIG_SLOT_HEADER_LENGTH);
  if (r == ERR_NONE) r = eep_part_update(part, at, nullptr, cfg, CONFIG_SLOT_HEADER_LENGTH);
  if (r != ERR_NONE) {
    i2c_unlock(dev);
    static const err_location where = {kModule, __LINE__,
                                       "eep_part_update(part, map->replace_index * len, NULL, "
                                       "cfg, len)"};
    return err_push_at(r, &where);
  }
  r = read_config_map(part, map, len, map->current_alt);
  i2c_unlock(dev);
  if (r != ERR_NONE) {
    static const err_location where = {kModule, __LINE__,
                                       "read_config_map(part, map, len, map->current_alt)"};
    return err_push_at(r, &where);
  }
  return ERR_NONE;
}

err_code load_boot_config_record(int dev, eep_partition_table* table, eep_part_info* part,
                                 config_map* map, boot_config* record) {
  PB_TRY(kModule,
         "eep_find_or_create_partition(dev, table, EPAR_BOOT_CONFIG, part, "
         "BOOT_CONFIG_PART_LENGTH)",
         eep_find_or_create_partition(dev, table, EPAR_BOOT_CONFIG, part,
                                      BOOT_CONFIG_PART_LENGTH));
  PB_TRY(kModule, "read_config_map(part, map, sizeof(*cfg), -1)",
         read_config_map(part, map, BOOT_CONFIG_LENGTH, -1));
  uint8_t bytes[BOOT_CONFIG_LENGTH];
  err_code r = load_config_record(part, map, bytes, BOOT_CONFIG_LENGTH, 1);
  if (r != ERR_NONE) return r;
  boot_config_decode(bytes, record);
  return ERR_NONE;
}

err_code load_net_config_record(int dev, eep_partition_table* table, eep_part_info* part,
                                config_map* map, net_config* record) {
  PB_TRY(kModule,
         "eep_find_or_create_partition(dev, table, EPAR_NET_CONFIG, part, "
         "NET_CONFIG_PART_LENGTH)",
         eep_find_or_create_partition(dev, table, EPAR_NET_CONFIG, part,
                                      NET_CONFIG_PART_LENGTH));
  PB_TRY(kModule, "read_config_map(part, map, sizeof(*cfg), -1)",
         read_config_map(part, map, NET_CONFIG_LENGTH, -1));
  uint8_t bytes[NET_CONFIG_LENGTH];
  err_code r = load_config_record(part, map, bytes, NET_CONFIG_LENGTH, 1);
  if (r != ERR_NONE) return r;
  net_config_decode(bytes, record);
  return ERR_NONE;
}

// ---- the boot-info block ----

void boot_info_init(pb_boot_info* b) {
  memset(b, 0, sizeof *b);
  b->version_major = 2;
  b->version_minor = 3;
  b->magic = BOOT_INFO_MAGIC;
  b->console_baud = 9600;
}

net_config* load_net_config(void) {
  pb_boot_info* b = block_or_unplaced();
  check_block(b);
  if (b->flags & BOOT_INFO_NET_CONFIG_LOADED) return &b->net;
  err_stack_lock();
  err_code r = load_net_config_record(I2C_DEV_CONFIG_EEPROM, &b->table, &b->net_part,
                                      &b->net_map, &b->net);
  err_stack_unlock();
  bool unread = r != ERR_NONE && !found_no_record(r);
  net_unread = unread ? r : ERR_NONE;
  if (r != ERR_NONE) net_defaults(&b->net);
  // The fix-ups are changes to save only when the record stands for the EEPROM's.
  net_config* c = &b->net;
  if (c->address == 0 && !(c->flags & NET_CONFIG_DHCP)) {
    c->flags |= NET_CONFIG_DHCP;
    if (!unread) boot_info_note_net_change(b);
  }
  if ((c->flags & NET_CONFIG_DHCP) && c->gateway != 0) c->gateway = 0;
  c->host_name[sizeof c->host_name - 1] = 0;
  if (c->host_name[0] == 0) {
    format_host_name(c->host_name, sizeof c->host_name, pb_probe_serial());
    if (!unread) boot_info_note_net_change(b);
  }
  if (!unread) __atomic_fetch_or(&b->flags, BOOT_INFO_NET_CONFIG_LOADED, __ATOMIC_SEQ_CST);
  return c;
}

boot_config* load_boot_config(void) {
  pb_boot_info* b = block_or_unplaced();
  check_block(b);
  if (b->flags & BOOT_INFO_BOOT_CONFIG_LOADED) return &b->boot;
  err_stack_lock();
  err_code r = load_boot_config_record(I2C_DEV_CONFIG_EEPROM, &b->table, &b->boot_part,
                                       &b->boot_map, &b->boot);
  err_stack_unlock();
  bool unread = r != ERR_NONE && !found_no_record(r);
  boot_unread = unread ? r : ERR_NONE;
  if (r != ERR_NONE) boot_defaults(&b->boot);
  b->boot.text[sizeof b->boot.text - 1] = 0;
  if (!unread) __atomic_fetch_or(&b->flags, BOOT_INFO_BOOT_CONFIG_LOADED, __ATOMIC_SEQ_CST);
  return &b->boot;
}

err_code net_config_load_state(void) {
  return load_state(block_or_unplaced(), BOOT_INFO_NET_CONFIG_LOADED, net_unread);
}

err_code boot_config_load_state(void) {
  return load_state(block_or_unplaced(), BOOT_INFO_BOOT_CONFIG_LOADED, boot_unread);
}

err_code write_boot_config(pb_boot_info* b) {
  if (err_code unloaded = load_state(b, BOOT_INFO_BOOT_CONFIG_LOADED, boot_unread))
    return refuse_unloaded(unloaded, "load_boot_config()");
  err_code r = prepare_write(b, EPAR_BOOT_CONFIG, BOOT_CONFIG_PART_LENGTH, &b->boot_part,
                             &b->boot_map, BOOT_CONFIG_LENGTH);
  if (r != ERR_NONE) return r;
  uint8_t bytes[BOOT_CONFIG_LENGTH];
  boot_config_encode(&b->boot, bytes);
  r = write_config_map(&b->boot_part, &b->boot_map, bytes, BOOT_CONFIG_LENGTH, 0);
  if (r == ERR_NONE) boot_config_decode(bytes, &b->boot);
  return r;
}

err_code write_net_config(pb_boot_info* b) {
  if (err_code unloaded = load_state(b, BOOT_INFO_NET_CONFIG_LOADED, net_unread))
    return refuse_unloaded(unloaded, "load_net_config()");
  err_code r = prepare_write(b, EPAR_NET_CONFIG, NET_CONFIG_PART_LENGTH, &b->net_part,
                             &b->net_map, NET_CONFIG_LENGTH);
  if (r != ERR_NONE) return r;
  uint8_t bytes[NET_CONFIG_LENGTH];
  net_config_encode(&b->net, bytes);
  r = write_config_map(&b->net_part, &b->net_map, bytes, NET_CONFIG_LENGTH, 0);
  if (r == ERR_NONE) net_config_decode(bytes, &b->net);
  return r;
}

void boot_info_note_boot_change(pb_boot_info* b) {
  __atomic_fetch_add(&b->boot_changes, 1, __ATOMIC_SEQ_CST);
}

void boot_info_note_net_change(pb_boot_info* b) {
  __atomic_fetch_add(&b->net_changes, 1, __ATOMIC_SEQ_CST);
}

err_code boot_info_save_changes(pb_boot_info* b) {
  uint32_t n = __atomic_load_n(&b->boot_changes, __ATOMIC_SEQ_CST);
  if (n != 0) {
    err_code r = write_boot_config(b);
    if (r != ERR_NONE) return r;
    __atomic_fetch_sub(&b->boot_changes, n, __ATOMIC_SEQ_CST);
  }
  n = __atomic_load_n(&b->net_changes, __ATOMIC_SEQ_CST);
  if (n != 0) {
    err_code r = write_net_config(b);
    if (r != ERR_NONE) return r;
    __atomic_fetch_sub(&b->net_changes, n, __ATOMIC_SEQ_CST);
  }
  return ERR_NONE;
}

uint32_t boot_info_claim(uint32_t tag) {
  pb_boot_info* b = block_or_unplaced();
  volatile aliased_u32* owner = reinterpret_cast<volatile aliased_u32*>(&b->owner);
  volatile aliased_u32* version = reinterpret_cast<volatile aliased_u32*>(b);
  uint32_t seen = __atomic_load_n(owner, __ATOMIC_SEQ_CST);
  uint32_t old_version = __atomic_load_n(version, __ATOMIC_SEQ_CST);
  uint16_t major = b->version_major, minor = b->version_minor;
  if (major < 2 || (major == 2 && minor < 3)) {
    // A block from before the owner word: whatever it holds there is not an owner.
    if (cas32(owner, seen, tag)) {
      const uint16_t pair[2] = {2, 3};
      uint32_t new_version;
      memcpy(&new_version, pair, sizeof new_version);
      cas32(version, old_version, new_version);
    }
  }
  if (__atomic_load_n(owner, __ATOMIC_SEQ_CST) == tag) return 0;
  return cas32(owner, 0, tag) ? 0 : 1;
}

uint32_t boot_info_release(uint32_t tag) {
  pb_boot_info* b = block_or_unplaced();
  cas32(reinterpret_cast<volatile aliased_u32*>(&b->owner), tag, 0);
  return 0;
}
