// Reading x86 instructions that touch memory, for the exits that need to know what an
// instruction did: the alignment exit (which data address a misaligned access had) and the
// device exit (a load or store through a TLB entry that points at device registers, which the
// board performs on the executor's behalf and completes into the task's registers).
//
// Header-only and free of host state: the executor decodes with it from the faulting context,
// the board completes the access with it, and host tests drive it with instruction bytes.
#pragma once

#include <cstdint>

#include "machine/abi/board_abi.h"

namespace machine {

// Instruction bytes from the faulting eip on, as far as they can be read safely.
class CodeReader {
 public:
  // fetch(address, &byte) answers false when the byte cannot be read.
  using Fetch = bool (*)(const void* context, uint32_t address, uint8_t* byte);
  CodeReader(uint32_t eip, Fetch fetch, const void* context)
      : at_(eip), start_(eip), fetch_(fetch), context_(context) {}
  bool byte(uint8_t* out) {
    if (at_ - start_ >= kMaxLength || !fetch_(context_, at_, out)) return false;
    at_++;
    return true;
  }
  bool word(unsigned bytes, uint32_t* out) {
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; i++) {
      uint8_t b;
      if (!byte(&b)) return false;
      v |= uint32_t(b) << (8 * i);
    }
    *out = v;
    return true;
  }
  uint32_t length() const { return at_ - start_; }

 private:
  static constexpr uint32_t kMaxLength = 15;  // the longest x86 instruction
  uint32_t at_, start_;
  Fetch fetch_;
  const void* context_;
};

// The general registers in the processor's numbering (eax, ecx, edx, ebx, esp, ebp, esi, edi),
// which is also the order of BoardUserRegisters.
inline uint32_t& general_register(BoardUserRegisters& r, unsigned n) {
  switch (n & 7) {
    case 0: return r.eax;
    case 1: return r.ecx;
    case 2: return r.edx;
    case 3: return r.ebx;
    case 4: return r.esp;
    case 5: return r.ebp;
    case 6: return r.esi;
    default: return r.edi;
  }
}
inline uint32_t general_register(const BoardUserRegisters& r, unsigned n) {
  return general_register(const_cast<BoardUserRegisters&>(r), n);
}

// The memory operand named by a ModRM byte (and its SIB byte and displacement), read from
// code after the opcode.  *reg is the ModRM's register field (a register operand or an opcode
// extension).  False when the operand is a register or the bytes cannot be read.
inline bool modrm_address(CodeReader& code, const BoardUserRegisters& r, uint32_t* address,
                          uint32_t* reg) {
  uint8_t modrm;
  if (!code.byte(&modrm)) return false;
  uint32_t mod = modrm >> 6, rm = modrm & 7;
  *reg = (modrm >> 3) & 7;
  if (mod == 3) return false;
  uint32_t ea = 0;
  if (rm == 4) {
    uint8_t sib;
    if (!code.byte(&sib)) return false;
    uint32_t base = sib & 7, index = (sib >> 3) & 7;
    if (index != 4) ea += general_register(r, index) << (sib >> 6);
    if (base == 5 && mod == 0) {
      uint32_t d;
      if (!code.word(4, &d)) return false;
      ea += d;
    } else {
      ea += general_register(r, base);
    }
  } else if (rm == 5 && mod == 0) {
    uint32_t d;
    if (!code.word(4, &d)) return false;
    ea = d;
  } else {
    ea = general_register(r, rm);
  }
  if (mod == 1) {
    uint32_t d;
    if (!code.word(1, &d)) return false;
    ea += uint32_t(int32_t(int8_t(d)));
  } else if (mod == 2) {
    uint32_t d;
    if (!code.word(4, &d)) return false;
    ea += d;
  }
  *address = ea;
  return true;
}

// A load or store of device registers, as compiled code makes them for volatile accesses:
// mov between a register (or an immediate) and memory of 8, 16 or 32 bits, the accumulator's
// direct-address forms, and movzx/movsx loads.  Anything else through a device page (an
// arithmetic operation on memory, a string instruction, a locked access) is not completed.
struct DeviceAccess {
  uint32_t address;  // the data address
  uint32_t size;     // bytes: 1, 2 or 4
  uint32_t write;    // 1: a store of value
  uint32_t value;    // what a store writes
  // Where a load's value goes: register dest (numbered as above), width bits at shift (an
  // 8-bit register ah..bh is bits 8-15 of eax..ebx), extended from size (sign or zero).
  uint32_t dest, width, shift, sign;
  uint32_t length;  // the instruction's bytes: the task goes on at eip + length
};

