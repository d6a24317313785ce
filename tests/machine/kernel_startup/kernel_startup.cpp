// The kernel's exception set-up and reset entry on the board.  After start-up the
// data-storage and alignment handlers are registered under their names, the vector section's
// record holds the entries' bounds, and the kernel's translation ID is in force.  A restart
// through the reset entry ("rstart") hands the start-up code the nine start-up words and starts
// clean: no handler and no translation ID of the last run survives.  With KERNEL_PANIC the
// scenario ends in the kernel panic, whose console lines reach the line in polled mode.
#include <stdint.h>
#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/memory/vm.h"
#include "tests/machine/kernel_common/scenario.h"

#if defined(KERNEL_PANIC_NAMED)
const char ScenarioName[] = "kernel_panic_named";
#elif defined(KERNEL_PANIC)
const char ScenarioName[] = "kernel_panic";
#else
const char ScenarioName[] = "kernel_startup";
#endif

extern "C" const uint8_t VectorSectionFirst[], VectorSectionEnd[];
extern "C" void VectorCriticalInput(), VectorDebug();

// The kernel console's lines, as far as the kernel's own messages need them.
void ConsolePutString(const char* text) { Say(text); }

#ifdef KERNEL_PANIC
// The console and board hooks of the panic, each leaving a mark where the test sees it.
void FlushConsoleSynchronously() { Say("[flush]"); }
uint32_t SerialSetPolledMode(uint32_t) {
  Say("[polled]");
  return 0;
}
namespace {
uint8_t ring[64];
}
void ConsoleRingRange(uint32_t* address, uint32_t* length) {
  *address = uint32_t(uintptr_t(ring));
  *length = sizeof ring;
  Say("[ring]");
}
int BSP_PhaseBeginHook() {
  Say((GetMSR() & BOARD_MSR_EE) ? "[interrupts on]" : "[interrupts off]");
  Say("[phase begin]\n");
  return 0;
}
#endif

namespace {

bool Registered(uint32_t vector, const char* name) {
  const ExceptionHandlerEntry& e = ExceptionHandlers[vector];
  return e.Routine && e.Name && !strcmp(e.Name, name);
}

// What the exception set-up leaves behind.
void AfterSetUp() {
  Check(Registered(3, "PPC DSI Handler") && Registered(6, "Align Handler"),
        "the data-storage and alignment handlers are registered under their names");
  uint32_t first = uint32_t(uintptr_t(VectorSectionFirst));
  uint32_t last = uint32_t(uintptr_t(VectorSectionEnd)) - 1;
  Check(VectorSectionRecord.Flags == 7 && VectorSectionRecord.PhysicalSpace == 0 &&
            VectorSectionRecord.First == first && VectorSectionRecord.Last == last &&
            first <= uint32_t(uintptr_t(VectorCriticalInput)) &&
            uint32_t(uintptr_t(VectorDebug)) < last,
        "the vector section's record holds the entries' bounds, attributes 7",
        VectorSectionRecord.First, VectorSectionRecord.Last);
  uint32_t mmucr = BoardOperations->ReadSPR(BOARD_SPR_MMUCR);
  Check(BoardOperations->ReadSPR(BOARD_SPR_PID) == 0 && (mmucr & BOARD_MMUCR_STID_MASK) == 0 &&
            (RefillMmucr & BOARD_MMUCR_STID_MASK) == 0 && (mmucr & 0x000c0000u) == 0,
        "PID 0, and the searches and the refill with translation ID 0", mmucr, RefillMmucr);
}

#ifndef KERNEL_PANIC
constexpr uint32_t kStaleVector = 20;
// Survives the restart: the image is not loaded again.
uint32_t pass;

int StaleHandler(ExceptionFrame*, uint32_t) { return 0; }

uint32_t StartupWordValue(uint32_t i) { return 0x51000000u + 0x10101u * (i + 1); }

// The first run: spaces take translation IDs, a handler is left in the table, the start-up
// words are set, and the kernel is entered again at its reset entry.
[[noreturn]] void FirstRun() {
  Object a = 0, b = 0;
  AddressSpaceRecord* first = NewHandBuiltSpace(8, 2, &a);
  AddressSpaceRecord* second = NewHandBuiltSpace(8, 2, &b);
  ActivateAddressSpace(first);
  ActivateAddressSpace(second);
  ActivateAddressSpace(KernelSpace);
  Check(first->TranslationId == 1 && second->TranslationId == 2,
        "the first run's spaces hold translation IDs 1 and 2", uint32_t(first->TranslationId),
        uint32_t(second->TranslationId));
  SetExceptionHandler(kStaleVector, StaleHandler, 0, "stale");
  for (uint32_t i = 0; i < kStartupWords; i++) StartupWords[i] = StartupWordValue(i);
  pass = 1;
  // The scenario's start-up builds KernelSpace again on RAM it clears; the last run's list of
  // spaces, which lies in that RAM, goes with it.
  AllAddressSpaces = nullptr;
  Say("rstart\n");
  ResetEntry(BoardOperations);
  __builtin_unreachable();
}

void SecondRun() {
  uint32_t matching = 0;
  for (uint32_t i = 0; i < kStartupWords; i++)
    if (StartupRegisters[i] == StartupWordValue(i)) matching++;
  Check(matching == kStartupWords, "the start-up code received all nine start-up words",
        matching, StartupRegisters[8]);
  Check(ExceptionHandlers[kStaleVector].Routine == nullptr,
        "no handler of the last run is left in the table");
  Object c = 0;
  AddressSpaceRecord* third = NewHandBuiltSpace(8, 2, &c);
  ActivateAddressSpace(third);
  ActivateAddressSpace(KernelSpace);
  Check(third->TranslationId == 1, "the restarted kernel hands out translation ID 1 again",
        uint32_t(third->TranslationId));
}
#endif

}  // namespace

void ScenarioMain() {
  AfterSetUp();
#ifdef KERNEL_PANIC
#ifdef KERNEL_PANIC_NAMED
  INTERRUPT_Panic("Scenario", -7);
#else
  INTERRUPT_Panic(nullptr, 590);
#endif
#else
  if (pass == 0) FirstRun();
  SecondRun();
  FinishScenario();
#endif
}
