// The world the call suite runs in, the same on the board and in host tests: RAM pages for two
// virtual AddressSpaces with hand-built page tables (the table format of the virtual-memory
// code), their object tables with an object of every class, and the task record of the
// "calling" task of the first space, as a trap from it would find them.
#pragma once

#include <stdint.h>

#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"

// How the suite enters and leaves the caller's side of a trap, and reports.
struct SuiteEnvironment {
  void (*EnterCaller)(TaskRecord* caller);  // the caller becomes CurrentTaskRecord
  void (*LeaveCaller)();                    // back, and the main loop's pass when one is due
  void (*Report)(bool ok, const char* what, uint32_t a, uint32_t b);
  // Watchdog restarts so far, where the environment can count them (0: it cannot).
  uint32_t (*WatchdogKicks)();
};

// Virtual addresses of the user space: two read-write pages on non-adjacent physical pages,
// nothing right after them, and a read-only page further on.
constexpr uint32_t kUserPage0 = 0x00010000, kUserPage1 = 0x00014000, kUserUnmapped = 0x00018000,
                   kUserReadOnly = 0x00020000;
constexpr uint32_t kOtherPage = 0x00020000;

// A KernelSpace address that the memory map of every environment of the suite leaves out.
constexpr uint32_t kOutsideMemoryMap = 0xc0000000;

// Object indices in the user space's table.
enum UserIndex : uint32_t {
  kUserSelf = 1, kUserTask, kUserIODevice, kUserClock, kUserActivity, kUserConnection,
  kUserRegion, kUserSemaphore, kUserLinkToSemaphore, kUserOther, kUserFirstFree
};

struct CallWorld {
  AddressSpaceRecord* user;
  AddressSpaceRecord* other;
  KernelObject* user_object;   // the user space's AddressSpace object (in KernelSpace's table)
  KernelObject* other_object;  // the other space's AddressSpace object (in the user's table)
  TaskRecord* caller;          // the calling task of the user space
};

extern CallWorld World;

// Builds the world; KernelSpace is made as well when none exists yet (host tests).
void BuildCallWorld();
// The kernel address of a byte of the user space (its pages are RAM, and RAM is kernel memory).
uint8_t* UserBytes(uint32_t va);
uint8_t* OtherBytes(uint32_t va);

// The text the kernel console received.
extern char ConsoleCaptured[1024];
extern uint32_t ConsoleCapturedLength;
