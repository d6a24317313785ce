// The Resource Manager client.  A request is one send followed by one receive on the image's
// connection; the receive is bounded, so that a lost server cannot hold the caller for ever.
#include "oslib/services/resource_client.h"

#include "oslib/calls/library_calls.h"
#include "oslib/tasks/task_data_block.h"
#include "oslib/time/waiting.h"

namespace {

Error ReceiveReply(MessageBuffer* reply) {
  // A task without a library block has no time-out activity: it waits as the server answers.
  if (!CurrentTaskDataBlock()) return Error(SynchronousReceive(ResourceManagerConnection, reply));
  return ReceiveWithTimeout(ResourceManagerConnection, reply, &kResourceReplyBound);
}

// The common sequence: the text, the send with what the request carries, the reply into reply.
Error Exchange(const char* verb, uint32_t verb_length, const char* name, const char* password,
               MessageBuffer* carried, MessageBuffer* reply) {
  if (!ResourceManagerConnection) return ResourceManagerNotAvailable;
  char text[kResourceRequestLimit];
  Error error = FormatResourceRequest(text, name, password, verb, verb_length);
  if (error != Success) return error;
  uint32_t length = 0;
  while (text[length]) length++;
  MessageBuffer request[2] = {
      {kBufferData | (carried ? 0 : kBufferLast), uint32_t(uintptr_t(text)), length + 1, 0},
      {kBufferLast | kBufferContinuation, uint32_t(uintptr_t(carried)), 0, 0},
  };
  if (SynchronousSend(ResourceManagerConnection, request) != 0) return ResourceManagerNotAvailable;
  error = ReceiveReply(reply);
  if (error != Success) return error;
  return Error(reply[0].Address);
}

// A reply of a status and, behind it, one received object.
Error ExchangeForObject(const char* verb, uint32_t verb_length, Object* object, const char* name,
                        const char* password) {
  MessageBuffer reply[2] = {
      {kBufferValue, 0, 0, 0},
      {kBufferLast | kBufferObjectMoved, 0, 0, 0},
  };
  Error error = Exchange(verb, verb_length, name, password, nullptr, reply);
  if (object) *object = error == Success ? reply[1].Address : 0;
  return error;
}

}  // namespace

Error RegisterResourceLink(Object object, const char* name, const char* password) {
  MessageBuffer carried[1] = {{kBufferLast | kBufferObjectMoved, object, 0, 0}};
  // A refused registration sends the object back behind the status: it goes back to the
  // index the caller holds it by, so that a refusal leaves the caller's handle as it was.
  MessageBuffer reply[2] = {{kBufferValue, 0, 0, 0}, {kBufferLast | kBufferObjectMoved, 0, 0, 0}};
  Error error = Exchange(kReglinkPrefix, sizeof kReglinkPrefix, name, password, carried, reply);
  Object returned = reply[1].Transferred ? reply[1].Address : 0;
  if (returned && returned != object)
    MoveObjectToIndex(OwnAddressSpace(), IndexOfObject(object), returned);
  return error;
}

Error ProcureResourceBuffers(MessageBuffer* reply_list, const char* name, const char* password) {
  MessageBuffer reply[2] = {
      {kBufferValue, 0, 0, 0},
      {kBufferLast | kBufferContinuation, uint32_t(uintptr_t(reply_list)), 0, 0},
  };
  return Exchange(kProcurePrefix, sizeof kProcurePrefix, name, password, nullptr, reply);
}

Error ProcureResource(Object* object, const char* name, const char* password) {
  return ExchangeForObject(kProcurePrefix, sizeof kProcurePrefix, object, name, password);
}

#if FIRMWARE_KERNEL
Error ProcureAndDeleteResource(Object* object, const char* name, const char* password) {
  return ExchangeForObject(kProcureDeletePrefix, sizeof kProcureDeletePrefix, object, name,
                           password);
}
#else
Error RegisterResourceLinkNonNull(Object object, const char* name, const char* password) {
  if (!object) return NULLObjectSpecified;
  return RegisterResourceLink(object, name, password);
}

Error DeleteResource(const char* name, const char* password) {
  MessageBuffer reply[1] = {{kBufferLast | kBufferValue, 0, 0, 0}};
  return Exchange(kDeletePrefix, sizeof kDeletePrefix, name, password, nullptr, reply);
}
#endif
