// The AddressSpace program of the scenario, linked at 0x10000 into a read-only code page.  It
// keeps no writable data of its own: its results go to the bottom of its stack page (0x20000),
// where the kernel reads them.  What it does depends on eax at entry:
//   0  the main run: a console write, a semaphore of its own, a request with a value, data and
//      that semaphore to the kernel task on its Connection (object 10) and the checks of the
//      reply; a second request as a checkpoint; sixty pages of its data region read; then a read
//      of an unmapped address, which stops it.
//   1  the writer of a shared page; 2 its reader, which then writes to its read-only view;
//   3  a second run of the main space after its translation ID was taken away;
//   4  the writer space's second task, which reads back what the reader wrote.
#include <stdint.h>

#include "machine/abi/user_trap.h"

namespace {

struct Entry {
  uint32_t Flags, Address, Length, Transferred;
};

constexpr uint32_t kSelf = 1, kConnection = 10;
constexpr uint32_t kDataVa = 0x00100000, kDataPages = 60, kUnmappedVa = 0x00400000;
constexpr uint32_t kSharedVa = 0x00030000, kReadOnlyVa = 0x00034000;
constexpr uint32_t kValue = 0, kData = 1, kObjectMoved = 2, kObjectByHandle = 3;
constexpr uint32_t kLastInput = 0x40, kLast = 0x80;

volatile uint32_t* const Results = reinterpret_cast<volatile uint32_t*>(0x00020000);

const char kHello[] = "hello from a space the kernel built\n";
const char kRequestText[] = "request data from user";
const char kReplyText[] = "reply data from the kernel";

// A trap: eax the object (or the builtin code), edx, ecx and ebx the other words; the result
// comes back in eax, and edx and ecx are cleared.
int32_t Trap(uint32_t a, uint32_t d, uint32_t c, uint32_t b) {
  asm volatile(USER_SYSCALL_ASM : "+a"(a), "+d"(d), "+c"(c) : "b"(b) : "memory", "cc");
  return int32_t(a);
}

// An object call with its CallBlock, repeated while the kernel asks for it again.
int32_t Call(uint32_t object, Entry* block) {
  int32_t result;
  do {
    result = Trap(object, uint32_t(uintptr_t(block)), 0, 0);
  } while (result == -1);
  return result;
}

uint32_t SemaphoreValue(uint32_t semaphore, int32_t* result) {
  Entry b[5] = {{0, 0x59, 0, 0}, {0, 1, 0, 0}, {0x40 | kObjectByHandle, semaphore, 0, 0},
                {0, 0, 0, 0}, {kLast, 0x5a5a, 0, 0}};
  int32_t trap = Call(semaphore, b);
  *result = trap ? trap : int32_t(b[4].Address);
  return b[3].Address;
}

bool Same(const volatile char* a, const char* b, uint32_t length) {
  for (uint32_t i = 0; i < length; i++)
    if (a[i] != b[i]) return false;
  return true;
}

void MainRun() {
  Results[0] = uint32_t(Trap(0x00040001, 0xffffdffd, uint32_t(uintptr_t(kHello)), sizeof kHello - 1));

  // CreateCountingSemaphore(self, 3) on the space's own object.
  Entry create[6] = {{0, 0x55, 0, 0},          {0, 1, 0, 0},           {kObjectByHandle, kSelf, 0, 0},
                     {kLastInput, 3, 0, 0},    {kObjectMoved, 0, 0, 0}, {kLast, 0x5a5a, 0, 0}};
  Results[1] = uint32_t(Call(kSelf, create));
  Results[2] = create[5].Address;
  uint32_t semaphore = create[4].Address;
  Results[3] = semaphore;

  // The request: two value words, a buffer and the semaphore moved; the reply: two value
  // words, a buffer, an object moved to this space and a closing word.
  char reply[32] = {};
  Entry request[7] = {{kValue, 0x1234abcd, 0x00c0ffee, 0},
                      {kData, uint32_t(uintptr_t(kRequestText)), sizeof kRequestText, 0},
                      {kObjectMoved | kLastInput, semaphore, 0, 0},
                      {kValue, 0, 0, 0},
                      {kData, uint32_t(uintptr_t(reply)), sizeof reply, 0},
                      {kObjectMoved, 0, 0, 0},
                      {kValue | kLast, 0x5a5a, 0, 0}};
  Results[4] = uint32_t(Trap(kConnection, uint32_t(uintptr_t(request)), 0, 0));
  Results[5] = request[3].Address;
  Results[6] = request[3].Length;
  Results[7] = request[4].Transferred;
  Results[8] = request[5].Address;
  Results[9] = request[6].Address;
  Results[10] = Same(reply, kReplyText, sizeof kReplyText) ? 1 : 0;

  // The object the kernel moved here is a semaphore of this space now: its value, one obtain,
  // its value again.
  uint32_t moved = request[5].Address;
  int32_t result;
  Results[11] = SemaphoreValue(moved, &result);
  Results[12] = uint32_t(result);
  Entry obtain[3] = {{0, 0x57, 0, 0}, {kLastInput | kObjectByHandle, moved, 0, 0}, {kLast, 0x5a5a, 0, 0}};
  int32_t trap = Call(moved, obtain);
  Results[13] = trap ? uint32_t(trap) : obtain[2].Address;
  Results[14] = SemaphoreValue(moved, &result);
  // The semaphore it gave away is no longer in its table.
  SemaphoreValue(semaphore, &result);
  Results[15] = uint32_t(result);

  // The checkpoint: the kernel looks at the TLB before the pages are read.
  Entry checkpoint[2] = {{kValue | kLastInput, 0xc0de, 0, 0}, {kValue | kLast, 0, 0, 0}};
  Results[16] = uint32_t(Trap(kConnection, uint32_t(uintptr_t(checkpoint)), 0, 0));
  Results[17] = checkpoint[1].Address;

  uint32_t sum = 0;
  for (uint32_t i = 0; i < kDataPages; i++)
    sum += *reinterpret_cast<volatile uint32_t*>(kDataVa + i * 0x4000);
  Results[18] = sum;
  Results[19] = kDataPages;
}

}  // namespace

