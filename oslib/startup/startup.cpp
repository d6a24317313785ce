// The start-up of an AddressSpace's initial task: library, heap, file systems, optional
// libraries, arguments, environment and standard descriptors, then main.  Each optional step
// runs only when the image links its component (startup_links.h); the others are skipped in
// silence.  Failures are printed and the start-up goes on.
#include "oslib/startup/startup.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/calls/stub_support.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/startup/exit_handlers.h"
#include "oslib/startup/arguments.h"
#include "oslib/startup/data_setup.h"
#include "oslib/startup/program_name.h"
#include "oslib/startup/startup_links.h"
#include "oslib/tasks/task_data_block.h"
#include "oslib/tasks/tasks.h"

extern "C" {
int32_t ProgramArgumentCount;
char** ProgramArguments = ImageArgumentArray;
char** ProgramEnvironment = ImageEnvironmentArray;
int32_t ProgramEnvironmentCount;
char ProgramName[kProgramNameBytes];
char* ImageArgumentArray[kImageArgumentSlots];
char* ImageEnvironmentArray[kImageEnvironmentSlots];
char** StandardEnvironmentPointer;
uint32_t InitialStackPointerWord;
int32_t MainResultWord;
extern uint8_t __bss_start[] __attribute__((weak));
extern uint8_t __bss_end[] __attribute__((weak));
extern uint8_t __data_start[] __attribute__((weak));
extern uint8_t __data_end[] __attribute__((weak));
extern uint8_t __data_copy_start[] __attribute__((weak));
extern uint8_t __data_copy_end[] __attribute__((weak));
// The image's built-in environment texts, when it has any.
extern const char* const ImageEnvironmentStrings[] __attribute__((weak));
// The list markers (the entries sit between them, in .list.<name>.1).
__attribute__((section(".list.startup_preinit.0"), used)) const StartupRoutine StartupPreinitBegin[0] = {};
__attribute__((section(".list.startup_preinit.2"), used)) const StartupRoutine StartupPreinitEnd[1] = {nullptr};
__attribute__((section(".list.startup_init.0"), used)) const StartupRoutine StartupInitBegin[0] = {};
__attribute__((section(".list.startup_init.2"), used)) const StartupRoutine StartupInitEnd[1] = {nullptr};
__attribute__((section(".list.startup_fs.0"), used)) FileSystemEntry* const StartupFileSystems[0] = {};
__attribute__((section(".list.startup_fs.2"), used)) FileSystemEntry* const StartupFileSystemsEnd[1] = {nullptr};
}

