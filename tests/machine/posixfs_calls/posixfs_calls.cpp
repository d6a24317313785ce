// The POSIX layer on the board, its files served by the host-file device: the kernel's own
// forms (truncate of host files, temporary names, the 4 MB break, the process id, the console
// alias), then a program in a virtual AddressSpace that runs the differential script once with
// no file system and once on the fixture file system, its lines going to the kernel console.
#include <stdint.h>
#include <string.h>

#include "kernel/calls/call_interface.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "oslib/calls/library_calls.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/heap_break.h"
#include "oslib/posix/path_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/kernel_common/hand_built_program.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/posixfs_calls/program_layout.h"

const char ScenarioName[] = "posixfs_calls";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kPage = 0x4000;

TaskRecord* RecordOf(Object task) {
  return TaskOfObject(reinterpret_cast<KernelObject*>(uintptr_t(task)));
}

uint64_t HostFileSize(const char* path) {
  StatRecord st;
  return stat(path, &st) == 0 ? st.Size : ~uint64_t(0);
}

bool HostFileIs(const char* path, const char* contents, uint32_t length) {
  int32_t d = open(path, int32_t(kOpenReadOnly), 0);
  if (d < 0) return false;
  char buffer[64];
  int32_t got = read(d, buffer, sizeof buffer);
  close(d);
  return got == int32_t(length) && memcmp(buffer, contents, length) == 0;
}

// The runner puts "ten.txt" (ten digits) and an empty "T1" into the host's files.
void KernelForms() {
  Check(InitializeDescriptorTable() == 0, "the kernel's descriptor table");
  char name[12];
  Check(strcmp(MakeTemporaryName(name), "T2") == 0, "MakeTemporaryName passes the host's T1", name[1]);
  Check(truncate("ten.txt", 4) == 0 && HostFileIs("ten.txt", "0123", 4),
        "truncate of a 10-byte host file to 4 bytes keeps 4");
  static const char extended[12] = {'0', '1', '2', '3', 0, 0, 0, 0, 0, 0, 0, 0};
  Check(truncate("ten.txt", 12) == 0 && HostFileSize("ten.txt") == 12 &&
            HostFileIs("ten.txt", extended, 12),
        "truncate to a longer length extends it with zeros");
  Check(HostFileSize("T2") == ~uint64_t(0), "and leaves no temporary file behind");
  SetErrno(0);
  Check(truncate("ten.txt", int64_t(1) << 32) == -1 && GetErrno() == 22,
        "a length past 32 bits gives -1 and errno 22", uint32_t(GetErrno()));
  SetErrno(0);
  Check(open("missing", int32_t(kOpenReadOnly), 0) == -1 && GetErrno() == 2,
        "a missing host file keeps the host's errno 2", uint32_t(GetErrno()));
  Check(write(kConsoleAlias, "kernel console alias\n", 21) == 21, "write on -3 reaches the console");
  Check(write(kNullAlias, "nothing", 7) == 7, "write on -2 takes every byte");
  void* first = sbrk(0);
  Check(first != reinterpret_cast<void*>(-1) && sbrk(1 << 20) == first &&
            GetHeapSize() == (4u << 20),
        "the kernel's break moves within its 4 MB section");
  SetErrno(0);
  Check(sbrk((3 << 20) + 1) == reinterpret_cast<void*>(-1) && GetErrno() == 12 &&
            sbrk(3 << 20) != reinterpret_cast<void*>(-1),
        "a break past 4 MB gives errno 12, one to its end is taken", uint32_t(GetErrno()));
  void* aligned = AlignedMalloc(100, 4096);
  Check(aligned && (uintptr_t(aligned) & 4095) == 0, "AlignedMalloc aligns its block");
}

struct ProgramSpace {
  AddressSpaceRecord* record;
  Object handle;
  Object task;
  ProgramResults* results;
};


// The program's image in private pages, a stack, a heap and a results page; objects 2 to 5 as
// the library's start-up expects them (3 the StandardTick clock, 4 the initial task).
// The program's image in private pages, a stack, a heap and a results page; objects 2 to 5 as
// the library's start-up expects them (3 the StandardTick clock, 4 the initial task).
ProgramSpace BuildProgramSpace() {
  const uint32_t* words = reinterpret_cast<const uint32_t*>(UserProgramImage);
  HandBuiltProgramLayout layout = {40, 24, UserProgramImage,
                                   uint32_t(UserProgramImageEnd - UserProgramImage), kProgramVa,
                                   words[2], nullptr, 0, kStackVa, kStackPages, kHeapVa,
                                   kHeapPages, kResultsVa, 0};
  HandBuiltProgram h = BuildHandBuiltProgram(layout);
  return {h.record, h.handle, h.task, reinterpret_cast<ProgramResults*>(h.results)};
}

void WaitForExit(TaskRecord* t) {
  Time tenth = {0, 0x1999999a};
  for (int i = 0; i < 3000 && t->Status != kTaskExited; i++) Sleep(&tenth);
}

// A second AddressSpace runs the same program in mode 1: its first file gets descriptor 5
// as the first space's did (each space has its own table), and its failed assertion ends it
// without its exit handler.
void RunSecondSpace() {
  ProgramSpace p = BuildProgramSpace();
  p.results->Mode = 1;
  RunTask(p.task);
  TaskRecord* t = RecordOf(p.task);
  WaitForExit(t);
  Check(p.results->Done && p.results->OwnDescriptor == 5,
        "the second space's table is its own: its first file is descriptor 5",
        p.results->OwnDescriptor);
  Check(t->Status == kTaskExited && p.results->HandlerRan == 0,
        "a failed assertion ends the program without its exit handlers", t->Status,
        p.results->HandlerRan);
}

void RunProgram() {
  ProgramSpace p = BuildProgramSpace();
  RunTask(p.task);
  TaskRecord* t = RecordOf(p.task);
  WaitForExit(t);
  Check(p.results->Done && t->Status == kTaskExited, "the program ran to its end", t->Status);
  Check(p.results->ScriptLines[0] > 40 && p.results->ScriptLines[0] == p.results->ScriptLines[1],
        "it ran every line of the script twice", p.results->ScriptLines[0],
        p.results->ScriptLines[1]);
  Check(p.results->Failures == 0, "the program's own checks", p.results->Failures);
  if (p.results->Failures) {
    p.results->FirstFailure[63] = 0;
    Say(p.results->FirstFailure);
    Say("\n");
  }
}

void PosixInitial(uint32_t) {
  InitializeOsLibrary();
  InitializeStandardTick();
  CreatePrimaryClock(StandardTickDriver(), KernelSpace, &LibraryClock);
  Time zero = {0, 0};
  SetClockTime(LibraryClock, &zero);
  StandardTickClock = LibraryClock;
  KernelForms();
  RunProgram();
  RunSecondSpace();
  FinishScenario();
}

}  // namespace

// The kernel console of this image is the board's console line.
void ConsolePutChar(char c) {
  char text[2] = {c, 0};
  Say(text);
}

void ScenarioMain() {
  CreateLibraryScenarioTask("PosixInitial", PosixInitial);
}