extern "C" [[noreturn]] void UserMain(uint32_t mode) {
  switch (mode) {
    case 0:
      MainRun();
      break;
    case 1:
      *reinterpret_cast<volatile uint32_t*>(kSharedVa) = 0x5eed0001;
      break;
    case 2:
      Results[20] = *reinterpret_cast<volatile uint32_t*>(kSharedVa);
      *reinterpret_cast<volatile uint32_t*>(kSharedVa + 4) = 0x5eed0002;
      *reinterpret_cast<volatile uint32_t*>(kReadOnlyVa) = 1;
      Results[21] = 0xbad;
      break;
    case 3:
      Results[22] = *reinterpret_cast<volatile uint32_t*>(kDataVa + 5 * 0x4000);
      *reinterpret_cast<volatile uint32_t*>(kDataVa + 6 * 0x4000) = 0x5eed0003;
      break;
    case 4:
      Results[23] = *reinterpret_cast<volatile uint32_t*>(kSharedVa + 4);
      break;
    case 5:
      // Under a fault handler: it maps this page, and the read runs again; it turns the next
      // fault down, which stops the task.
      Results[25] = *reinterpret_cast<volatile uint32_t*>(kUnmappedVa);
      (void)*reinterpret_cast<volatile uint32_t*>(kUnmappedVa + 0x4000);
      Results[24] = 0xbad;
      break;
  }
  // Nothing is mapped here: the task stops with the address fault.
  (void)*reinterpret_cast<volatile uint32_t*>(kUnmappedVa);
  Results[24] = 0xbad;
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
