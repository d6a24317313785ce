// eeprom-tool: prepares and inspects a board's EEPROMs without booting it.  The board
// directory's EEPROM files are driven through the board's own I2C models by the firmware's own
// code (driver, partition table, configuration records), so what the tool writes is what the
// firmware would write, page by page.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/number.h"
#include "tools/common/output_file.h"
#include "machine/bootrom/board_files.h"
#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_drv_platform_i2c.h"
#include "probe/lib/pb_eep_partition.h"
#include "probe/lib/pb_eepid.h"
#include "probe/lib/pb_error.h"
#include "machine/bootrom/boot_files.h"
#include "tools/eeprom-tool/host_board.h"

namespace {

// The exit statuses promised in the last lines are the values that usage(), run() and the cmd_
// functions return, so a change there has to be made here too.
const char kHelp[] =
    "usage: eeprom-tool --board-dir DIR [--i2c-fault SETTING]... COMMAND [ARGUMENTS]\n"
    "Reads and writes the configuration and identity EEPROMs of a board directory (the files\n"
    "eeprom0.bin, eeprom26.bin and eeprom30.bin that probe-sim uses; created blank when missing).\n"
    "The board's OTP page (otp.bin, written by bootinfo) gives the serial number and boot-ROM\n"
    "revision, as on the board: a network record without a host name gets \"qrvprobe<serial>\".\n"
    "\n"
    "Commands:\n"
    "  table                 the partition table of the configuration EEPROM; a table whose\n"
    "                        CRC is good but which the firmware would still refuse (more\n"
    "                        than 8 entries, a short header, a partition past the part) is\n"
    "                        named so: a boot writes a new, empty table over it\n"
    "  records               every slot of the boot and network partitions, and the record a\n"
    "                        boot would load from each (reads only)\n"
    "  create TYPE LENGTH    finds or creates a partition of TYPE (1-255) with LENGTH bytes\n"
    "  net [SETTINGS]        loads the network record as a boot does, changes it and saves it:\n"
    "      --dhcp on|off  --address A.B.C.D  --netmask A.B.C.D  --gateway A.B.C.D\n"
    "      --dns A.B.C.D  --hostname NAME  --lease-days N\n"
    "  boot [SETTINGS]       the same for the boot record:\n"
    "      --baud N       the console's rate, 300 to 230400 (what a serial port runs);\n"
    "                     negative, -300 to -230400, for a console that is off\n"
    "      --fan-mode N   0 to 255\n"
    "  identity [board|pod]  the identity image and the FPGA type it names\n"
    "  fpga-type [--revision TEXT]\n"
    "                        the FPGA type the firmware chooses on a board whose boot-ROM\n"
    "                        revision text is TEXT (default k7Q)\n"
    "\n"
    "Options:\n"
    "  --board-dir DIR       the board directory (required)\n"
    "  --i2c-fault SETTING   a fault switch of the I2C models, as probe-sim takes it\n"
    "  --help                this text\n"
    "\n"
    "Numbers are decimal unless they start with 0x.  The board directory's files must be\n"
    "regular files (a FIFO, a device or a directory is refused).\n"
    "\n"
    "Exit status: 0 on success, 1 when the EEPROM operation fails or the output cannot be\n"
    "written, 2 for bad arguments or an unusable board directory.\n";

// Returns the status for bad arguments, so a caller can print the message and leave in one
// statement. The message goes to stderr, which keeps stdout for results.
int usage(const std::string& message) {
  fprintf(stderr, "eeprom-tool: %s (see eeprom-tool --help)\n", message.c_str());
  return 2;
}

std::string ip(uint32_t a) {
  char buf[20];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

bool parse_ip(const std::string& s, uint32_t* out) {
  struct in_addr a;
  // inet_pton takes the full four-part dotted form only and stores it in network order. The result
  // is turned to host order, which ip() expects, and *out is left alone on failure.
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

// Strictly: decimal unless "0x", the whole argument, within lo to hi.
bool parse_long(const std::string& s, long lo, long hi, long* out) {
  int64_t v;
  std::string why;
  // The limits are longs, so a value that passes fits a long and the cast below keeps it whole.
  // The reason in why is dropped because the callers word their own message with the limits.
  if (!tools::ParseNumber(s, lo, hi, &v, &why)) return false;
  *out = long(v);
  return true;
}

// The last recorded error of the library, as one line.
std::string failure(err_code code) {
  std::string s = "error " + std::to_string(code);
  const char* t = err_text(code);
  if (t && *t) s += std::string(" (") + t + ")";
  err_stack* st = err_stack_get();
  // The recorded details are added only when they belong to this very code. An entry left by some
  // other error would otherwise be printed as the cause of this one.
  if (st && st->entries && st->entries->code == code) {
    if (st->entries->file) s += std::string(" in ") + st->entries->file;
    if (st->entries->expression && *st->entries->expression)
      s += std::string(": ") + st->entries->expression;
    if (st->entries->string && *st->entries->string) s += std::string(": ") + st->entries->string;
  }
  return s;
}

// Hands out the contents held by the EEPROM model itself, so looking at them needs no I2C transfer
// through the driver.
const std::vector<uint8_t>& config_bytes(host_board::Board& b) {
  return b.devices.eeprom(0)->contents();
}

// What makes the firmware refuse a table whose magic and CRC are good, as a phrase.
std::string table_shape_problem(const eep_partition_table& t, uint32_t part_size) {
  if (t.header_length < EEP_TABLE_BYTES)
    return "its header length " + std::to_string(t.header_length) + " is less than " +
           std::to_string(EEP_TABLE_BYTES);
  // The count has to be checked before the loop below, which uses it to index the entries. A
  // stored count of 200 ends here instead of running past the array.
  if (t.count > EEP_MAX_PARTITIONS)
    return "its count " + std::to_string(t.count) + " is more than " +
           std::to_string(EEP_MAX_PARTITIONS);
  for (int i = 0; i < t.count; i++)
    if (!eep_range_inside(t.entries[i].offset, t.entries[i].length, part_size))
      return "partition " + std::to_string(i) + " (offset " + std::to_string(t.entries[i].offset) +
             ", length " + std::to_string(t.entries[i].length) + ") runs past the part's " +
             std::to_string(part_size) + " bytes";
  return "";
}

// The firmware's own verdict on the stored table, read as a boot reads it: "" when it takes the
// table, else the line that says why a boot would not.  The tool's "good" means the magic and
// the CRC; the firmware checks the table's shape as well, and a boot that refuses the table
// writes a new, empty one over it, losing every partition the old one listed.
std::string firmware_refusal(const eep_partition_table& shown) {
  // A second copy, read through the driver and judged by the firmware code. The caller's copy in
  // shown only helps to word the reason.
  eep_partition_table t;
  err_stack_lock();
  err_code r = eep_read_partition_table(I2C_DEV_CONFIG_EEPROM, &t);
  // Unlocked before the first return, so no way out of this function leaves the error stack
  // locked.
  err_stack_unlock();
  if (r == ERR_NONE) return "";
  std::string why = table_shape_problem(shown, i2c_eeprom_size(I2C_DEV_CONFIG_EEPROM));
  // Other codes mean that the read itself went wrong and say nothing about the table, so this
  // warning does not claim that a boot would replace it.
  if (r != ERR_GENERAL && r != ERR_CRC)
    return "warning: the firmware cannot read this table (" + failure(r) + ")";
  // When table_shape_problem finds nothing to name, the warning is still given, just without a
  // reason.
  return "warning: the firmware would reject this table" + (why.empty() ? "" : ": " + why) +
         "; a boot writes a new, empty table over it";
}

int cmd_table(host_board::Board& b) {
  const auto& m = config_bytes(b);
  eep_partition_table t;
  eep_table_decode(m.data(), &t);
  bool magic = t.magic == EEP_TABLE_MAGIC;
  bool crc = t.crc == eep_table_crc(&t);
  printf("partition table: magic 0x%08X%s, %u entries, header %u bytes, CRC 0x%08X (%s)\n",
         t.magic, magic ? " \"Epar\"" : " (none)", t.count, t.header_length, t.crc,
         crc ? "good" : "bad");
  // Without the magic the remaining fields are not a table, so no rows are printed. The status is
  // still 0, because finding no table is an answer and not a failure.
  if (!magic) return 0;
  // A bad CRC is already reported in the line above, so the firmware is asked only about a table
  // that looks good. The rows are listed in both cases, which lets a damaged table be inspected.
  if (crc) {
    std::string refusal = firmware_refusal(t);
    if (!refusal.empty()) printf("%s\n", refusal.c_str());
  }
  printf("index type flags offset length\n");
  // The count comes straight from the EEPROM and may be larger than the array, so the second limit
  // is what keeps the index inside entries.
  for (int i = 0; i < t.count && i < int(EEP_MAX_PARTITIONS); i++)
    printf("%5d %4u 0x%02X %6u %6u%s\n", i, t.entries[i].type, t.entries[i].flags,
           t.entries[i].offset, t.entries[i].length, t.entries[i].type ? "" : " (free)");
  return 0;
}

void dump_partition(const std::vector<uint8_t>& m, const eep_partition_table& t, uint32_t type,
                    uint32_t record_length, const char* name) {
  int index = -1;
  if (t.magic != EEP_TABLE_MAGIC || eep_find_partition(&t, type, 0, &index) != ERR_NONE) {
    printf("%s: no partition of type %u\n", name, type);
    return;
  }
  const eep_partition_entry& e = t.entries[index];
  // The division rounds down, and a rest too short for a record is not a slot: 1000 bytes with
  // records of 300 would give 3 slots and leave 100 bytes unused.
  uint32_t slots = e.length / record_length;
  printf("%s: partition %u at %u, %u bytes, %u slots of %u\n", name, type, e.offset, e.length,
         slots, record_length);
  int newest = -1;
  uint32_t newest_number = 0;
  for (uint32_t k = 0; k < slots; k++) {
    uint32_t at = e.offset + k * record_length;
    // A listed partition may run past the part, so each slot is checked against the real contents
    // before a pointer to it is formed. The sum is made in 64 bits so that adding the record
    // length cannot wrap.
    if (uint64_t(at) + record_length > m.size()) break;
    const uint8_t* r = &m[at];
    // The first 8 bytes are checked on their own and then the record as a whole, so the listing
    // can tell a slot with a damaged header from one with damage further on.
    bool header = config_record_valid(r, 8);
    bool body = config_record_valid(r, record_length);
    // The first word carries two things: its lowest bit is the side and the rest is the sequence.
    // A word of 7 prints as sequence 6, side 1.
    uint32_t word = pb_be32_load(r);
    printf("  slot %u: sequence %u side %u, header %s, record %s\n", k, word & ~1u, word & 1,
           header ? "good" : "bad", body ? "good" : "bad");
    // The first valid slot is taken without a comparison, because newest_number does not yet come
    // from a record. Later ones must have a newer sequence, compared without the side bit.
    if (header && body && (newest < 0 || config_sequence_newer(word & ~1u, newest_number))) {
      newest = int(k);
      newest_number = word & ~1u;
    }
  }
  if (newest < 0) {
    printf("  newest valid record: none (a boot uses the defaults)\n");
    return;
  }
  // This slot passed the bounds check in the loop above, so it needs no second one.
  const uint8_t* r = &m[e.offset + uint32_t(newest) * record_length];
  printf("  newest valid record: slot %d\n", newest);
  if (type == EPAR_NET_CONFIG) {
    net_config c;
    net_config_decode(r, &c);
    // A stored name may fill the field with no terminator. Ending it here changes only the decoded
    // copy and keeps printf inside the field.
    c.host_name[sizeof c.host_name - 1] = 0;
    printf("    dhcp %s, address %s, netmask %s, gateway %s, dns %s, lease %u s\n",
           (c.flags & NET_CONFIG_DHCP) ? "on" : "off", ip(c.address).c_str(),
           ip(c.netmask).c_str(), ip(c.gateway).c_str(), ip(c.name_server).c_str(),
           c.lease_seconds);
    printf("    host name \"%s\"\n", c.host_name);
  } else {
    // Any type other than the network one is decoded as a boot record. That holds for the two
    // calls in cmd_records; a third type would need a branch of its own.
    boot_config c;
    boot_config_decode(r, &c);
    c.text[sizeof c.text - 1] = 0;
    // The sign of the rate is the console's switch, so -9600 prints as "9600 baud (off)". A stored
    // 0 also counts as off.
    printf("    version %u, setting %u, console %d baud (%s), fan control mode %u\n", c.version,
           c.setting, c.console_baud < 0 ? -c.console_baud : c.console_baud,
           c.console_baud > 0 ? "on" : "off", c.fan_control_mode);
  }
}

int cmd_records(host_board::Board& b) {
  const auto& m = config_bytes(b);
  eep_partition_table t;
  eep_table_decode(m.data(), &t);
  // Stricter than cmd_table, which still lists a table with a bad CRC: here the offsets would be
  // followed to find records, and those of a damaged table cannot be relied on.
  if (t.magic != EEP_TABLE_MAGIC || t.crc != eep_table_crc(&t)) {
    printf("no valid partition table (a boot creates one)\n");
    return 0;
  }
  // A table that the firmware would refuse is still followed after the warning, so the records it
  // lists can be seen.
  std::string refusal = firmware_refusal(t);
  if (!refusal.empty()) printf("%s\n", refusal.c_str());
  dump_partition(m, t, EPAR_BOOT_CONFIG, BOOT_CONFIG_LENGTH, "boot_config");
  dump_partition(m, t, EPAR_NET_CONFIG, NET_CONFIG_LENGTH, "net_config");
  return 0;
}

int cmd_create(const std::vector<std::string>& args) {
  long type = 0, length = 0;
  // The size is tested first, so neither argument is touched unless both are there.
  if (args.size() != 2 || !parse_long(args[0], 1, 255, &type) ||
      !parse_long(args[1], 1, 32768, &length))
    return usage("create takes TYPE (1-255) and LENGTH (1-32768)");
  eep_partition_table t = {};
  eep_part_info part = {};
  err_code r = eep_find_or_create_partition(0, &t, uint32_t(type), &part, uint32_t(length));
  if (r != ERR_NONE) {
    fprintf(stderr, "eeprom-tool: create: %s\n", failure(r).c_str());
    return 1;
  }
  printf("partition %u: index %u, offset %u, length %u\n", part.type, part.index, part.offset,
         part.length);
  return 0;
}

// The constructor clears the block and then registers its address with the library. A copy would
// hold a second block that was never registered, so use the object where it was made; the commands
// keep it static so that it outlives them.
struct Boot {
  pb_boot_info block;
  Boot() {
    memset(&block, 0, sizeof block);
    boot_info_set_block(&block);
  }
};

// Applies the settings to a record; 0, or the usage error's status.
int apply_net(const std::vector<std::string>& args, net_config* c) {
  // Arguments are taken as name and value pairs and applied at once, so a later duplicate wins. A
  // refusal part-way leaves the earlier pairs applied, which is why cmd_net tries the list on a
  // scratch record first.
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(args[i] + " needs a value");
    const std::string& k = args[i];
    const std::string& v = args[i + 1];
    uint32_t a = 0;
    long n = 0;
    if (k == "--dhcp") {
      if (v == "on") c->flags |= NET_CONFIG_DHCP;
      else if (v == "off") c->flags &= uint16_t(~NET_CONFIG_DHCP);
      else return usage("--dhcp takes on or off");
    } else if (k == "--address" || k == "--netmask" || k == "--gateway" || k == "--dns") {
      // The conditional chain below picks the field itself and assigns to it, with --dns as the
      // case left over. A new address option must be added both to the test above and to the
      // chain.
      if (!parse_ip(v, &a)) return usage(k + " takes an IPv4 address, not \"" + v + "\"");
      (k == "--address" ? c->address : k == "--netmask" ? c->netmask
                                     : k == "--gateway" ? c->gateway : c->name_server) = a;
    } else if (k == "--hostname") {
      if (v.empty() || v.size() > 255) return usage("--hostname takes 1 to 255 characters");
      // The whole field is cleared first, so a shorter name leaves no tail of a longer one behind
      // it.
      memset(c->host_name, 0, sizeof c->host_name);
      memcpy(c->host_name, v.data(), v.size());
    } else if (k == "--lease-days") {
      // 49710 is the most whole days whose seconds fit 32 bits: 49710 * 86400 is 4294944000, while
      // one day more gives 4295030400, past the limit of 4294967295.
      if (!parse_long(v, 0, 49710, &n)) return usage("--lease-days takes 0 to 49710");
      c->lease_seconds = uint32_t(n) * 86400u;
    } else {
      return usage("net: unknown setting " + k);
    }
  }
  return 0;
}

int cmd_net(const std::vector<std::string>& args) {
  // The settings are checked on a scratch record first: a refused command touches nothing.
  static net_config scratch;
  // An empty list passes too, and the record is then loaded, marked as changed and handed to the
  // save with no new setting.
  if (int status = apply_net(args, &scratch)) return status;
  // Built only when control gets here, after the arguments have passed, and before the load, so
  // that the library has its block by then.
  static Boot boot;
  net_config* c = load_net_config();
  // The result can be ignored: the checks depend on the arguments alone, and the same list has
  // just passed on the scratch record.
  apply_net(args, c);
  boot_info_note_net_change(&boot.block);
  err_code r = boot_info_save_changes(&boot.block);
  if (r != ERR_NONE) {
    fprintf(stderr, "eeprom-tool: net: %s\n", failure(r).c_str());
    return 1;
  }
  printf("net_config saved: sequence %u side %u in slot %d\n", c->sequence & ~1u,
         c->sequence & 1, boot.block.net_map.current.index);
  return 0;
}

// Used for both signs and in the error message. The help text and its ranges are written out by
// hand and must be kept in step.
constexpr long kMinBaud = 300, kMaxBaud = 230400;

int apply_boot(const std::vector<std::string>& args, boot_config* c) {
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(args[i] + " needs a value");
    long n = 0;
    if (args[i] == "--baud") {
      // The rates a serial port runs; the sign says whether the console is on.
      if (!parse_long(args[i + 1], -kMaxBaud, kMaxBaud, &n) || (n > -kMinBaud && n < kMinBaud))
        return usage("--baud takes " + std::to_string(kMinBaud) + " to " +
                     std::to_string(kMaxBaud) + ", or -" + std::to_string(kMinBaud) + " to -" +
                     std::to_string(kMaxBaud) + " for a console that is off, not \"" +
                     args[i + 1] + "\"");
      // Here n lies in 300 to 230400 or in -230400 to -300. The second half of the test cuts out
      // the gap around zero, so -9600 passes while 0 and 299 are refused.
      c->console_baud = int32_t(n);
    } else if (args[i] == "--fan-mode") {
      if (!parse_long(args[i + 1], 0, 255, &n)) return usage("--fan-mode takes 0 to 255");
      c->fan_control_mode = uint8_t(n);
    } else {
      return usage("boot: unknown setting " + args[i]);
    }
  }
  return 0;
}

int cmd_boot(const std::vector<std::string>& args) {
  static boot_config scratch;
  // The same two passes as in cmd_net: a trial on the scratch record, then the real one, so a bad
  // setting is refused before anything is loaded.
  if (int status = apply_boot(args, &scratch)) return status;
  static Boot boot;
  boot_config* c = load_boot_config();
  apply_boot(args, c);
  // Marks the boot record alone; the save is told of no change to the network record.
  boot_info_note_boot_change(&boot.block);
  err_code r = boot_info_save_changes(&boot.block);
  if (r != ERR_NONE) {
    fprintf(stderr, "eeprom-tool: boot: %s\n", failure(r).c_str());
    return 1;
  }
  printf("boot_config saved: sequence %u side %u in slot %d\n", c->sequence & ~1u,
         c->sequence & 1, boot.block.boot_map.current.index);
  return 0;
}

int cmd_identity(const std::vector<std::string>& args) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "board" && args[0] != "pod"))
    return usage("identity takes board or pod");
  // Without an argument the board's EEPROM is read. Any other word than "board" must be "pod" by
  // now, because the check above has refused the rest.
  int dev = args.empty() || args[0] == "board" ? 26 : 30;
  static eepid_image image;
  err_code r = eepid_read(dev, &image);
  if (r != ERR_NONE) {
    fprintf(stderr, "eeprom-tool: identity EEPROM %d: %s\n", dev, failure(r).c_str());
    return 1;
  }
  printf("identity EEPROM %d: version %u, %u bytes checked, checksum 0x%02X\n", dev,
         image.data[0], image.data[1], image.checksum);
  printf("  fpga type: %s\n", image.fpga_type ? image.fpga_type : "(none)");
  return 0;
}

