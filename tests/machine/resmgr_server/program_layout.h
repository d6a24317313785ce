// Where the scenario's AddressSpace program and the kernel side meet: the program's private
// pages and its result record.
#pragma once

#include <stdint.h>

constexpr uint32_t kProgramVa = 0x10000;
constexpr uint32_t kStackVa = 0x100000, kStackPages = 2;
constexpr uint32_t kResultsVa = 0x200000;
constexpr uint32_t kHeapVa = 0x300000, kHeapPages = 4;

// The words the two sides pass: the kernel writes Space and Role, the program the rest.
struct ProgramResults {
  uint32_t Space;   // the AddressSpace number the kernel gave this space's connection
  uint32_t Role;    // what the program does, one of ProgramRole
  uint32_t Done;
  uint32_t Count;   // results written
  int32_t Status[48];
  uint32_t Word[48];
};

enum ProgramRole : uint32_t {
  kRoleFirst,     // publishes for the second, takes what it is granted
  kRoleSecond,    // procures the first's publication and checks the kernel's rules
  kRoleNoObject5  // a space without its Resource Manager connection
};

// The names both sides use.
constexpr char kSharedName[] = "SharedForOne";        // granted to space 1 by the access table
constexpr char kKernelSecretName[] = "KernelSecret";  // granted to no space
constexpr char kReservedName[] = "BootClock";         // reserved, never registered
constexpr char kLoaderName[] = "__LoaderConnection";  // in the access table, for space 9
constexpr char kFromOneName[] = "FromOne";
constexpr char kFromOnePassword[] = "pw1";
constexpr uint32_t kSharedWord = 0x5a5a0001;
