// bootinfo: writes the boot files of a board directory (the boot-info block and the OTP page,
// 4 KB each, big-endian), as the boot ROM and the factory leave them on a probe.  Options that
// make a damaged block exist for tests of the firmware's checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/input_file.h"
#include "tools/common/number.h"
#include "tools/common/output_file.h"
#include "machine/bootrom/boot_files.h"
#include "machine/devices/board_secret/board_secret.h"

using namespace machine::boot_files;

namespace {

const char kUsage[] =
    "usage: bootinfo --board-dir DIR [options]\n"
    "Writes DIR/boot-info.bin and DIR/otp.bin, the board's boot-info block and OTP page.\n"
    "Each is written under a temporary name beside it and renamed over it only once whole, so\n"
    "a failed write leaves the file as it was; a path there that is not a regular file (a\n"
    "FIFO, a device, a directory) is refused, never written into, replaced or removed.\n"
    "Numbers are decimal unless they start with 0x, and within the field's limits.\n"
    "\n"
    "boot-info block:\n"
    "  --ram-mb N            RAM size in MB (default 256; 0 writes a size of 0)\n"
    "  --no-ram-size         leave the RAM-size-valid flag clear\n"
    "  --baud N              console baud rate (default 115200; may be negative)\n"
    "  --boot-flags N        boot flags half-word (default 0x10: boot from interface 0)\n"
    "  --version N           block version (default 2)\n"
    "  --magic TEXT          4-character magic (default Binf)\n"
    "  --truncate N          write only the first N bytes of the block\n"
    "  --no-boot-info        remove the block\n"
    "  --board-ram-mb N      the RAM the board runs with (probe-sim --ram-mb; default 256):\n"
    "                        a warning says when the block's RAM size differs from it\n"
    "  --check               write nothing: only compare the block in DIR with --board-ram-mb\n"
    "OTP page:\n"
    "  --serial N            probe serial number (default 0x1500)\n"
    "  --revision TEXT       3-character boot-ROM revision (default k7Q)\n"
    "  --flash-start A       block-store flash start (default 0xFFC00000; -1 unknown)\n"
    "  --flash-end A         block-store flash end, exclusive (default 0xFFF00000; -1 unknown)\n"
    "  --otp-magic TEXT      4-character magic (default OTPD)\n"
    "  --otp-truncate N      write only the first N bytes of the page\n"
    "  --no-otp              remove the page\n"
    "System secret:\n"
    "  DIR/system-secret.bin, the board's system password (random, 24 characters), is written\n"
    "  the first time only and never overwritten or shown; the board serves it read-only.\n"
    "  DIR/link-password.bin, the debug link's password (random, 16 characters), likewise:\n"
    "  the agent's link key is made from it.\n"
    "  --no-secret           do not create them (existing ones are kept)\n"
    "  --secret-only         create only the secret and the link password (when missing);\n"
    "                        leave the other files\n"
    "  --help                this text\n";

// Through a temporary renamed over the file only once it is whole: a failed write leaves the
// file that was there, and a path that is not a regular file (a FIFO, a device, a directory) is
// refused rather than written into or replaced.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, size_t length) {
  std::string error;
  if (tools::ReplaceOutput(path, {}, bytes.data(), length, &error)) return true;
  fprintf(stderr, "bootinfo: %s\n", error.c_str());
  return false;
}

