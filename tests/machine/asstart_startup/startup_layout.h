// What the start-up scenario's kernel side and its programs share: the fixed ranges of a
// program's AddressSpace and the results page through which a parent and a child report.
#pragma once

#include <stdint.h>

constexpr uint32_t kProgramVa = 0x10000;
constexpr uint32_t kStackVa = 0x800000, kStackPages = 2;
constexpr uint32_t kResultsVa = 0x900000;
constexpr uint32_t kHeapVa = 0xA00000, kHeapPages = 4;
constexpr uint32_t kArgumentSectionVa = 0x700000, kArgumentSectionBytes = 0x4000;
constexpr uint32_t kPoolVa = 0x1000000;
constexpr uint32_t kSpacePage = 0x4000;

enum ProgramRole : uint32_t { kRoleChild = 0, kRoleParent = 1 };

// What a parent registers before its child starts.
enum ParentCase : uint32_t {
  kParentArgumentsEnvironment = 1,  // for "child": args twice (the 121 path), env
  kParentToolArguments = 2,         // for "tool": args
  kParentUnendedString = 3,         // for "bad": an argument without its NUL
  kParentOtherChild = 5,            // for "other": args and env of its own
  kParentNoname = 7,                // for "noname": args
};

constexpr uint32_t kTextBytes = 384;

struct StartupResults {
  uint32_t Role;
  uint32_t Case;
  uint32_t Done;
  // The parent's registrations.
  int32_t Registered[8];
  // The child's view.
  int32_t Argc;
  char Argv[kTextBytes];  // the strings joined by '|'
  int32_t Envc;
  char Envp[kTextBytes];
  char Cwd[kTextBytes];
  char Descriptors[kTextBytes];  // "d=handle/kind;" for each descriptor installed
  uint32_t StartupAllocation;
  uint32_t Priority;
  uint32_t HeapWord;          // a heap block's address; its text is checked after a yield
  uint32_t HeapKept;          // 1 when the block still held the child's own text
  char ExitOrder[16];         // exit handlers append their digit
  uint32_t SocketInitCalls;
  uint32_t SocketExitCalls;
  uint32_t HandOverObject;
  uint32_t HandOverCount;
  uint32_t MainArgumentsMatch;  // main's argc/argv/envp are the start-up's globals
  uint32_t EnteredThroughTrap;  // main's return address is the main-return trap
};
static_assert(sizeof(StartupResults) < kSpacePage);
