// The exit-handler list of an AddressSpace program and the standard library's ways to end a
// task: handlers registered at start-up or by the program run once, newest first, when the
// initial task exits through ExitWithHandlers.
#pragma once

#include <stdint.h>

#if !FIRMWARE_KERNEL
struct ExitHandler {
  void (*Routine)();
  ExitHandler* Next;
};
void RegisterExitHandler(ExitHandler* handler);
[[noreturn]] void ExitWithHandlers(int32_t status);
[[noreturn]] void ExitImmediately(int32_t status);
[[noreturn]] void ExitAbnormally();
#endif