namespace {

ExitHandler LibsocketExitRecord;
ExitHandler PosixShmExitRecord;

// A list's start marker is an empty array, so the compiler may take it to hold nothing: the
// address goes through an opaque step before the entries behind it are read.
template <typename T>
T* ListStart(T* marker) {
  asm("" : "+r"(marker));
  return marker;
}

void RunList(const StartupRoutine* marker) {
  for (const StartupRoutine* routine = ListStart(marker); *routine; routine++) (*routine)();
}

// The run-control flags of a task (no generated stub carries this call).
Error GetTaskRunFlagsOf(Object task, uint32_t* flags) {
  MessageBuffer b[kCallBlockEntries];
  StubEntry(&b[0], 0, 0x93u);
  StubEntry(&b[1], kBufferValue, uint32_t(uintptr_t(flags)), 0u);
  StubEntry(&b[2], kBufferObjectByHandle | kBufferLastInput, task);
  StubEntry(&b[3], kBufferValue, 0);
  StubEntry(&b[4], kBufferLast, 0);
  int32_t trap = StubTrap(task, b);
  if (trap != 0) return Error(trap);
  Error error = Error(b[4].Address);
  if (error == Success && flags) *flags = b[3].Address;
  return error;
}
constexpr uint32_t kRunStartedFlag = 0x04, kRunTrapAllowedFlag = 0x40, kRunSpaceFormFlag = 0x80;

// The image's data by its link symbols: the initialised data from the start-up block's data
// address, the copy area that the image's layout keeps for it (data_setup.h) and the
// uninitialised data.  A space started again over the pages of its last run gets its
// initialised data back as well as a cleared .bss.
void DataSetUp(const StartupBlock* block) {
  uint8_t* data = __data_start;
  if (block && block->DataAddress) data = reinterpret_cast<uint8_t*>(uintptr_t(block->DataAddress));
  SetUpImageData({data, __data_end, __data_copy_start, __data_copy_end, __bss_start, __bss_end});
}

void SetEnvironmentPointer(char** environment) {
  StandardEnvironmentPointer = environment;
  if (&environ) environ = environment;
}

void MemoryPoolStep(const StartupConfiguration& config) {
  if (!StartMemoryPool || config.HeapRegionCount == 0) return;
  Object regions[8];
  uint32_t count = config.HeapRegionCount < 8 ? config.HeapRegionCount : 8;
  for (uint32_t i = 0; i < count; i++) regions[i] = config.FirstHeapRegion + i;
  MemoryPool* pool = nullptr;
  uint32_t failed = count;
  Error error = StartMemoryPool(regions, count, &pool, &failed);
  if (error != Success) {
    // No pool at all: the step that failed was the one opening it (the regions before it,
    // if any, held nothing this AddressSpace can reach).
    if (!pool)
      StartupPrintError("InitializeMemoryPool failed with error=", error,
                        "InitializeMemoryPool failed.\n");
    else
      StartupPrintError("AddToMemoryPool failed with error=", error, "AddToMemoryPool failed.\n");
    return;
  }
  if (SetHeapGrowthRoutine && AllocateHeapPages) SetHeapGrowthRoutine(AllocateHeapPages);
  Object region = 0;
  if (AllocateFromMemoryPool && AllocateFromMemoryPool(pool, kStartupAllocationBytes, &region) == Success) {
    if (TaskDataBlock* block = CurrentTaskDataBlock()) block->StartupAllocation = region;
  }
}

void PriorityStep(const StartupConfiguration& config) {
  if (config.PriorityOption != kStartupPriorityOption) return;
  uint32_t priority = 0, weight = 0;
  CheckSuccess(GetTaskPriorityAndWeight(LibraryInitialTask, &priority, &weight));
  SetTaskPriorityAndWeight(LibraryInitialTask, kStartupPriority, weight, 0);
}

void LibsocketStep() {
  if (!libsocket_init || &LibsocketServerSide) return;
  Error error = Error(libsocket_init());
  if (error != Success)
    StartupPrintError("Could not enable libsocket, error=", error, "Could not enable libsocket.\n");
  if (libsocket_exit) {
    LibsocketExitRecord.Routine = libsocket_exit;
    RegisterExitHandler(&LibsocketExitRecord);
  }
}

void PosixShmStep() {
  if (!posix_shm_enable) return;
  Error error = Error(posix_shm_enable(AddressSpaceStartupMode == 2 ? 1 : 0));
  if (error != Success)
    StartupPrintError("Could not enable posix_shm, error=", error, "Could not enable posix_shm.\n");
  if (posix_shm_exit) {
    PosixShmExitRecord.Routine = posix_shm_exit;
    RegisterExitHandler(&PosixShmExitRecord);
  }
}

// A loader-written argument block, when the image has an argument section and the mode lets
// it be used: true when it was.  A malformed block prints one line and is not used.
bool ArgumentSectionStep() {
  uintptr_t start = uintptr_t(__argument_section_start), end = uintptr_t(__argument_section_end);
  if (!start || end <= start || AddressSpaceStartupMode != 1) return false;
  uint32_t size = uint32_t(end - start);
  // An empty section (all zero counts and no strings) is no block.
  bool any = false;
  for (uint32_t i = 0; i < size && i < 24 && !any; i++) any = __argument_section_start[i] != 0;
  if (!any) return false;
  const char* why = nullptr;
  if (RelocateArgumentBlock(__argument_section_start, size, &why) != Success) {
    // The program runs without it, as if it had none: its name and records.
    StartupPrint(why ? why : "argument block: malformed");
    StartupPrint("\n");
    return false;
  }
  auto* block = reinterpret_cast<ArgumentBlock*>(__argument_section_start);
  ProgramArgumentCount = block->ArgumentCount;
  if (block->ArgumentCount) ProgramArguments = reinterpret_cast<char**>(uintptr_t(block->Arguments));
  if (block->EnvironmentCount) {
    ProgramEnvironmentCount = block->EnvironmentCount;
    ProgramEnvironment = reinterpret_cast<char**>(uintptr_t(block->Environment));
    SetEnvironmentPointer(ProgramEnvironment);
  }
  InstallArgumentDescriptors(block);
  return true;
}

void RecordsStep(int32_t argc) {
  if (argc == 0) {
    uint32_t whole = 0;
    Error error = GetTaskExecutableFile(LibraryInitialTask, uint32_t(uintptr_t(ProgramName)),
                                        kProgramNameBytes - 1, &whole);
    if (error == Success) {
      // The kernel copies at most the buffer's length and does not terminate the name.
      uint32_t length = whole < kProgramNameBytes - 1 ? whole : kProgramNameBytes - 1;
      ProgramName[length] = 0;
    } else {
      CopyStringBounded(ProgramName, "noname", kProgramNameBytes);
    }
    ImageArgumentArray[0] = ProgramName;
    ImageArgumentArray[1] = nullptr;
    ProgramArguments = ImageArgumentArray;
    ProgramArgumentCount = 1;
  }
  const char* name = ProgramBaseName(ProgramArguments[0] ? ProgramArguments[0] : ProgramName);
  uint32_t count = kProcureSlots;
  if (ProcureArguments(name, &count, ImageArgumentArray, nullptr, 0) == Success && count > 0) {
    ProgramArguments = ImageArgumentArray;
    ProgramArgumentCount = int32_t(count);
  } else {
    // A record that failed part-way may have overwritten the slots: argv[0] again.
    ImageArgumentArray[0] = ProgramName;
    ImageArgumentArray[1] = nullptr;
  }
  count = kProcureSlots;
  if (ProcureEnvironment(name, &count, ImageEnvironmentArray, nullptr, 0) == Success) {
    ProgramEnvironmentCount = int32_t(count);
    ProgramEnvironment = ImageEnvironmentArray;
    SetEnvironmentPointer(ImageEnvironmentArray);
  } else {
    ProgramEnvironmentCount = 0;
  }
  if (SetDescriptorHandle && SetDescriptorFile) {
    uint32_t handles[3] = {0xffffffffu, 0xffffffffu, 0xffffffffu};
    FileOps* ops[3] = {nullptr, nullptr, nullptr};
    if (ImportStandardDescriptors(name, &handles[0], &ops[0], &handles[1], &ops[1], &handles[2],
                                  &ops[2]) == Success) {
      for (int32_t d = 0; d < 3; d++) {
        // A kind this image has no FileOps for (a socket without the socket library, or an
        // unknown kind) leaves the descriptor as the table made it.
        if (handles[d] == 0xffffffffu || !ops[d]) continue;
        SetDescriptorHandle(d, handles[d]);
        SetDescriptorFile(d, ops[d]);
      }
    }
  }
}

// The image's built-in environment, copied into the environment array.
void BuiltInEnvironment() {
  uint32_t n = 0;
  if (ImageEnvironmentStrings)
    for (; n + 1 < kImageEnvironmentSlots && ImageEnvironmentStrings[n]; n++)
      ImageEnvironmentArray[n] = const_cast<char*>(ImageEnvironmentStrings[n]);
  ImageEnvironmentArray[n] = nullptr;
  ProgramEnvironment = ImageEnvironmentArray;
  ProgramEnvironmentCount = 0;
}

}  // namespace

