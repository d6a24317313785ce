// The supervisor stub of the FPGA board row: once its boot checks are done it asks the kernel
// service on its object 13 to load the FPGA image named by the board's files, then one that
// does not exist, printing one line for each answer.
#include <stdint.h>
#include <string.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "tests/machine/ksvc_firmware/console_line.h"

namespace {

constexpr Object kService = 13;
constexpr uint32_t kLoadFpgaImage = 5;

int32_t Load(const char* path) {
  MessageBuffer list[3] = {
      {kBufferValue, kLoadFpgaImage, 0, 0},
      {kBufferData | kBufferLastInput, uint32_t(uintptr_t(path)), uint32_t(strlen(path)) + 1, 0},
      {kBufferValue | kBufferLast, 0xdeadbeef, 0, 0}};
  int32_t sent = SynchronousSend(kService, list);
  return sent ? sent : int32_t(list[2].Address);
}

void Say(const char* path, int32_t status) {
  ConsoleLine l{};
  l.Append("fpga load ");
  l.Append(path);
  l.Append(": ");
  l.AppendNumber(status);
  l.Emit();
}

}  // namespace

void StubAfterChecks(const char* name) {
  if (strcmp(name, "SystemSupervisor.Initial") != 0) return;
  static const char* const kPaths[] = {"//f/sys/fpga/main/K7LM.bin",
                                       "//f/sys/fpga/main/absent.bin"};
  for (const char* path : kPaths) Say(path, Load(path));
  ConsoleLine l{};
  l.Append("fpga requests done");
  l.Emit();
}