// Decodes the instruction at code; false when it is not a device access of the forms above.
inline bool decode_device_access(CodeReader& code, const BoardUserRegisters& r,
                                 DeviceAccess* out) {
  *out = DeviceAccess{};
  bool operand16 = false;
  uint8_t op;
  for (;;) {
    if (!code.byte(&op)) return false;
    if (op == 0x66) {
      operand16 = true;
      continue;
    }
    // Segment overrides of the flat segments change nothing; fs and gs (thread bases), lock,
    // rep and 16-bit addressing are not part of a plain device access.
    if (op == 0x26 || op == 0x2e || op == 0x36 || op == 0x3e) continue;
    break;
  }
  const uint32_t word = operand16 ? 2 : 4;
  // The source of a store from register n of an 8-bit or wider operand.
  auto source = [&](uint32_t n, uint32_t size) {
    if (size == 1) return (general_register(r, n & 3) >> (n & 4 ? 8 : 0)) & 0xff;
    return general_register(r, n) & (size == 2 ? 0xffffu : 0xffffffffu);
  };
  auto load_into = [&](uint32_t n, uint32_t width) {
    out->dest = width == 8 ? (n & 3) : n;
    out->shift = width == 8 && (n & 4) ? 8 : 0;
    out->width = width;
  };
  uint32_t reg = 0;
  switch (op) {
    case 0x88: case 0x89:  // mov r/m, r
      out->size = op == 0x88 ? 1 : word;
      if (!modrm_address(code, r, &out->address, &reg)) return false;
      out->write = 1;
      out->value = source(reg, out->size);
      break;
    case 0x8a: case 0x8b:  // mov r, r/m
      out->size = op == 0x8a ? 1 : word;
      if (!modrm_address(code, r, &out->address, &reg)) return false;
      load_into(reg, out->size * 8);
      break;
    case 0xc6: case 0xc7: {  // mov r/m, imm
      out->size = op == 0xc6 ? 1 : word;
      if (!modrm_address(code, r, &out->address, &reg) || reg != 0) return false;
      out->write = 1;
      if (!code.word(out->size, &out->value)) return false;
      break;
    }
    case 0xa0: case 0xa1: case 0xa2: case 0xa3:  // the accumulator and a direct address
      out->size = (op & 1) ? word : 1;
      if (!code.word(4, &out->address)) return false;
      if (op >= 0xa2) {
        out->write = 1;
        out->value = source(0, out->size);
      } else {
        load_into(0, out->size * 8);
      }
      break;
    case 0x0f: {  // movzx, movsx
      uint8_t second;
      if (!code.byte(&second)) return false;
      if (second != 0xb6 && second != 0xb7 && second != 0xbe && second != 0xbf) return false;
      out->size = (second & 1) ? 2 : 1;
      if (!modrm_address(code, r, &out->address, &reg)) return false;
      load_into(reg, word * 8);
      out->sign = second >= 0xbe;
      break;
    }
    default:
      return false;
  }
  out->length = code.length();
  return true;
}

// Completes a decoded access in the task's registers: a load's value lands in its register,
// and the task goes on after the instruction.
inline void complete_device_access(const DeviceAccess& a, uint32_t value, BoardUserRegisters* r) {
  if (!a.write) {
    uint32_t bits = a.size * 8;
    if (bits < 32) {
      value &= (1u << bits) - 1;
      if (a.sign && (value >> (bits - 1))) value |= ~((1u << bits) - 1);
    }
    uint32_t mask = a.width == 32 ? 0xffffffffu : ((1u << a.width) - 1) << a.shift;
    uint32_t& dest = general_register(*r, a.dest);
    dest = (dest & ~mask) | ((value << a.shift) & mask);
  }
  r->eip += a.length;
}

}  // namespace machine
