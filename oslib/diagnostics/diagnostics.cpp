// CheckSuccess and the small routines around it.  The report is formatted in the caller's own
// frame, so that two tasks failing at once cannot garble each other's number.
#include "oslib/diagnostics/diagnostics.h"

#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"

#if FIRMWARE_KERNEL
#include "kernel/calls/call_interface.h"
#include "kernel/hooks/library_hooks.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/processor/exception.h"
// The kernel console, when it is linked; until then the board console's string output serves.
#include "kernel/hooks/console_hooks.h"
#endif

int32_t LastFailedError;

namespace {

void ConsoleText(const char* text) {
#if FIRMWARE_KERNEL
  if (KernelConsoleWrite) {
    KernelConsoleWrite(text);
    return;
  }
  if (ConsolePutString) ConsolePutString(text);
  else if (ConsolePutChar)
    for (const char* p = text; *p; p++) ConsolePutChar(*p);
#else
  WriteConsoleString(text);
#endif
}

void ReportCheckFailure(Error error) {
  LastFailedError = error;
  char number[kDecimalTextSize];
  ConsoleText("CheckSuccess failed with error ");
  ConsoleText(FormatDecimalInto(number, error));
  ConsoleText("\n");
#if FIRMWARE_KERNEL
  if (FlushConsoleSynchronously) FlushConsoleSynchronously();
#endif
  Object task = CurrentTask();
  if (!task) {
    for (;;) {
    }
  }
  if (HaltTask(task) != Success) RaiseIllegalInstruction();
}

}  // namespace

void CheckSuccess(Error error) {
  if (error == Success) return;
  ReportCheckFailure(error);
}

#if FIRMWARE_KERNEL
// The kernel's own checks report through the library once it is linked.
// The text says what failed ("Exception encountered in Kernel", "Reboot", ...): it goes out on
// its own line before the report, since the report may be the last the console shows.
void CheckSuccess(Error error, const char* text) {
  if (error == Success) return;
  if (text && *text) {
    ConsoleText(text);
    ConsoleText("\n");
  }
  ReportCheckFailure(error);
}
#endif

// On this processor a zero word is an ordinary instruction, so the illegal instruction is
// ud2, followed by a word that is none of the kernel's trap words.
extern "C" void RaiseIllegalInstruction() {
  for (;;) asm volatile("ud2\n\t.long 0x0badc0de");
}

void PrintDebugMessage(const char*) {}

Error CloseObject(Object object) {
  uint32_t index = IndexOfObject(object);
  Error error = BeginCloseObject(OwnAddressSpace(), index, 0);
  if (error != Success) return error;
  return EndCloseObject(OwnAddressSpace(), index, 0, nullptr);
}

#if FIRMWARE_KERNEL
namespace {
const char kKernelVersion[] = "VANTORIUS v5.0.11-devl";
}  // namespace

const char* GetKernelVersionString() { return kKernelVersion; }
// The kernel's own word, which the Ethernet layer raises to its buffer stride.
uint32_t GetMaximumTransferUnit() { return KernelMaximumTransferUnit; }

// The KernelSpace object whose free pages back new kernel pages: the boot task's, once kernel
// start-up keeps one; until then KernelSpace's own.
extern Object KernelPageSource __attribute__((weak));

Object AllocateKernelPage() {
  Object source = &KernelPageSource ? KernelPageSource : OwnAddressSpace();
  Object region = 0;
  if (AllocatePageRegion(source, &region) != Success) return 0;
  return region;
}

Error SendDataBuffer(Object connection, uint32_t address, uint32_t length) {
  MessageBuffer list[1] = {{kBufferLast | kBufferData, address, length, 0}};
  return Error(SynchronousSend(connection, list));
}

Error SendTaskControl(Object task, uint32_t first, uint32_t second) {
  return ReservedTaskCallA(task, 5, first, second, nullptr, nullptr);
}
#else
void WriteConsoleString(const char* text) {
  uint32_t length = NullSafeStringLength(text);
  while (length > 0) {
    uint32_t ok = 0;
    int32_t taken = BuiltinSystemCall(kBuiltinConsoleWrite, kBuiltinConsoleHandle,
                                      uint32_t(uintptr_t(text)), length, &ok);
    if (!ok || taken <= 0) return;
    if (uint32_t(taken) > length) taken = int32_t(length);
    text += taken;
    length -= uint32_t(taken);
  }
}
#endif
