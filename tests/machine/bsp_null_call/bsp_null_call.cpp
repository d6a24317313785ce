// The null-call trap of the board's start-up: planted by BSP_EarlyInit (the vectors leave
// address 0 free), kept through a later exception set-up, passing on every other instruction
// storage exception, and ending a kernel call through a null pointer in its panic.
#include <stdint.h>
#include <string.h>

#include "bsp/board/board_startup.h"
#include "kernel/processor/exception.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bsp_null_call";

// The kernel console's line, as far as the trap and the panic need it.
void ConsolePutString(const char* text) { Say(text); }

namespace {

// The handler the trap displaces: takes a call to where no code is by going back to its
// caller (past the return address the call pushed).
uint32_t earlier_calls, earlier_pc;
int EarlierHandler(ExceptionFrame* frame, uint32_t) {
  earlier_calls++;
  earlier_pc = frame->Pc;
  const uint32_t* sp = reinterpret_cast<const uint32_t*>(uintptr_t(frame->R1));
  frame->Pc = sp[0];
  frame->R1 += 4;
  return 0;
}

bool TrapInstalled() {
  const char* name = ExceptionHandlers[kVectorInstructionStorage].Name;
  return name && strcmp(name, "Null call trap") == 0;
}

}  // namespace

void ScenarioMain() {
  SetExceptionHandler(kVectorInstructionStorage, EarlierHandler, 0, "earlier");
  BSP_EarlyInit();
  Check(TrapInstalled(), "start-up planted the null-call trap");
  void (*volatile elsewhere)() = reinterpret_cast<void (*)()>(uintptr_t(0xff0));
  elsewhere();
  Check(earlier_calls == 1 && earlier_pc == 0xff0,
        "a fetch fault elsewhere goes on to the handler the trap displaced", earlier_calls,
        earlier_pc);
  BSP_ExceptionSetupHook();
  Check(TrapInstalled(), "the exception set-up's hook keeps it planted");
  Say("ok   calling through a null pointer\n");
  void (*volatile target)() = nullptr;
  target();
  Check(false, "returned from a null call");
  FinishScenario();
}