int cmd_fpga_type(const std::vector<std::string>& args) {
  std::string revision = "k7Q";
  if (args.size() == 2 && args[0] == "--revision") revision = args[1];
  else if (!args.empty()) return usage("fpga-type takes --revision TEXT");
  // The text goes in at byte 16 with its terminator, so 200 characters end at byte 216, well
  // inside the page below.
  if (revision.size() > 200) return usage("--revision takes at most 200 characters");
  // This page takes the place of the one load_otp() may have set, so the answer depends on the
  // revision text given here and not on the directory's otp.bin. It is static because the library
  // is handed its address.
  static uint8_t otp[4096];
  memcpy(otp + 16, revision.c_str(), revision.size() + 1);
  pb_set_otp_block(otp);
  const char* type = board_fpga_type();
  printf("%s\n", type ? type : "(none)");
  return 0;
}

// The board directory's OTP page, as the board reads it (bytes the file lacks read as erased);
// without the file the serial number is unknown (-1), as on a board without the page.  A page
// that is not a regular file (a FIFO would wait for a writer for ever) is refused.
bool load_otp(const std::string& dir, std::string* error) {
  static uint8_t otp[machine::boot_files::kPageSize];
  // Filled before the read, so the bytes past the end of a short file keep the erased value.
  memset(otp, 0xFF, sizeof otp);
  size_t n = 0;
  if (!machine::board_files::read_regular(dir + "/" + machine::boot_files::kOtpFile,
                                          "the OTP page", otp, sizeof otp, &n, error))
    return false;
  if (n > 0) pb_set_otp_block(otp);
  return true;
}

