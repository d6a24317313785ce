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
  kRoleNoObject5, // a space without its Resource Manager connection
  kRoleModule     // a space marked as the loader marks a program module's
};

// The names both sides use.
constexpr char kSharedName[] = "SharedForOne";        // granted to space 1 by the access rows
constexpr char kKernelSecretName[] = "KernelSecret";  // granted to no space
constexpr char kReservedName[] = "BootClock";         // reserved, never registered
constexpr char kLoaderName[] = "__LoaderConnection";  // in the access rows, for space 9
constexpr char kFromOneName[] = "FromOne";
constexpr char kFromOnePassword[] = "pw1";
constexpr uint32_t kSharedWord = 0x5a5a0001;
// KernelSpace's names for a class of spaces: every virtual one, the loader's module spaces.
constexpr char kEverySpaceName[] = "ForEverySpace";
constexpr char kModuleName[] = "ForModules";
// A server's names, kept for space 2 by the rows of another folder (component_rows/): its own
// end, procured by it alone, and the end its clients call on.
constexpr char kServerName[] = "ServerOwnEnd";
constexpr char kServerClientName[] = "ServerClientEnd";
constexpr char kServerPassword[] = "srv";
constexpr uint32_t kServerSpace = 2;
// The module space's number: beyond the boot table's, as the loader's will be.
constexpr uint32_t kModuleSpace = 7;
// A parent's descriptor record for its child, as the child's start-up receives it: three
// {handle, kind} value pairs, the working directory in a 256-byte buffer, a hand-over object.
constexpr char kDescriptorName[] = "__fds_child";
constexpr char kDescriptorPassword[] = "thunderclap";
constexpr char kDescriptorPath[] = "/work/dir";
constexpr uint32_t kDescriptorPathBytes = 256;
constexpr uint32_t kDescriptorPairs[3][2] = {{0xffffdffd, 1}, {1, 3}, {2, 3}};
