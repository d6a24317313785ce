// Firmware mistakes in operation arguments are the processor's exceptions, as the instruction
// they stand for would meet on hardware: RunUserTask and ReturnFromInterrupt given records
// outside the firmware's memory (NULL, the reserved range below RAM, past RAM's end, the board's
// own memory), or an unknown return kind.  Each is taken at the call's return, and the image
// runs on to the next.  With "overflow" built in, the reset entry instead uses more than the
// boot stack holds: a storage exception in the guard below it.
#include <stdint.h>

#include "machine/abi/board_abi.h"

#ifdef OVERFLOW
#define UNUSED_UNLESS_OVERFLOW
#define UNUSED_IF_OVERFLOW [[maybe_unused]]
#else
#define UNUSED_UNLESS_OVERFLOW [[maybe_unused]]
#define UNUSED_IF_OVERFLOW
#endif

extern "C" {
const BoardOps* board_ops;
extern uint32_t boot_stack_entry;
void vector_2(), vector_6();
void deep_frame(uint32_t bytes);
}

namespace {

constexpr uint32_t kTestDevice = 0xD0000000;
constexpr uint32_t kRamEnd = 256u << 20;  // the board's default RAM
int failures;
volatile uint32_t taken[16], last_dear, last_esr, last_srr0;

void say(const char* text) {
  for (const char* p = text; *p; p++) board_ops->WriteDevice8(kTestDevice, uint8_t(*p));
}

void say_hex(uint32_t v) {
  char buf[12] = " 0x";
  for (int i = 0; i < 8; i++) buf[3 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
  buf[11] = 0;
  say(buf);
}

void check(bool ok, const char* what, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  say(ok ? "ok   " : "FAIL ");
  say(what);
  if (!ok) {
    failures++;
    say_hex(a);
    say_hex(b);
    say_hex(c);
  }
  say("\n");
}

void set_vectors() {
  board_ops->WriteSPR(BOARD_SPR_IVPR, 0);
  board_ops->WriteSPR(BOARD_SPR_IVOR0 + 2, uint32_t(uintptr_t(vector_2)));
  board_ops->WriteSPR(BOARD_SPR_IVOR0 + 6, uint32_t(uintptr_t(vector_6)));
}

template <typename T>
T* at(uint32_t address) {
  return reinterpret_cast<T*>(uintptr_t(address));
}

BoardUserRegisters good_regs;
BoardUserExit good_exit;
BoardInterruptReturn good_record;
BoardInterruptReturn null_stack;  // every register 0, the stack pointer among them

UNUSED_IF_OVERFLOW void arguments() {
  int32_t executor = board_ops->CreateExecutor();
  check(executor >= 1, "an executor to run on", uint32_t(executor));
  struct RunCase {
    const char* what;
    uint32_t regs, exit, dear, esr;
  };
  const uint32_t regs = uint32_t(uintptr_t(&good_regs)), exit = uint32_t(uintptr_t(&good_exit));
  const RunCase runs[] = {
      {"RunUserTask with NULL registers is a data storage exception", 0, exit, 0, 0},
      {"... registers in the reserved range below RAM", 0x8000, exit, 0x8000, 0},
      {"... registers across the end of RAM", kRamEnd - 8, exit, kRamEnd - 8, 0},
      {"... registers in the reserved range above RAM", 0xB0000000, exit, 0xB0000000, 0},
      {"... registers in the board's own memory", 0xC0001000, exit, 0xC0001000, 0},
      {"... a NULL exit record, a store", regs, 0, 0, BOARD_ESR_ST},
      {"... an exit record high up, a store", regs, 0xFFFFFFF0, 0xFFFFFFF0, BOARD_ESR_ST},
  };
  for (const RunCase& c : runs) {
    uint32_t before2 = taken[2], before6 = taken[6];
    board_ops->RunUserTask(uint32_t(executor), at<BoardUserRegisters>(c.regs), 0,
                           at<BoardUserExit>(c.exit));
    check(taken[2] == before2 + 1 && taken[6] == before6 && last_dear == c.dear &&
              (last_esr & BOARD_ESR_ST) == c.esr,
          c.what, taken[2] - before2, last_dear, last_esr);
  }
  struct ReturnCase {
    const char* what;
    uint32_t kind, record, ivor, dear, esr;
  };
  const uint32_t record = uint32_t(uintptr_t(&good_record));
  const ReturnCase returns[] = {
      {"ReturnFromInterrupt of an unknown kind is a program exception", 3, record, 6, 0,
       BOARD_ESR_PIL},
      {"... of kind 0xffffffff", 0xFFFFFFFF, record, 6, 0, BOARD_ESR_PIL},
      {"... with a NULL record is a data storage exception", BOARD_RETURN_RFI, 0, 2, 0, 0},
      {"... with a record high up", BOARD_RETURN_RFCI, 0xFFFFFFF0, 2, 0xFFFFFFF0, 0},
      {"... with a record in the reserved range", BOARD_RETURN_RFMCI, 0x4000, 2, 0x4000, 0},
      {"... with a record whose stack is NULL", BOARD_RETURN_RFI, uint32_t(uintptr_t(&null_stack)),
       2, 0xFFFFFFF8, BOARD_ESR_ST},
  };
  for (const ReturnCase& c : returns) {
    uint32_t before = taken[c.ivor];
    last_dear = 0;
    board_ops->ReturnFromInterrupt(c.kind, at<BoardInterruptReturn>(c.record));
    check(taken[c.ivor] == before + 1 && last_dear == c.dear && (last_esr & c.esr) == c.esr,
          c.what, taken[c.ivor] - before, last_dear, last_esr);
  }
}

UNUSED_UNLESS_OVERFLOW void overflow() {
  // Frames past the boot stack's 16 KB, into the guard below: just past it, and one so deep
  // that a guard of a page or two would be skipped.
  struct Frame {
    const char* what;
    uint32_t bytes;
  };
  const Frame frames[] = {
      {"a reset entry 17 KB deep meets a storage exception below the boot stack", 17 * 1024},
      {"... and one 64 KB deep", 64 * 1024},
  };
  for (const Frame& f : frames) {
    uint32_t before = taken[2];
    deep_frame(f.bytes);
    check(taken[2] == before + 1 && last_dear < boot_stack_entry &&
              boot_stack_entry - last_dear > 16 * 1024,
          f.what, taken[2] - before, last_dear, boot_stack_entry);
  }
}

}  // namespace

extern "C" void image_vector(uint32_t ivor, BoardInterruptReturn* frame) {
  taken[ivor] = taken[ivor] + 1;
  last_srr0 = board_ops->ReadSPR(BOARD_SPR_SRR0);
  last_esr = board_ops->ReadSPR(BOARD_SPR_ESR);
  if (ivor == 2) last_dear = board_ops->ReadSPR(BOARD_SPR_DEAR);
  board_ops->WriteSPR(BOARD_SPR_ESR, 0);
#ifdef OVERFLOW
  // The faulting store in deep_frame: on to its ret, past the store (7 bytes) and the stack
  // pointer's restore (2), on the stack it had before the frame (in ecx).
  board_ops->WriteSPR(BOARD_SPR_SRR0, last_srr0 + 9);
  frame->esp = frame->ecx;
#else
  (void)frame;
#endif
}

extern "C" void image_main(const BoardOps*) {
  set_vectors();
#ifdef OVERFLOW
  overflow();
  say(failures ? "FAIL boot stack\n" : "PASS boot stack\n");
#else
  arguments();
  say(failures ? "FAIL arguments\n" : "PASS arguments\n");
#endif
  board_ops->WriteDevice32(kTestDevice + 4, failures ? 1 : 0);
}