int run(int argc, char** argv) {
  std::string dir;
  std::vector<std::string> faults;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // From the command on, every argument belongs to it, even one that starts with "--". The
    // tool's own options therefore have to come before the command: "net --dhcp on" reaches
    // cmd_net whole.
    if (!rest.empty()) {
      rest.push_back(a);
      continue;
    }
    if (a == "--help" || a == "-h") {
      fputs(kHelp, stdout);
      return 0;
    }
    // A repeated --board-dir replaces the earlier one, while each --i2c-fault is added to the
    // list.
    if (a == "--board-dir" || a == "--i2c-fault") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      (a == "--board-dir" ? dir : (faults.emplace_back(), faults.back())) = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      return usage("unknown option " + a);
    } else {
      rest.push_back(a);
    }
  }
  if (dir.empty()) return usage("no board directory given (--board-dir DIR)");
  if (rest.empty()) return usage("no command given");
  std::string error;
  // This also makes the board the current one, which the library's accessors reach, so it has to
  // come before any firmware code that uses the bus.
  host_board::Board* b = host_board::open(dir, &error);
  if (!b) {
    fprintf(stderr, "eeprom-tool: %s\n", error.c_str());
    return 2;
  }
  // The switches need the opened models and must be set before the command starts, so that its own
  // transfers meet the faults.
  for (const std::string& f : faults)
    if (!b->devices.set_switch(f, &error)) return usage(error);
  if (!load_otp(dir, &error)) {
    fprintf(stderr, "eeprom-tool: %s\n", error.c_str());
    return 2;
  }
  std::string cmd = rest[0];
  std::vector<std::string> args(rest.begin() + 1, rest.end());
  // These two take no arguments. With any given they match nothing here and end in the usage error
  // at the bottom.
  if (cmd == "table" && args.empty()) return cmd_table(*b);
  if (cmd == "records" && args.empty()) return cmd_records(*b);
  if (cmd == "create") return cmd_create(args);
  if (cmd == "net") return cmd_net(args);
  if (cmd == "boot") return cmd_boot(args);
  if (cmd == "identity") return cmd_identity(args);
  if (cmd == "fpga-type") return cmd_fpga_type(args);
  return usage("unknown command or arguments: " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  tools::CheckStandardOutputAtExit("eeprom-tool");
  // Commands hand their status back instead of calling exit(), so the error record is released on
  // every path before the process ends.
  int status = run(argc, argv);
  // The task's error record ends with the task, as it would on the board.
  if (err_stack* s = err_stack_get()) err_stack_destructor(s);
  return status;
}
