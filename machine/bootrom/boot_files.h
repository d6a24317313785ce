// The board's boot files in its board directory: the boot-info block the boot ROM leaves at
// physical 0x3000 and the OTP information page at the top of the boot flash (copied into the
// flash image at every reset).  Both are 4 KB
// of big-endian records; the host tool tools/bootinfo writes them and the board loads them at
// every reset.  A file that is missing or short leaves the rest of its page erased (0xFF).
#pragma once

#include <cstdint>

namespace machine::boot_files {

constexpr const char* kBootInfoFile = "boot-info.bin";
constexpr const char* kOtpFile = "otp.bin";
// The boot flash: its image file and where it sits; the OTP page is its top 4 KB.
constexpr const char* kFlashFile = "flash.bin";
constexpr uint32_t kFlashAddress = 0xFE000000;
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kBootInfoAddress = 0x00003000;
constexpr uint32_t kOtpAddress = 0xFFFFF000;

// Boot-info block.
constexpr uint32_t kBootInfoVersion = 0x000;      // u16, 2
constexpr uint32_t kBootInfoMagic = 0x004;        // u32 "Binf"
constexpr uint32_t kBootInfoFlags = 0x008;        // u32, 0x2000: RAM size valid
constexpr uint32_t kBootInfoRamSize = 0x00C;      // u32 bytes
constexpr uint32_t kBootInfoConsoleBaud = 0x214;  // s32
constexpr uint32_t kBootInfoBootFlags = 0x218;    // u16
constexpr uint32_t kBootInfoMagicValue = 0x42696E66;
constexpr uint32_t kBootInfoRamSizeValid = 0x2000;

// OTP page.
constexpr uint32_t kOtpMagic = 0x00;       // u32 "OTPD"
constexpr uint32_t kOtpSerial = 0x08;      // s32
constexpr uint32_t kOtpRevision = 0x10;    // 3 characters
constexpr uint32_t kOtpFlashStart = 0x14;  // u32, -1 unknown
constexpr uint32_t kOtpFlashEnd = 0x18;    // u32 exclusive, -1 unknown
constexpr uint32_t kOtpMagicValue = 0x4F545044;

inline void put_be16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace machine::boot_files
