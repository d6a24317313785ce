// The kernel side of the stack scenario: it builds the AddressSpace the way the library's
// start-up expects it (itself as object 1, the StandardTick clock as 3, its initial task as
// 4), maps the whole program image privately with its data and bss, a stack, a heap and a
// results page, sets the library clock to a known time, runs the program's task and reads
// its checks.  What the space printed on the console is shown with the results.
#include <stdint.h>
#include <string.h>

#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"
#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/kernel_common/hand_built_program.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/tcpip_port/program_layout.h"

#ifndef TCPIP_PORT_SCENARIO
#define TCPIP_PORT_SCENARIO "tcpip_port"
#endif
const char ScenarioName[] = TCPIP_PORT_SCENARIO;

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kPage = 0x4000;

char console[8192];
uint32_t console_length;

struct ProgramSpace {
  AddressSpaceRecord* record;
  Object handle;
  Object task;
  ProgramResults* results;
};


// One space runs the program: its code, data and bss are private pages; object 5 (the
// Resource Manager) stays absent.
ProgramSpace BuildProgramSpace() {
  uint32_t image_end = reinterpret_cast<const uint32_t*>(UserProgramImage)[1];
  uint32_t image_bytes = uint32_t(UserProgramImageEnd - UserProgramImage);
  Check(image_end > kProgramVa + image_bytes - 1 && image_end < kStackVa,
        "the program's pages end below its stack", image_end);
  HandBuiltProgramLayout layout = {64, 40, UserProgramImage, image_bytes, kProgramVa, image_end,
                                   nullptr, 0, kStackVa, kStackPages, kHeapVa, kHeapPages,
                                   kResultsVa, 0};
  HandBuiltProgram h = BuildHandBuiltProgram(layout);
  return {h.record, h.handle, h.task, reinterpret_cast<ProgramResults*>(h.results)};
}

const char* const kCheckNames[kCheckCount] = {
    "the region's page shift 14 and cache-line shift 5",
    "the maximum transfer unit: the library's cached figure, else the kernel's",
    "a counting semaphore released twice is obtained twice",
    "a handle that is no semaphore answers -1",
    "a waiting task is woken by the release, not before",
    "the task mutex is made and nests",
    "a task blocked on the held mutex gets it when it is unlocked",
    "compare-and-swap and atomic add on a word",
    "the time of day from the library clock",
    "two entropy draws differ",
    "the stack starts",
    "and a second start answers 0",
    "the static classes carved with the port's page, line and transfer unit",
    "lo0 is interface 1 with 127.0.0.1",
    "two UDP sockets bound on 127.0.0.1",
    "a datagram is sent to the other one",
    "it arrives whole, from the sender's port",
    "the reply arrives",
    "and nothing more is queued (would block)",
    "an ICMP echo request is sent to 127.0.0.1",
    "the stack's echo reply reaches the raw socket, checksum intact",
};

void ShowConsole() {
  console[console_length] = 0;
  Say("console of the space:\n");
  Say(console);
  if (console_length && console[console_length - 1] != '\n') Say("\n");
}

void StackInitial(uint32_t) {
  InitializeOsLibrary();
  InitializeStandardTick();
  Check(CreatePrimaryClock(StandardTickDriver(), KernelSpace, &LibraryClock) == Success,
        "the library clock");
  Time start = {kClockSeconds, 0};
  SetClockTime(LibraryClock, &start);
  StandardTickClock = LibraryClock;

  ProgramSpace p = BuildProgramSpace();
  RunTask(p.task);
  TaskRecord* t = TaskOfObject(reinterpret_cast<KernelObject*>(uintptr_t(p.task)));
  // The program ends with a fatal report of the stack, which halts it.
  Time ten = {0, 0x028f5c29};
  for (int i = 0; i < 3000 && t->Status != kTaskHalted && t->Status != kTaskExited; i++)
    Sleep(&ten);
  ShowConsole();
  Check(p.results->Done == 1, "the program ran to its end", t->Status);
  for (uint32_t c = 0; c < kCheckCount; c++)
    Check(p.results->Checks[c] == 1, kCheckNames[c], p.results->Checks[c], p.results->Values[c]);
  console[console_length] = 0;
  Check(strstr(console, kConsoleLine) && strstr(console, kDiagnosticLine),
        "both output streams reach the console");
  Check(strstr(console, "QRVNET: Warning in Function ProgramMain: a warning reaches the console\n"),
        "the stack's warning report");
  const char* fatal = strstr(console, "QRVNET: Fatal Error in Function ");
  Check(fatal && !strcmp(fatal, "QRVNET: Fatal Error in Function ProgramMain: the program is done\n"),
        "the only fatal report is the program's last one");
  Check(t->Status == kTaskHalted && p.results->AfterFatal == 0,
        "and it halted the task: nothing after it ran", t->Status);
  FinishScenario();
}

}  // namespace

// The board console of this image: what the space prints is kept for the checks.
void ConsolePutString(const char* text) {
  for (; *text && console_length + 1 < sizeof console; text++) console[console_length++] = *text;
}
void ConsolePutChar(char c) {
  if (console_length + 1 < sizeof console) console[console_length++] = c;
}

void ScenarioMain() {
  CreateLibraryScenarioTask("StackInitial", StackInitial);
}
