// A parent's descriptor record sent through a real Resource Manager request: one connection
// per parent AddressSpace number, kept for the scenario's later records.
#include "tests/machine/resmgr_common/descriptor_record.h"

#include <string.h>

#include "kernel_services/resource_manager/resource_manager.h"
#include "oslib/calls/library_calls.h"
#include "oslib/services/resource_client.h"

namespace {

// Replaces a child's registered record by raw requests: the exported call builds the name, gets a
// connection for the parent's space, deletes the old record and then sends the new one, both
// through Request.
constexpr char kPassword[] = "thunderclap";

uint32_t connection_space;
Object connection;

Error Connection(uint32_t space, Object* end) {
  // Only the latest space's connection is held, so a call for another space makes a new one.
  if (!connection || connection_space != space) {
    Error e = CreateResourceManagerConnection(space, &connection);
    if (e != Success) return e;
    connection_space = space;
  }
  *end = connection;
  return Success;
}

Error Request(Object end, const char* verb, uint32_t verb_length, const char* name,
              MessageBuffer* carried) {
  char text[kResourceRequestLimit];
  Error e = FormatResourceRequest(text, name, kPassword, verb, verb_length);
  if (e != Success) return e;
  // Without carried the text entry is marked last, and the continuation entry after it is not part
  // of the list.
  MessageBuffer request[2] = {
      {kBufferData | (carried ? 0 : kBufferLast), uint32_t(uintptr_t(text)),
       uint32_t(strlen(text)) + 1, 0},
      {kBufferLast | kBufferContinuation, uint32_t(uintptr_t(carried)), 0, 0},
  };
  int32_t sent = SynchronousSend(end, request);
  if (sent != 0) return Error(sent);
  MessageBuffer reply[1] = {{kBufferLast | kBufferValue, 0, 0, 0}};
  int32_t received = SynchronousReceive(end, reply);
  return received ? Error(received) : Error(reply[0].Address);
}

}  // namespace

Error RegisterDescriptorRecordAs(uint32_t parent_space, const char* child,
                                 const uint32_t (&pairs)[3][2], const char* path,
                                 uint32_t path_bytes, Object object) {
  char name[kResourceRequestLimit];
  constexpr char kPrefix[] = "__fds_";
  // sizeof kPrefix counts the NUL, so a 5-letter child needs 5 + 7 = 12 bytes.
  if (strlen(child) + sizeof kPrefix > sizeof name) return LengthTooLarge;
  strcpy(name, kPrefix);
  strcat(name, child);
  Object end = 0;
  Error e = Connection(parent_space, &end);
  if (e != Success) return e;
  // The status is ignored: a child without an earlier record has nothing to delete.
  Request(end, kDeletePrefix, sizeof kDeletePrefix, name, nullptr);
  MessageBuffer record[5];
  for (int i = 0; i < 3; i++) record[i] = {kBufferValue, pairs[i][0], pairs[i][1], 0};
  record[3] = {kBufferData, uint32_t(uintptr_t(path)), path_bytes, 0};
  // With object 0 the path entry gets the last flag and the list ends before this entry.
  record[4] = {kBufferObjectByHandle, object, 0, 0};
  (object ? record[4] : record[3]).Flags |= kBufferLast;
  return Request(end, kReglinkPrefix, sizeof kReglinkPrefix, name, record);
}
