// The executor's reading of device accesses: what compiled code emits for volatile loads and
// stores decodes to its address, size, direction and register, and completing it puts a
// loaded value where the instruction would have and moves past exactly that instruction.
#include "machine/executor/device_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace machine {
namespace {

constexpr uint32_t kEip = 0x10000;

// Plays the guest's code memory. The bytes sit at kEip upward and nothing else can be fetched, so
// a case whose vector stops mid-instruction looks to the decoder like code that runs out.
struct Code {
  std::vector<uint8_t> bytes;
  static bool fetch(const void* context, uint32_t address, uint8_t* out) {
    const Code* c = static_cast<const Code*>(context);
    // The lower bound has to be tested first: the subtraction is unsigned, so an address below
    // kEip would wrap to a huge offset. With three bytes, 0x10002 is the last address served and
    // 0x10003 gives offset 3, which is refused.
    if (address < kEip || address - kEip >= c->bytes.size()) return false;
    *out = c->bytes[address - kEip];
    return true;
  }
};

// The values make each expected result point to one source. Every byte of eax and ebx differs, so
// al (0x44) cannot be mistaken for ah (0x33), nor bh (0xCC) for bl (0xDD). The base and index
// registers give distinct sums, such as esi + edx*4 + 8 = 0xE0000000 + 0x40 + 8 = 0xE0000048.
// Changing a value here changes the expected columns of both tables below.
BoardUserRegisters Registers() {
  BoardUserRegisters r = {};
  r.eax = 0x11223344;
  r.ecx = 0xE0000400;  // a device window's base in ecx
  r.edx = 0x00000010;
  r.ebx = 0xAABBCCDD;
  r.esp = 0x2FF00;
  r.ebp = 0x2FF80;
  r.esi = 0xE0000000;
  r.edi = 0x00000004;
  r.eip = kEip;
  return r;
}

bool Decode(const std::vector<uint8_t>& bytes, const BoardUserRegisters& r, DeviceAccess* a) {
  Code code{bytes};
  // The reader gets a pointer to the local code object, so decoding has to finish inside this
  // function.
  CodeReader reader(kEip, Code::fetch, &code);
  return decode_device_access(reader, r, a);
}

TEST(DeviceAccess, StoresDecodeToTheirAddressSizeAndValue) {
  struct Case {
    std::vector<uint8_t> bytes;
    // The value is the stored operand cut to the access's size: movw %ax expects 0x3344, not the
    // whole of eax. The length counts prefixes, displacement and immediate, so the 0x66 form with
    // a SIB byte is 4.
    uint32_t address, size, value, length;
    const char* what;
  } cases[] = {
      {{0x88, 0x41, 0x06}, 0xE0000406, 1, 0x44, 3, "movb %al,6(%ecx)"},
      {{0x88, 0x79, 0x06}, 0xE0000406, 1, 0xCC, 3, "movb %bh,6(%ecx): the high byte"},
      {{0x89, 0x19}, 0xE0000400, 4, 0xAABBCCDD, 2, "movl %ebx,(%ecx)"},
      {{0x66, 0x89, 0x04, 0x3e}, 0xE0000004, 2, 0x3344, 4, "movw %ax,(%esi,%edi)"},
      {{0x89, 0x44, 0x96, 0x08}, 0xE0000048, 4, 0x11223344, 4, "movl %eax,8(%esi,%edx,4)"},
      {{0xc6, 0x81, 0x00, 0x01, 0x00, 0x00, 0x5a}, 0xE0000500, 1, 0x5a, 7,
       "movb $0x5a,0x100(%ecx)"},
      {{0xc7, 0x05, 0x0c, 0x04, 0x00, 0xe0, 0x78, 0x56, 0x34, 0x12}, 0xE000040C, 4, 0x12345678,
       10, "movl $0x12345678,0xe000040c"},
      {{0x66, 0xc7, 0x01, 0xef, 0xbe}, 0xE0000400, 2, 0xBEEF, 5, "movw $0xbeef,(%ecx)"},
      {{0xa2, 0x08, 0x04, 0x00, 0xe0}, 0xE0000408, 1, 0x44, 5, "movb %al,0xe0000408"},
      {{0xa3, 0x08, 0x04, 0x00, 0xe0}, 0xE0000408, 4, 0x11223344, 5, "movl %eax,0xe0000408"},
      {{0x3e, 0x89, 0x01}, 0xE0000400, 4, 0x11223344, 3, "a ds override changes nothing"},
  };
  for (const Case& k : cases) {
    BoardUserRegisters r = Registers();
    DeviceAccess a;
    // An assertion rather than an expectation, because the fields of a mean nothing when decoding
    // fails.
    ASSERT_TRUE(Decode(k.bytes, r, &a)) << k.what;
    EXPECT_EQ(a.write, 1u) << k.what;
    EXPECT_EQ(a.address, k.address) << k.what;
    EXPECT_EQ(a.size, k.size) << k.what;
    EXPECT_EQ(a.value, k.value) << k.what;
    EXPECT_EQ(a.length, k.length) << k.what;
    BoardUserRegisters after = r;
    complete_device_access(a, 0, &after);
    EXPECT_EQ(after.eip, kEip + k.length) << k.what;
    // Putting eip back removes the one permitted difference, so the memcmp below covers the whole
    // remaining structure.
    after.eip = r.eip;
    EXPECT_EQ(0, memcmp(&after, &r, sizeof r)) << k.what << ": a store changes no register";
  }
}

TEST(DeviceAccess, LoadsLandInTheirRegisterWithTheirWidthAndExtension) {
  // Each load completes with the device's answer 0x89ABCDEF cut to the access's size.
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t address, size;
    // This is the number of the full register, in the i386 order eax, ecx, edx, ebx. The high-byte
    // forms encode 4 for ah and 7 for bh, yet the registers that change are 0 and 3.
    unsigned reg;      // the register that changes
    // Bits outside the destination keep their old value: movw into bx turns 0xAABBCCDD into
    // 0xAABBCDEF. Sign extension shows because 0xEF and 0xCDEF both have their top bit set, and
    // movzbw clears only bits 8-15, giving 0x112200EF.
    uint32_t result;   // its value after the load
    const char* what;
  } cases[] = {
      {{0x8a, 0x41, 0x08}, 0xE0000408, 1, 0, 0x112233EF, "movb 8(%ecx),%al: the low byte"},
      {{0x8a, 0x61, 0x08}, 0xE0000408, 1, 0, 0x1122EF44, "movb 8(%ecx),%ah: bits 8-15"},
      {{0x8a, 0x79, 0x08}, 0xE0000408, 1, 3, 0xAABBEFDD, "movb 8(%ecx),%bh"},
      {{0x8b, 0x11}, 0xE0000400, 4, 2, 0x89ABCDEF, "movl (%ecx),%edx"},
      {{0x66, 0x8b, 0x19}, 0xE0000400, 2, 3, 0xAABBCDEF, "movw (%ecx),%bx: the upper half kept"},
      {{0x0f, 0xb6, 0x59, 0x09}, 0xE0000409, 1, 3, 0x000000EF, "movzbl 9(%ecx),%ebx"},
      {{0x0f, 0xbe, 0x59, 0x09}, 0xE0000409, 1, 3, 0xFFFFFFEF, "movsbl 9(%ecx),%ebx"},
      {{0x0f, 0xb7, 0x06}, 0xE0000000, 2, 0, 0x0000CDEF, "movzwl (%esi),%eax"},
      {{0x0f, 0xbf, 0x06}, 0xE0000000, 2, 0, 0xFFFFCDEF, "movswl (%esi),%eax"},
      {{0x66, 0x0f, 0xb6, 0x06}, 0xE0000000, 1, 0, 0x112200EF, "movzbw (%esi),%ax"},
      {{0xa0, 0x10, 0x04, 0x00, 0xe0}, 0xE0000410, 1, 0, 0x112233EF, "movb 0xe0000410,%al"},
      {{0xa1, 0x10, 0x04, 0x00, 0xe0}, 0xE0000410, 4, 0, 0x89ABCDEF, "movl 0xe0000410,%eax"},
      {{0x8b, 0x45, 0xfc}, 0x2FF7C, 4, 0, 0x89ABCDEF, "movl -4(%ebp),%eax"},
  };
  for (const Case& k : cases) {
    BoardUserRegisters r = Registers();
    DeviceAccess a;
    ASSERT_TRUE(Decode(k.bytes, r, &a)) << k.what;
    EXPECT_EQ(a.write, 0u) << k.what;
    EXPECT_EQ(a.address, k.address) << k.what;
    EXPECT_EQ(a.size, k.size) << k.what;
    BoardUserRegisters after = r;
    // All 32 bits are passed even for narrow loads, so the cut to the access's size has to happen
    // inside the call.
    complete_device_access(a, 0x89ABCDEF, &after);
    EXPECT_EQ(general_register(after, k.reg), k.result) << k.what;
    // Each vector holds exactly one instruction, so its size is also the expected length.
    EXPECT_EQ(after.eip, kEip + k.bytes.size()) << k.what;
    for (unsigned n = 0; n < 8; n++)
      if (n != k.reg) EXPECT_EQ(general_register(after, n), general_register(r, n)) << k.what;
  }
}

