// The program of the module fixtures: it says which module it is (its executable's name) and
// then does what MODULE_ROLE says:
//   stays     a resident module, halted for good so that it keeps its AddressSpace;
//   returns   a module whose initial task exits (main returns);
//   switch    a module with switches: it connects to the xswitch manager (the connection the
//             supervisor waits for after naming it), opens "fixture.switch" and stays;
//   overheat  it waits on the supervisor's "overheat_notice", says so when woken, and stays.
#include <stdint.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/request_service.h"
#include "oslib/services/resource_client.h"
#include "oslib/startup/startup.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "probe/lib/port_firmware/pb_service_passwords.h"

#define MODULE_STAYS 1
#define MODULE_RETURNS 2
#define MODULE_SWITCH 3
#define MODULE_OVERHEAT 4

// The settings of the fixtures' layout (module_space.desc): the heap segment at 0x40000, the
// heap regions at objects 24 and 25, the argument section at 0x50000.
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x40000, 0x50000, 24, 2, kStartupPriorityOption, 5};
extern "C" const uint32_t AddressSpaceStartupMode = 1;

namespace {

char module_name[64];

void say(const char* what) {
  char line[128] = "module fixture ";
  strncat(line, module_name, sizeof line - strlen(line) - 1);
  strncat(line, what, sizeof line - strlen(line) - 2);
  strcat(line, "\n");
  WriteConsoleString(line);
}

[[noreturn]] void stay() {
  for (;;) HaltTask(CurrentTask());
}

#if MODULE_ROLE == MODULE_SWITCH
// A client connection of the xswitch manager: listener request 0 hands it out, and the
// buffer set-up follows as for any service client.
ServiceConnection* connect_switches() {
  Object listener = 0;
  if (ProcureResource(&listener, "xswitch_manager_connection",
                      XswitchManagerConnectionPassword) != Success || !listener)
    return nullptr;
  uint32_t number = 0, id = 0;
  MessageBuffer list[6] = {
      {kBufferValue, kConnectRequest, 2, 0},
      {kBufferLastInput | kBufferValue, 0, 0, 0},
      {kBufferValue, 0xdead, 0, 0},
      {kBufferData, uint32_t(uintptr_t(&number)), 4, 0},
      {kBufferData, uint32_t(uintptr_t(&id)), 4, 0},
      {kBufferLast | kBufferObjectMoved, 0, 0, 0},
  };
  if (SynchronousSend(listener, list) != Success || list[2].Address != 0 || !list[5].Transferred)
    return nullptr;
  ServiceConnection* service = nullptr;
  if (OpenServiceConnection(&service, Object(list[5].Address), 4096, 4096) != Success)
    return nullptr;
  return service;
}

// The switch's open (request 2): its status, 0 when the manager took it.
uint32_t open_switch(ServiceConnection* service, const char* name) {
  static uint8_t reply[64];
  MessageBuffer list[8];
  list[0] = {kBufferValue, 2, 2, 0};
  list[1] = {kBufferValue, 0, 0, 0};  // default value 0, no open flags
  list[2] = {kBufferData | kBufferLastInput, uint32_t(uintptr_t(name)), uint32_t(strlen(name) + 1),
             0};
  list[3] = {kBufferValue, 0xdead, 0, 0};
  for (int i = 4; i < 8; i++)
    list[i] = {kBufferReceiveAny, uint32_t(uintptr_t(reply)), sizeof reply, 0};
  list[7].Flags |= kBufferLast;
  if (CallService(service, list, nullptr) != Success) return 0xdead;
  return list[3].Address;
}
#endif

}  // namespace

int main(int, char**, char**) {
  GetTaskExecutableFile(CurrentTask(), uint32_t(uintptr_t(module_name)), sizeof module_name - 1,
                        nullptr);
  say("");
#if MODULE_ROLE == MODULE_SWITCH
  ServiceConnection* service = connect_switches();
  say(service && open_switch(service, "fixture.switch") == 0 ? ": switch open"
                                                              : ": no switch");
  stay();
#elif MODULE_ROLE == MODULE_OVERHEAT
  Object notice = 0;
  if (ProcureResource(&notice, "overheat_notice", nullptr) != Success || !notice) {
    say(": no overheat notice");
    stay();
  }
  say(": waiting for the overheat notice");
  if (ReceiveWithTimeout(notice, nullptr, &kTimeNever) == Success) say(": overheat notice");
  stay();
#elif MODULE_ROLE == MODULE_STAYS
  stay();
#endif
  return 0;
}