void AddressSpaceStartup(const StartupBlock* block, int32_t argc, char** argv) {
  const StartupConfiguration& config = AddressSpaceStartupConfiguration;
  // 1. Pre-initialisation, data, environment pointer.
  uint32_t initial_stack = InitialStackPointerWord;
  RunList(StartupPreinitBegin);
  DataSetUp(block);
  InitialStackPointerWord = initial_stack;
  ProgramArguments = ImageArgumentArray;
  BuiltInEnvironment();
  SetEnvironmentPointer(ImageEnvironmentArray);
  // 2. The library of the initial task, its heap and its C library.
  InitializeOsLibrary();
  if (config.HeapEnd > config.HeapStart) {
    if (SetBreakRange) SetBreakRange(config.HeapStart, config.HeapEnd);
    else if (SetHeapRange) SetHeapRange(config.HeapStart, config.HeapEnd);
  }
  if (InitializeCLibrary) {
    Error error = Error(InitializeCLibrary());
    if (error != Success)
      StartupPrintError("InitializeCLibrary failed with error=", error,
                        "InitializeCLibrary failed.\n");
  }
  // 3. The memory pool over the heap regions and the start-up allocation.
  MemoryPoolStep(config);
  // 5. The file systems the image installs.
  if (InstallFileSystems)
    InstallFileSystems(const_cast<FileSystemEntry**>(ListStart(StartupFileSystems)));
  // 7. The initial task's priority.
  PriorityStep(config);
  // 8. posix_shm.
  PosixShmStep();
  // 10. The socket library.
  LibsocketStep();
  // 11. The initialisation list.
  RunList(StartupInitBegin);
  // 12. Arguments, environment and descriptors.
  if (argc != 0 && argv) {
    ProgramArgumentCount = argc;
    ProgramArguments = argv;
  }
  if (!ArgumentSectionStep()) RecordsStep(argc);
  // 13. The in-memory trace.
  if (StartInMemoryTrace) StartInMemoryTrace();
}

extern "C" void MainReturnRoutine() {
  if (exit) exit(MainResultWord);
  ExitWithHandlers(MainResultWord);
}

extern "C" [[noreturn]] void StartupEntry(const StartupBlock* block, int32_t argc, char** argv) {
  AddressSpaceStartup(block, argc, argv);
  uint32_t flags = 0;
  TaskDataBlock* data = CurrentTaskDataBlock();
  if (data && GetTaskRunFlagsOf(LibraryInitialTask, &flags) == Success &&
      (flags & kRunTrapAllowedFlag) && !(flags & kRunStartedFlag)) {
    // main is entered through the run-control trap word, so that a debugger that holds the
    // AddressSpace sees it start there; its return comes back through the main-return trap to
    // the exit routine.
    data->ExitRoutine = uint32_t(uintptr_t(&MainReturnRoutine));
    EnterMainThroughTrap(ProgramArgumentCount, ProgramArguments, ProgramEnvironment,
                         (flags & kRunSpaceFormFlag) ? 1 : 0);
  }
  // A task the kernel would not let take the trap word runs main as a plain call.
  MainResultWord = main(ProgramArgumentCount, ProgramArguments, ProgramEnvironment);
  MainReturnRoutine();
  for (;;) {
  }
}