TEST(DeviceAccess, OtherInstructionsAndCutCodeAreNotDeviceAccesses) {
  // Each case must be refused outright, not decoded as something close to it. In c7 49 the middle
  // field of the second byte is 1, where mov needs 0, and sixteen 0x66 bytes are one more than the
  // 15 an x86 instruction may have.
  struct Case {
    std::vector<uint8_t> bytes;
    const char* what;
  } cases[] = {
      {{0x01, 0x01}, "addl %eax,(%ecx): read-modify-write"},
      {{0xff, 0x01}, "incl (%ecx)"},
      {{0xf0, 0x89, 0x01}, "a locked store"},
      {{0xf3, 0xa5}, "rep movsl"},
      {{0x64, 0x8b, 0x01}, "a load through fs"},
      {{0x67, 0x8b, 0x01}, "16-bit addressing"},
      {{0x89, 0xc8}, "movl %ecx,%eax: no memory operand"},
      {{0xc7, 0x41, 0x04}, "movl $imm,4(%ecx) with its immediate cut off"},
      {{0xc7, 0x49, 0x04, 0, 0, 0, 0}, "c7 with an opcode extension other than mov"},
      {{0x0f, 0xaf, 0x01}, "imul (%ecx),%eax"},
      {std::vector<uint8_t>(16, 0x66), "prefixes past the longest instruction"},
  };
  for (const Case& k : cases) {
    DeviceAccess a;
    EXPECT_FALSE(Decode(k.bytes, Registers(), &a)) << k.what;
  }
}

}  // namespace
}  // namespace machine
