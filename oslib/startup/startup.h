// What every AddressSpace image runs before its main: the image entry (oslib_startup_entry)
// hands the start-up block to AddressSpaceStartup, which prepares the run-time of the initial
// task from the image's configuration record, then main runs with argc, argv and envp and its
// result goes to exit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel/objects/types.h"

// Four words placed in the image at link time: the link address of the text, 0, the link
// address of the data, and the trap word with which main's return comes back.
struct StartupBlock {
  uint32_t TextAddress;
  uint32_t Zero;
  uint32_t DataAddress;
  uint32_t MainReturnTrap;
};
static_assert(sizeof(StartupBlock) == 16);
constexpr uint32_t kMainReturnTrapWord = 0x0000fffd;
constexpr uint32_t kRunControlTrapWord = 0x00000003;

// One per image, written by its build.  HeapStart..HeapEnd is the range the heap starts in;
// FirstHeapRegion and HeapRegionCount name the consecutive objects (virtual MemoryRegions)
// over which the memory pool is opened.
struct StartupConfiguration {
  uint32_t HeapStart;
  uint32_t HeapEnd;
  uint32_t FirstHeapRegion;
  uint32_t HeapRegionCount;
  uint32_t PriorityOption;        // 2: the initial task runs at priority 127
  uint32_t ResourceManagerIndex;  // the object of the connection to the Resource Manager
};
static_assert(sizeof(StartupConfiguration) == 24);
constexpr uint32_t kStartupPriorityOption = 2;
constexpr uint32_t kStartupPriority = 127;
constexpr uint32_t kStartupAllocationBytes = 0x100000;

// The heap regions of this firmware's images (the heap range is the image's own).
struct StartupHeapRegions {
  uint32_t First;
  uint32_t Count;
};
constexpr StartupHeapRegions kSupervisorHeapRegions = {24, 2};
constexpr StartupHeapRegions kXswitchManagerHeapRegions = {17, 2};
constexpr StartupHeapRegions kHealthServerHeapRegions = {17, 2};
constexpr StartupHeapRegions kTcpipServerHeapRegions = {11, 2};
constexpr StartupHeapRegions kFileSystemServerHeapRegions = {16, 2};
constexpr StartupHeapRegions kUsbServerHeapRegions = {12, 2};

// Per-image settings, each a weak default in the library that an image overrides by defining
// the symbol itself: the configuration record (no heap, priority option 2, connection 5) and
// the start-up mode (0; 1 lets a loader-written argument block be used).
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration;
extern "C" const uint32_t AddressSpaceStartupMode;

// The program argument globals.
constexpr uint32_t kImageArgumentSlots = 12;
constexpr uint32_t kImageEnvironmentSlots = 12;
constexpr uint32_t kProgramNameBytes = 256;
constexpr uint32_t kProcureSlots = 10;
extern "C" {
extern int32_t ProgramArgumentCount;
extern char** ProgramArguments;
extern char** ProgramEnvironment;
extern int32_t ProgramEnvironmentCount;
extern char ProgramName[kProgramNameBytes];
extern char* ImageArgumentArray[kImageArgumentSlots];
// The image's built-in environment: null-terminated, empty unless the image defines
// ImageEnvironmentStrings (a null-terminated array of "NAME=value" texts).
extern char* ImageEnvironmentArray[kImageEnvironmentSlots];
extern char** StandardEnvironmentPointer;  // the standard library's view when it has none
extern uint32_t InitialStackPointerWord;
// The image's argument section (the loader writes the argument block at its start): weak,
// absent in an image without one.
extern uint8_t __argument_section_start[] __attribute__((weak));
extern uint8_t __argument_section_end[] __attribute__((weak));
}

// Linker-collected, null-terminated lists: the pre-initialisation and initialisation routines
// and the file systems installed at start.  An image adds to them with these.
typedef void (*StartupRoutine)();
struct FileSystemEntry;
#define STARTUP_LIST_ENTRY(list, type, name)                                                  \
  __attribute__((section(".list." list ".1"), used)) type name
#define STARTUP_PREINIT_ROUTINE(name, routine) \
  STARTUP_LIST_ENTRY("startup_preinit", const StartupRoutine, name) = routine
#define STARTUP_INIT_ROUTINE(name, routine) \
  STARTUP_LIST_ENTRY("startup_init", const StartupRoutine, name) = routine
#define STARTUP_FILE_SYSTEM(name, entry) \
  STARTUP_LIST_ENTRY("startup_fs", FileSystemEntry* const, name) = entry

// The start-up of the initial task.  argc 0 asks it to find the program's arguments itself.
// Failures are printed on the console and the start-up goes on.
void AddressSpaceStartup(const StartupBlock* block, int32_t argc, char** argv);
// What the image entry calls: AddressSpaceStartup, then main through the run-control trap
// word, then exit with main's result.  Never returns.
extern "C" [[noreturn]] void StartupEntry(const StartupBlock* block, int32_t argc, char** argv);

// The program's main, and the way it is entered (oslib_startup_entry): pushes the arguments
// and the return into the main-return trap, then the run-control trap word with main as its
// continuation (form in `form`); answers only when the kernel refused the trap.
extern "C" int main(int argc, char** argv, char** envp);
extern "C" int32_t EnterMainThroughTrap(int32_t argc, char** argv, char** envp, uint32_t form);
// main's result as the main-return trap left it.
extern "C" int32_t MainResultWord;
extern "C" void MainReturnRoutine();
// The return address main gets when it was entered through the run-control trap word.
extern "C" const uint8_t MainReturn[];
