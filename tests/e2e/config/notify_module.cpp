// A target server as a module: it procures the target-server manager's name, registers under
// its executable's name, says on the console which id it got, tells the manager it has finished
// starting (request 16) and stays.  The module manager's wait for it then ends "(notified)".
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/resource_client.h"
#include "oslib/startup/startup.h"
#include "oslib/tasks/tasks.h"

// The settings of the fixtures' layout (tests/e2e/supervisor/module_space.desc).
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x40000, 0x50000, 24, 2, kStartupPriorityOption, 5};
extern "C" const uint32_t AddressSpaceStartupMode = 1;

namespace {

alignas(8) uint8_t reply[256];

// One request: entry 0 {code, word count}, the words two an entry, one data item; the status
// and the reply items behind it.  Answers the status (the call's Error when it fails).
uint32_t request(Object connection, uint32_t code, const uint32_t* words, uint32_t count,
                 const void* data, uint32_t length) {
  MessageBuffer list[10];
  uint32_t n = 0;
  list[n++] = {kBufferValue, code, count, 0};
  for (uint32_t i = 0; i < count; i += 2)
    list[n++] = {kBufferValue, words[i], i + 1 < count ? words[i + 1] : 0, 0};
  if (data) list[n++] = {kBufferData, uint32_t(uintptr_t(data)), length, 0};
  list[n - 1].Flags |= kBufferLastInput;
  uint32_t status_at = n;
  list[n++] = {kBufferValue, 0xEEEEEEEEu, 0, 0};
  while (n < 10) list[n++] = {kBufferReceiveAny, uint32_t(uintptr_t(reply)), sizeof reply, 0};
  list[9].Flags |= kBufferLast;
  Error e = Error(SynchronousSend(connection, list));
  return e == Success ? list[status_at].Address : uint32_t(e);
}

}  // namespace

int main(int, char**, char**) {
  char name[64] = "";
  GetTaskExecutableFile(CurrentTask(), uint32_t(uintptr_t(name)), sizeof name - 1, nullptr);
  Object manager = 0;
  Error e = ProcureResource(&manager, "targetserv_manager_connection", "azurite");
  uint32_t status = e == Success ? request(manager, 0, nullptr, 0, name, uint32_t(strlen(name) + 1))
                                 : uint32_t(e);
  uint32_t id = 0;
  memcpy(&id, reply, 4);
  char line[128];
  snprintf(line, sizeof line, "target server %s: registered %u as id %u\n", name,
           unsigned(status), unsigned(id));
  WriteConsoleString(line);
  status = request(manager, 16, &id, 1, nullptr, 0);
  snprintf(line, sizeof line, "target server %s: started %u\n", name, unsigned(status));
  WriteConsoleString(line);
  for (;;) HaltTask(CurrentTask());
  return 0;
}
