#pragma once
// The boot and network configuration records in the configuration EEPROM, and the boot-info
// block in RAM that caches them for the boot ROM, the kernel and the supervisor.
//
// Each record type has a partition of three slots.  A stored record (big-endian) begins with a
// slot header {sequence word, CRC-32 of that word} and ends with the CRC-32 of everything
// before it.  The sequence word is an even number rising by 2 with each write, plus a side bit;
// the side written in a boot is the one not current when the boot began, so the newest record
// from before the boot is never overwritten during it.  A record is written body first and its
// slot header last, so that a write cut short never shows as a newer record.  Sequence numbers are compared by serial
// arithmetic (a - b as a signed 32-bit number), so the rotation goes on across 2^32.
//
// In memory the records are native structs; they are encoded to the stored form only for the
// EEPROM.
#include <stddef.h>
#include <stdint.h>

#include "probe/lib/pb_eep_partition.h"
#include "probe/lib/pb_error.h"

constexpr uint32_t BOOT_CONFIG_LENGTH = 328;
constexpr uint32_t NET_CONFIG_LENGTH = 320;
constexpr uint32_t CONFIG_SLOT_HEADER_LENGTH = 8;
constexpr uint32_t CONFIG_MAX_RECORD_LENGTH = 328;

struct boot_config {
  uint32_t sequence;    // bits 31-1 the number, bit 0 the side
  uint32_t header_crc;
  uint16_t version;     // 1
  uint16_t setting;     // default 1
  int32_t console_baud;  // magnitude the rate; above 0: console on
  uint8_t reserved16[4];
  char text[256];
  uint8_t reserved276[8];
  uint8_t fan_control_mode;
  uint8_t reserved285[39];
  uint32_t crc;
};
static_assert(sizeof(boot_config) == BOOT_CONFIG_LENGTH, "boot_config layout");

constexpr uint16_t NET_CONFIG_DHCP = 0x0001;

struct net_config {
  uint32_t sequence;
  uint32_t header_crc;
  uint16_t version;  // 1
  uint16_t flags;    // NET_CONFIG_DHCP
  uint32_t address;
  uint32_t gateway;
  uint32_t netmask;
  uint32_t name_server;
  uint32_t lease_seconds;
  char host_name[256];
  uint8_t reserved288[28];
  uint32_t crc;
};
static_assert(sizeof(net_config) == NET_CONFIG_LENGTH, "net_config layout");

struct config_map_entry {
  int32_t index;    // slot, -1: none
  uint32_t number;  // sequence number, or sequence word where noted
};

struct config_map {
  config_map_entry newest[2];  // per side
  config_map_entry current;    // sequence word with the side bit
  config_map_entry oldest[2];  // per side
  config_map_entry oldest_all;  // sequence word with the side bit
  int8_t replace_index;
  int8_t current_alt;
  uint8_t valid;
  uint8_t pad;
};
static_assert(sizeof(config_map) == 52, "config_map layout");

constexpr uint32_t BOOT_INFO_MAGIC = 0x42696E66u;  // "Binf"
constexpr uint32_t BOOT_INFO_OWNER_KERNEL = 0x4B726E6Cu;      // "Krnl"
constexpr uint32_t BOOT_INFO_OWNER_SUPERVISOR = 0x53757072u;  // "Supr"
enum : uint32_t {
  BOOT_INFO_BOOT_MODE = 0x8,
  BOOT_INFO_BOOT_CONFIG_LOADED = 0x1000,
  BOOT_INFO_MEMORY_SIZE_VALID = 0x2000,
  BOOT_INFO_NET_CONFIG_LOADED = 0x10000,
};

struct pb_boot_info {
  uint16_t version_major;  // 2
  uint16_t version_minor;  // 3
  uint32_t magic;
  uint32_t flags;
  uint32_t memory_size;
  uint8_t reserved16[8];
  eep_partition_table table;
  eep_part_info boot_part;
  config_map boot_map;
  boot_config boot;
  int32_t console_baud;
  uint16_t board_options;
  uint8_t reserved538[258];
  uint32_t boot_changes;
  eep_part_info net_part;
  config_map net_map;
  net_config net;
  uint32_t net_changes;
  uint8_t reserved1196[4];
  uint32_t owner;
};
static_assert(sizeof(pb_boot_info) == 1204, "pb_boot_info layout");
static_assert(offsetof(pb_boot_info, table) == 24 && offsetof(pb_boot_info, boot_part) == 132 &&
                  offsetof(pb_boot_info, boot_map) == 152 && offsetof(pb_boot_info, boot) == 204 &&
                  offsetof(pb_boot_info, console_baud) == 532 &&
                  offsetof(pb_boot_info, boot_changes) == 796 &&
                  offsetof(pb_boot_info, net_part) == 800 &&
                  offsetof(pb_boot_info, net_map) == 820 && offsetof(pb_boot_info, net) == 872 &&
                  offsetof(pb_boot_info, net_changes) == 1192 &&
                  offsetof(pb_boot_info, owner) == 1200,
              "pb_boot_info offsets");

