// The update program of the quiesce row, linked where the kernel service copies it: entered
// after the service quiesced the devices that could write memory, it takes a checksum of the
// top megabyte of RAM (where the Ethernet port's buffers and rings are), says so, and waits
// until the test has sent frames on the wire and then a frame on the frame channel; the same
// megabyte must be as it was.  It keeps nothing in static storage.
#include <stdint.h>

#include "machine/abi/board_abi.h"

namespace {

constexpr uint32_t kTestDevice = 0xD0000000, kFrameChannel = 0xD0000100;
constexpr uint32_t kChannelStatus = 0x04, kFrameWaits = 1;

void Say(const BoardOps* ops, const char* text) {
  for (; *text; text++) ops->WriteDevice8(kTestDevice, uint8_t(*text));
}

uint32_t Checksum(uint32_t first, uint32_t last) {
  uint32_t sum = 0;
  for (uint32_t a = first; a < last; a += 4)
    sum = (sum << 1 | sum >> 31) ^ *reinterpret_cast<volatile uint32_t*>(uintptr_t(a));
  return sum;
}

}  // namespace

extern "C" __attribute__((section(".text.entry"))) [[noreturn]] void ResetEntry(
    uint32_t, char**, uint32_t, const BoardOps* ops) {
  uint32_t last = ops->ram_size, first = last - (1u << 20);
  uint32_t before = Checksum(first, last);
  Say(ops, "quiesce: quiet\n");
  while (!(ops->ReadDevice32(kFrameChannel + kChannelStatus) & kFrameWaits)) {
  }
  bool same = Checksum(first, last) == before;
  Say(ops, same ? "PASS quiesce: the top of RAM is as it was\n"
                : "FAIL quiesce: the top of RAM changed\n");
  ops->WriteDevice32(kTestDevice + 4, same ? 0 : 1);
  for (;;) ops->WaitForInterrupt();
}
