// The parent's side of a socket handed to a child AddressSpace through the child's descriptor
// record ("__fds_" and the child's name), in the stream services' space: a TCP connection to
// Linux at 192.0.2.1:7100 is exported with a token of this space's (the socket library's export
// operation), the record names it as the child's standard output, with the console on 0 and
// 2 and the token as its hand-over object, and is registered as a parent registers it.  The
// parent's own descriptor is closed then: the child's import keeps the socket.
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/file_ops.h"
#include "oslib/services/resource_client.h"
#include "oslib/startup/arguments.h"
#include "oslib/time/waiting.h"
#include "tests/machine/tcpip_server/client_support.h"

namespace {

constexpr char kChildRecord[] = "__fds_health_server.elf";
constexpr uint32_t kConsoleHandle = 0xffffdffdu;
constexpr uint32_t kExportSlot = 24;
typedef int32_t (*ExportOp)(uint32_t context, uint32_t token, uint32_t word, uint32_t* handles);

// Connects to Linux's listener; one that is not there yet is tried again a little later.
int ConnectToLinux() {
  for (int attempt = 0; attempt < 600; attempt++) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(7100);
    to.sin_addr.s_addr = htonl(0xC0000201);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return s;
    close(s);
    Time moment = {0, 0x20000000};
    Sleep(&moment);
  }
  return -1;
}

// The record as a parent sends it: three {handle, kind} pairs, an empty working directory and
// the hand-over object, by handle.
Error RegisterRecord(uint32_t socket_handle, Object token) {
  char text[kResourceRequestLimit];
  Error e = FormatResourceRequest(text, kChildRecord, DescriptorRecordPassword, kReglinkPrefix,
                                  sizeof kReglinkPrefix);
  if (e != Success) return e;
  static const char path[] = "";
  MessageBuffer record[5] = {
      {kBufferValue, kConsoleHandle, uint32_t(kRecordKindConsole), 0},
      {kBufferValue, socket_handle, uint32_t(kRecordKindSocket), 0},
      {kBufferValue, kConsoleHandle, uint32_t(kRecordKindConsole), 0},
      {kBufferData, uint32_t(uintptr_t(path)), sizeof path, 0},
      {kBufferLast | kBufferObjectByHandle, token, 0, 0},
  };
  MessageBuffer request[2] = {
      {kBufferData, uint32_t(uintptr_t(text)), uint32_t(strlen(text)) + 1, 0},
      {kBufferLast | kBufferContinuation, uint32_t(uintptr_t(record)), 0, 0},
  };
  if (SynchronousSend(ResourceManagerConnection, request) != 0) return ResourceManagerNotAvailable;
  MessageBuffer reply[1] = {{kBufferLast | kBufferValue, 0, 0, 0}};
  e = ReceiveWithTimeout(ResourceManagerConnection, reply, &kResourceReplyBound);
  return e != Success ? e : Error(reply[0].Address);
}

}  // namespace

extern "C" void HandOverTask() {
  int s = ConnectToLinux();
  if (s < 0) {
    Say("hand-over: no connection to Linux\n");
    return;
  }
  Object token = 0;
  Error e = CreateCountingSemaphore(0, &token);
  uint32_t handle = GetDescriptorHandle(s);
  auto export_op = SocketKindFileOps ? SocketKindFileOps->Slot<ExportOp>(kExportSlot) : nullptr;
  int32_t exported = e == Success && export_op ? export_op(0, token, 1 | (1u << 16), &handle) : -1;
  if (exported == 0) e = RegisterRecord(handle, token);
  close(s);
  Say("hand-over: socket %s, record %s (%d)\n", exported == 0 ? "exported" : "not exported",
      e == Success ? "registered" : "refused", int(e));
}