// The boot ROM leaves the block in its page with its words big-endian, as every external
// record is; the kernel copies it into the "pb_boot_info" region and turns it into this
// in-memory form once, at the start of the boot: the header words the boot ROM writes
// (version, magic, flags, memory size, console baud, board options) to native order, the
// loaded flags cleared (no record is cached yet in this boot), the change counters and the
// owner word free.  The rest is left as it stands.
void boot_info_from_boot_rom(pb_boot_info* block);

// Where the block and the boot ROM's OTP block are; both unset (null) until the image sets
// them.  Without a block the records are cached in one of the library's own; without the OTP
// block the serial number is -1 and the board revision unknown (not "k7Q").
pb_boot_info* boot_info_block(void);
// The block the records are cached in: the image's, or the library's own while it has none.
pb_boot_info* boot_info_cache(void);
void boot_info_set_block(pb_boot_info* block);
const uint8_t* pb_otp_block(void);
void pb_set_otp_block(const uint8_t* otp);
// The probe serial number from the OTP block ("OTPD" first), else -1.
int32_t pb_probe_serial(void);

// Stored form <-> native form of the records.
void boot_config_encode(const boot_config* in, uint8_t out[BOOT_CONFIG_LENGTH]);
void boot_config_decode(const uint8_t in[BOOT_CONFIG_LENGTH], boot_config* out);
void net_config_encode(const net_config* in, uint8_t out[NET_CONFIG_LENGTH]);
void net_config_decode(const uint8_t in[NET_CONFIG_LENGTH], net_config* out);

// On stored records (or an 8-byte slot header): the CRC-32 of all but the last word, whether the
// last word holds it, and storing it there.
uint32_t config_map_crc(const uint8_t* record, uint32_t length);
bool config_record_valid(const uint8_t* record, uint32_t length);
void config_record_seal(uint8_t* record, uint32_t length);
// a is newer than b in serial-number arithmetic.
inline bool config_sequence_newer(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

err_code read_config_map(const eep_part_info* part, config_map* map, uint32_t length,
                         int current_side);
err_code invalidate_config_index(const eep_part_info* part, int index, uint32_t length);
err_code load_config_record(const eep_part_info* part, config_map* map, uint8_t* record,
                            uint32_t length, int same_side);
// Seals the stored record in place (sequence word, both CRCs) and writes it.
err_code write_config_map(const eep_part_info* part, config_map* map, uint8_t* record,
                          uint32_t length, int same_side);

err_code load_boot_config_record(int dev, eep_partition_table* table, eep_part_info* part,
                                 config_map* map, boot_config* record);
err_code load_net_config_record(int dev, eep_partition_table* table, eep_part_info* part,
                                config_map* map, net_config* record);

void boot_info_init(pb_boot_info* block);
// The cached records, loaded from the EEPROM on first use in a boot; never fail (defaults).
// Where no valid record is stored the defaults are what the EEPROM holds, and the record counts
// as loaded.  Where the EEPROM could not be read (it did not answer through every retry) the
// defaults only stand in: the record does not count as loaded, the next load reads again, and
// the fix-ups made on the defaults are not counted as changes.
boot_config* load_boot_config(void);
net_config* load_net_config(void);
// Whether the cached record was loaded in this boot (0), or else the error with which the last
// load of this program could not read the EEPROM (1 when it has not tried).
err_code boot_config_load_state(void);
err_code net_config_load_state(void);
// Writes the cached record into its next slot.  A record that was not loaded is not written
// (the answer is that of *_config_load_state): the cache would replace the stored settings.
err_code write_boot_config(pb_boot_info* block);
err_code write_net_config(pb_boot_info* block);
// Writes every record whose change counter is not 0 and takes the written changes off the
// counter; changes made meanwhile stay counted.
err_code boot_info_save_changes(pb_boot_info* block);
// Marks a cached record changed (the counter goes up atomically).
void boot_info_note_boot_change(pb_boot_info* block);
void boot_info_note_net_change(pb_boot_info* block);

// The owner word: 0 when the caller now holds it, 1 when another does.  Never waits.
uint32_t boot_info_claim(uint32_t tag);
uint32_t boot_info_release(uint32_t tag);
