// The system-update program of the update scenario, linked at 0x04000000 and stored gzip
// compressed.  The kernel service enters it as the reset entry would be entered: the word
// count, the argument vector and 0, and the board's operation table as the fourth word.  It
// reports what it was given and the state the kernel left the devices in, then ends the run.
// It keeps nothing in static storage: only its text and read-only data are copied.
#include <stdint.h>

#include "machine/abi/board_abi.h"

namespace {

constexpr uint32_t kTestDevice = 0xD0000000;

struct Out {
  const BoardOps* ops;
  uint32_t failures;
  void Say(const char* text) {
    for (; *text; text++) ops->WriteDevice8(kTestDevice, uint8_t(*text));
  }
  void Number(uint32_t v) {
    char b[12];
    int n = 0;
    do {
      b[n++] = char('0' + v % 10);
      v /= 10;
    } while (v);
    char t[2] = {0, 0};
    while (n) {
      t[0] = b[--n];
      Say(t);
    }
  }
  void Check(bool ok, const char* what) {
    Say(ok ? "ok   " : "FAIL ");
    Say(what);
    Say("\n");
    if (!ok) failures++;
  }
};

bool Same(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

}  // namespace

extern "C" __attribute__((section(".text.entry"))) [[noreturn]] void ResetEntry(
    uint32_t count, char** vector, uint32_t zero, const BoardOps* ops) {
  Out out{ops, 0};
  out.Say("update program: ");
  out.Number(count);
  out.Say(" words:");
  for (uint32_t i = 0; i < count && vector; i++) {
    out.Say(" [");
    out.Say(vector[i]);
    out.Say("]");
  }
  out.Say("\n");
  out.Check(count == 3 && Same(vector[0], "-flash") && Same(vector[1], "all") &&
                Same(vector[2], "--verify") && vector[3] == nullptr,
            "the argument vector holds the words of the line, a null pointer last");
  out.Check(zero == 0, "the third word is 0");
  out.Check(ops->ReadMSR() == 0, "entered with every interrupt off");
  static const uint32_t kEnables[] = {0x202, 0xC2, 0xD2, 0x212};
  bool quiet = true;
  for (uint32_t dcr : kEnables) quiet = quiet && ops->ReadDCR(dcr) == 0;
  out.Check(quiet, "the four interrupt controllers have nothing enabled");
  out.Check(ops->ReadDCR(0x180) == 0x80000000u && ops->ReadDCR(0x182) == 0 &&
                ops->ReadDCR(0x100) == 0 && ops->ReadDCR(0x118) == 0,
            "the MAL was reset with its interrupts off, the DMA channels stopped");
  out.Check(ops->ReadDCR(0x30) == 0, "the L2 cache controller was written 0");
  out.Say(out.failures ? "FAIL ksvc_update\n" : "PASS ksvc_update\n");
  ops->WriteDevice32(kTestDevice + 4, out.failures ? 1 : 0);
  for (;;) ops->WaitForInterrupt();
}