// Whether the file may be written (or, with removing, taken away), said in one line when not.
// --no-boot-info and --no-otp take the file away; only a regular file (or a symbolic link,
// which goes, not what it names) is removed.
bool usable(const std::string& path, bool removing) {
  std::string target, error;
  if (!removing) {
    if (tools::CheckOutput(path, {}, &target, &error)) return true;
    fprintf(stderr, "bootinfo: %s\n", error.c_str());
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    fprintf(stderr, "bootinfo: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    fprintf(stderr, "bootinfo: %s: not a regular file; refusing to remove it\n", path.c_str());
    return false;
  }
  return true;
}

bool remove_file(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    fprintf(stderr, "bootinfo: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

uint32_t be16(const std::vector<uint8_t>& b, uint32_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t be32(const std::vector<uint8_t>& b, uint32_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// The RAM size in MB the firmware takes from a boot-info block as the board loads it (a short
// or missing file reads as erased bytes), and whether it came from the block: a block that is
// not valid, has no valid size, or gives one below 16 MB or above 2 GB leaves the default of
// 128 MB.
uint32_t firmware_ram_mb(std::vector<uint8_t> block, bool* from_block) {
  block.resize(kPageSize, 0xFF);
  uint32_t size = be32(block, kBootInfoRamSize);
  *from_block = be16(block, kBootInfoVersion) == 2 &&
                be32(block, kBootInfoMagic) == kBootInfoMagicValue &&
                (be32(block, kBootInfoFlags) & kBootInfoRamSizeValid) && size >= (16u << 20) &&
                size <= 0x80000000u;
  return *from_block ? size >> 20 : 128;
}

// The warning for a block whose RAM size disagrees with the board's, or "" when they agree.
std::string ram_size_warning(const std::vector<uint8_t>& block, long long board_mb) {
  bool from_block = false;
  uint32_t mb = firmware_ram_mb(block, &from_block);
  if (mb == board_mb) return "";
  std::string what = from_block ? "the boot information's RAM size (" + std::to_string(mb) + " MB)"
                                : "the firmware's default RAM size (" + std::to_string(mb) +
                                      " MB, the boot information gives none)";
  std::string board = "the board's RAM (" + std::to_string(board_mb) + " MB)";
  if (mb > board_mb)
    return "bootinfo: warning: " + what + " is larger than " + board +
           ": the firmware will stop at start-up; boot the board with --ram-mb " +
           std::to_string(mb) + " or write the block with --ram-mb " + std::to_string(board_mb) +
           "\n";
  return "bootinfo: warning: " + what + " is smaller than " + board +
         ": the firmware will use only " + std::to_string(mb) + " MB\n";
}

// The block as the board loads it: its first page, from a regular file only (false with the
// reason printed; an absent file reads as empty).
bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  std::string error;
  if (tools::ReadInputFile(path, kPageSize, tools::InputSize::Prefix, out, &error, true))
    return true;
  fprintf(stderr, "bootinfo: %s\n", error.c_str());
  return false;
}

constexpr size_t kSecretLength = 24;
constexpr size_t kLinkPasswordLength = 16;

// A secret, created once: an existing file is never touched, and the new one is readable by
// its owner only.  Its characters come from the kernel's random source, letters and digits
// taken without bias.
bool ensure_secret(const std::string& path, size_t length) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return true;
    fprintf(stderr, "bootinfo: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string secret;
  FILE* random = fopen("/dev/urandom", "rb");
  while (random && secret.size() < length) {
    int c = fgetc(random);
    if (c == EOF) break;
    if (c < 248) secret += kAlphabet[c % 62];  // 248 = 4 * 62: no letter more likely
  }
  if (random) fclose(random);
  bool ok = secret.size() == length &&
            write(fd, secret.data(), secret.size()) == ssize_t(secret.size());
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(path.c_str());
    fprintf(stderr, "bootinfo: %s: could not write the secret\n", path.c_str());
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, magic = "Binf", otp_magic = "OTPD", revision = "k7Q";
  long long ram_mb = 256, baud = 115200, boot_flags = 0x10, version = 2, truncate = kPageSize;
  long long board_ram_mb = 256;
  bool check = false;
  long long serial = 0x1500, flash_start = 0xFFC00000, flash_end = 0xFFF00000,
            otp_truncate = kPageSize;
  bool ram_valid = true, boot_info = true, otp = true, secret = true, secret_only = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--no-ram-size") { ram_valid = false; continue; }
    if (a == "--no-boot-info") { boot_info = false; continue; }
    if (a == "--no-otp") { otp = false; continue; }
    if (a == "--no-secret") { secret = false; continue; }
    if (a == "--secret-only") { secret_only = true; continue; }
    if (a == "--check") { check = true; continue; }
    if (i + 1 >= argc) {
      fprintf(stderr, "bootinfo: %s needs a value (see --help)\n", a.c_str());
      return 2;
    }
    const char* v = argv[++i];
    long long* target = nullptr;
    int64_t lo = 0, hi = 0;  // the field's limits
    if (a == "--board-dir") dir = v;
    else if (a == "--magic") magic = v;
    else if (a == "--otp-magic") otp_magic = v;
    else if (a == "--revision") revision = v;
    else if (a == "--ram-mb") target = &ram_mb, lo = 0, hi = 4095;
    else if (a == "--board-ram-mb") target = &board_ram_mb, lo = 16, hi = 2048;
    else if (a == "--baud") target = &baud, lo = INT32_MIN, hi = INT32_MAX;
    else if (a == "--boot-flags") target = &boot_flags, lo = 0, hi = 0xFFFF;
    else if (a == "--version") target = &version, lo = 0, hi = 0xFFFF;
    else if (a == "--truncate") target = &truncate, lo = 0, hi = kPageSize;
    else if (a == "--serial") target = &serial, lo = INT32_MIN, hi = INT32_MAX;
    else if (a == "--flash-start") target = &flash_start, lo = -1, hi = 0xFFFFFFFF;
    else if (a == "--flash-end") target = &flash_end, lo = -1, hi = 0xFFFFFFFF;
    else if (a == "--otp-truncate") target = &otp_truncate, lo = 0, hi = kPageSize;
    else {
      fprintf(stderr, "bootinfo: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
    int64_t value;
    std::string why;
    if (target && !tools::ParseNumber(v, lo, hi, &value, &why)) {
      fprintf(stderr, "bootinfo: %s: %s\n", a.c_str(), why.c_str());
      return 2;
    }
    if (target) *target = value;
  }
  if (dir.empty()) {
    fprintf(stderr, "bootinfo: --board-dir is required (see --help)\n");
    return 2;
  }
  if (magic.size() != 4 || otp_magic.size() != 4 || revision.size() != 3) {
    fprintf(stderr, "bootinfo: magics are 4 characters and the revision 3\n");
    return 2;
  }
  if (ram_mb < 0 || ram_mb > 4095 || truncate < 0 || truncate > kPageSize || otp_truncate < 0 ||
      otp_truncate > kPageSize) {
    fprintf(stderr, "bootinfo: --ram-mb is 0 to 4095 and the truncations 0 to 4096\n");
    return 2;
  }

  if (board_ram_mb < 16 || board_ram_mb > 2048) {
    fprintf(stderr, "bootinfo: --board-ram-mb is 16 to 2048 (as probe-sim's --ram-mb)\n");
    return 2;
  }

  auto ensure_secrets = [&] {
    return ensure_secret(dir + "/" + machine::BoardSecret::kFile, kSecretLength) &&
           ensure_secret(dir + "/" + machine::BoardSecret::kLinkPasswordFile, kLinkPasswordLength);
  };
  if (secret_only) return ensure_secrets() ? 0 : 1;
  std::string bi_path = dir + "/" + kBootInfoFile, otp_path = dir + "/" + kOtpFile;
  if (check) {
    std::vector<uint8_t> block;
    if (!read_file(bi_path, &block)) return 1;  // an absent block reads as empty: erased
    fputs(ram_size_warning(block, board_ram_mb).c_str(), stderr);
    return 0;
  }
  // Both files are checked before either is touched: a refusal leaves the directory as it was.
  if (!usable(bi_path, !boot_info) || !usable(otp_path, !otp)) return 1;
  if (boot_info) {
    std::vector<uint8_t> b(kPageSize, 0);
    put_be16(&b[kBootInfoVersion], uint32_t(version));
    memcpy(&b[kBootInfoMagic], magic.data(), 4);
    put_be32(&b[kBootInfoFlags], ram_valid ? kBootInfoRamSizeValid : 0);
    put_be32(&b[kBootInfoRamSize], uint32_t(uint64_t(ram_mb) << 20));
    put_be32(&b[kBootInfoConsoleBaud], uint32_t(baud));
    put_be16(&b[kBootInfoBootFlags], uint32_t(boot_flags));
    if (!write_file(bi_path, b, size_t(truncate))) return 1;
    fputs(ram_size_warning(std::vector<uint8_t>(b.begin(), b.begin() + truncate), board_ram_mb)
              .c_str(), stderr);
  } else {
    if (!remove_file(bi_path)) return 1;
    fputs(ram_size_warning({}, board_ram_mb).c_str(), stderr);
  }
  if (otp) {
    std::vector<uint8_t> p(kPageSize, 0xFF);
    memcpy(&p[kOtpMagic], otp_magic.data(), 4);
    put_be32(&p[kOtpSerial], uint32_t(serial));
    memcpy(&p[kOtpRevision], revision.data(), 3);
    p[kOtpRevision + 3] = 0;
    put_be32(&p[kOtpFlashStart], uint32_t(flash_start));
    put_be32(&p[kOtpFlashEnd], uint32_t(flash_end));
    if (!write_file(otp_path, p, size_t(otp_truncate))) return 1;
  } else if (!remove_file(otp_path)) {
    return 1;
  }
  if (secret && !ensure_secrets()) return 1;
  return 0;
}
