// The test AddressSpace of the shell's transcripts, in the health server's place: its start-up
// keeps the reserve from which the worker cuts the stacks of the tasks "crt" makes here, its
// task entry runs library code (errno, the heap) on the block the worker gave it, and its main
// task receives what "sm" injects into its connection.  The kernel's script finds these words
// and the entry by their addresses in this image (nm) and waits on the words by state.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"
#include "oslib/services/service_calls.h"

extern "C" {
// The index of the connection end "sm" sends on; 0 until it is made.
volatile uint32_t ShellSpaceSendEnd;
// How many injected messages the main task has received and printed.
volatile uint32_t ShellSpaceReceived;
// How many tasks made by "crt" have run their library code and printed.
volatile uint32_t ShellSpaceTaskRuns;
void ShellSpaceTask(uint32_t);
}

namespace {

// One console line in one write, so that no kernel line falls inside it.
void Print(const char* a, const char* b = "", const char* c = "", const char* d = "") {
  char line[160];
  uint32_t at = 0;
  const char* const parts[] = {"shell| space ", a, b, c, d, "\n"};
  for (const char* part : parts)
    for (const char* p = part; *p && at + 1 < sizeof line; p++) line[at++] = *p;
  line[at] = 0;
  WriteConsoleString(line);
}

// Waits for good on a connection nobody sends to.
[[noreturn]] void WaitForever() {
  Object never = 0, other = 0;
  CreateOwnConnection(&never, &other);
  for (;;) SynchronousReceive(other, nullptr);
}

}  // namespace

// Each "crt" task of this AddressSpace: its errno is its own block's word and the heap takes its
// lock for it, so both work only when the worker gave it a block this AddressSpace can use.
extern "C" void ShellSpaceTask(uint32_t) {
  errno = 42;
  void* p = malloc(100);
  char digits[kDecimalTextSize];
  Print("task: errno ", FormatDecimalInto(digits, errno), p ? ", heap yes" : ", heap no");
  free(p);
  ShellSpaceTaskRuns = ShellSpaceTaskRuns + 1;
  WaitForever();
}

int main() {
  // Nothing here calls the entry: the reference keeps the linker from dropping it.
  static void (*volatile entry)(uint32_t);
  entry = ShellSpaceTask;
  Object send_end = 0, receive_end = 0;
  if (CreateOwnConnection(&send_end, &receive_end) != Success) {
    Print("no connection");
    WaitForever();
  }
  ShellSpaceSendEnd = send_end;
  for (;;) {
    char text[80];
    MessageBuffer list[1] = {
        {kBufferLast | kBufferData, uint32_t(uintptr_t(text)), sizeof text - 2, 0}};
    int32_t r = SynchronousReceive(receive_end, list);
    uint32_t n = list[0].Transferred <= sizeof text - 2 ? list[0].Transferred : 0;
    text[n] = '"';
    text[n + 1] = 0;
    char digits[kDecimalTextSize];
    Print("receiver: ", FormatDecimalInto(digits, r), ", \"", text);
    ShellSpaceReceived = ShellSpaceReceived + 1;
  }
}
