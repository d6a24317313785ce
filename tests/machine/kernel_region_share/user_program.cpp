// The AddressSpace program of the region-sharing scenario, linked at 0x10000 into a read-only
// code page.  Its results go to the bottom of its stack page (0x20000), where the kernel reads
// them.  Object 10 is its end of the Connection between the two spaces.  What it does depends
// on eax at entry:
//   0  the sender: writes a word into each page of its view of the shared region (0x30000, two
//      pages; its physical region is object 11), sends that region as a mapping entry, sends
//      it again, sends its Connection end as if it were a region, and then reads back what the
//      receiver wrote into the shared pages;
//   1  the receiver: receives the mapping onto its unmapped virtual region (object 12, at the
//      same address), reads the sender's words and writes its own, then receives twice more.
// Both end by reading an unmapped address, which stops them.
#include <stdint.h>

#include "machine/abi/user_trap.h"

namespace {

struct Entry {
  uint32_t Flags, Address, Length, Transferred;
};

constexpr uint32_t kConnection = 10, kSharedRegion = 11, kView = 12;
constexpr uint32_t kSharedVa = 0x00030000, kPage = 0x4000, kUnmappedVa = 0x00400000;
constexpr uint32_t kRegionMapping = 6, kLast = 0x80;
constexpr uint32_t kSend = 0, kReceive = 1;

volatile uint32_t* const Results = reinterpret_cast<volatile uint32_t*>(0x00020000);
volatile uint32_t* Shared(uint32_t offset) {
  return reinterpret_cast<volatile uint32_t*>(kSharedVa + offset);
}

// A trap: eax the object, edx the list, ecx the trap mode; the result comes back in eax.
int32_t Trap(uint32_t a, uint32_t d, uint32_t c, uint32_t b) {
  asm volatile(USER_SYSCALL_ASM : "+a"(a), "+d"(d), "+c"(c) : "b"(b) : "memory", "cc");
  return int32_t(a);
}

// One mapping entry as the whole message, sent or received on the Connection.
int32_t Mapping(uint32_t mode, uint32_t region, Entry* entry) {
  *entry = {kRegionMapping | kLast, region, 0, 0};
  return Trap(kConnection, uint32_t(uintptr_t(entry)), mode, 0);
}

void Sender() {
  *Shared(0) = 0xa11ce001;
  *Shared(kPage) = 0xa11ce002;
  Entry entry;
  Results[0] = uint32_t(Mapping(kSend, kSharedRegion, &entry));
  // The receiver's region is mapped now: it cannot take the same mapping again.
  Results[1] = uint32_t(Mapping(kSend, kSharedRegion, &entry));
  // A Connection end is no region.
  Results[2] = uint32_t(Mapping(kSend, kConnection, &entry));
  // The receiver wrote its words before its second receive, which the second send met.
  Results[3] = *Shared(4);
  Results[4] = *Shared(kPage + 4);
}

void Receiver() {
  Entry entry;
  Results[0] = uint32_t(Mapping(kReceive, kView, &entry));
  Results[1] = entry.Address;
  Results[2] = entry.Transferred;
  Results[3] = *Shared(0);
  Results[4] = *Shared(kPage);
  *Shared(4) = 0xb0b00001;
  *Shared(kPage + 4) = 0xb0b00002;
  Results[5] = uint32_t(Mapping(kReceive, kView, &entry));
  Results[6] = uint32_t(Mapping(kReceive, kView, &entry));
}

}  // namespace

extern "C" [[noreturn]] void UserMain(uint32_t mode) {
  if (mode == 0)
    Sender();
  else
    Receiver();
  (void)*reinterpret_cast<volatile uint32_t*>(kUnmappedVa);
  Results[15] = 0xbad;
  for (;;) {
  }
}

// The entry: the mode in eax, the stack set by the kernel.
asm(".section .text.entry, \"ax\"\n"
    ".globl ResetEntry\n"
    "ResetEntry:\n"
    "  pushl %eax\n"
    "  call UserMain\n"
    "1: jmp 1b\n"
    ".previous\n");
