// The loader client.  The connection is procured once, on the first request, by the access
// rule that gives the loader's request connection to this AddressSpace (no password), and kept
// for the life of the AddressSpace; a failed procure is tried again on the next request.
#include "oslib/loader/loader_client.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/tasks/task_data_block.h"
#include "oslib/services/resource_client.h"

namespace {

constexpr char kConnectionName[] = "__LoaderConnection";
constexpr uint32_t kLoadCode = 1, kLoadAnotherCode = 3;

Object Connection;
uint32_t RequestMode;

// errno is the calling task's block word (a task without a block has none).
void SetTaskErrno(int32_t value) {
  if (TaskDataBlock* block = CurrentTaskDataBlock()) block->Errno = value;
}

}  // namespace

Error SetLoaderRequestMode(uint32_t mode) {
  RequestMode = mode;
  return Success;
}

Error SendLoaderRequest(uint32_t code, uint32_t network, uint32_t result_list_flag,
                        const char* name, MessageBuffer* result_list, Object first, Object second,
                        Object third, const char* working_directory) {
  if (!name) return MustNotBeNULL;
  const uint32_t length = uint32_t(strnlen(name, kLoaderClientNameLimit + 1));
  if (length > kLoaderClientNameLimit) return LengthTooLarge;
  if (!Connection && ProcureResource(&Connection, kConnectionName, nullptr) != Success) {
    Connection = 0;
    return ResourceNotAvailable;
  }
  // A network request goes out with the mode word, 0 meaning the debug host (1).
  const uint32_t mode = network ? (RequestMode ? RequestMode : 1) : 0;
  const bool with_list = result_list_flag && result_list;
  MessageBuffer request[9] = {
      {kBufferValue, code, 0, 0},
      {kBufferValue, mode, with_list ? 1u : 0u, 0},
      {kBufferData, uint32_t(uintptr_t(name)), length + 1, 0},
      {kBufferObjectByHandle, first, 0, 0},
      {kBufferObjectByHandle, second, 0, 0},
      {kBufferObjectByHandle, third, 0, 0},
      {kBufferData | kBufferLastInput, uint32_t(uintptr_t(working_directory)),
       working_directory ? uint32_t(strlen(working_directory)) + 1 : 0, 0},
      {with_list ? kBufferValue : kBufferValue | kBufferLast, 0, 0, 0},
      {kBufferContinuation | kBufferLast, uint32_t(uintptr_t(result_list)), 0, 0},
  };
  SetTaskErrno(0);
  int32_t sent = SynchronousSend(Connection, request);
  if (sent) return Error(sent);
  const int32_t status = int32_t(request[7].Address);
  if (status == 0) return Success;
  if (status < 0) SetTaskErrno(-status);
  return ResourceNotAvailable;
}

Error LoadImageThroughLoader(const char* name, uint32_t flags, uint32_t pairs, uint32_t* found,
                             MessageBuffer** list, void* buffer, uint32_t buffer_size) {
  if (!name) return MustNotBeNULL;
  const uint64_t entries_size = uint64_t(pairs) * 2 * sizeof(MessageBuffer);
  const bool with_list = buffer && list && pairs && buffer_size >= entries_size;
  auto* entries = static_cast<MessageBuffer*>(buffer);
  if (with_list) {
    *list = entries;
    // Every entry takes what the loader sends (a name or a task), and only the first has a
    // buffer: the transfer hands what is left of it on to the entry behind each name.  An
    // entry of another type would refuse the second pair.
    memset(entries, 0, size_t(entries_size));
    for (uint32_t i = 0; i < pairs * 2; i++) entries[i].Flags = kBufferReceiveAny;
    uint8_t* strings = static_cast<uint8_t*>(buffer) + entries_size;
    entries[0] = {kBufferReceiveAny, uint32_t(uintptr_t(strings)),
                  buffer_size - uint32_t(entries_size), 0};
    entries[pairs * 2 - 1].Flags |= kBufferLast;
  }
  const uint32_t code = (flags & kLoadAnotherInstance) ? kLoadAnotherCode : kLoadCode;
  const uint32_t network = flags & ~kLoadAnotherInstance;
  Error e = SendLoaderRequest(code, network, with_list ? 1 : 0, name,
                              with_list ? entries : nullptr, 0, 0, 0, nullptr);
  if (with_list) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < pairs; i++) {
      MessageBuffer& text = entries[2 * i];
      if ((text.Flags & kBufferTypeMask) != kBufferData) continue;
      if (text.Length) reinterpret_cast<char*>(uintptr_t(text.Address))[text.Length - 1] = 0;
      count++;
    }
    if (found) *found = count;
  }
  return e;
}
