// One task serving many connections: an asynchronous receive kept outstanding per connection,
// and an event loop that hands each completed receive to its callback's handlers.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/messages/message_buffers.h"
#include "oslib/messages/receive_callback.h"

// Every handler gets the callback and its UserData.  Notify gets the addresses of the second
// and third further words of the interrupt delivery; Error gets the completion status.
typedef uint32_t (*ReceiveCallbackHandler)(ReceiveCallback* callback, uint32_t user_data,
                                           uint32_t a, uint32_t b);

struct ReceiveCallbackOps {
  ReceiveCallbackHandler Closed;   // optional: the callback is being removed
  ReceiveCallbackHandler Notify;   // optional: the receive's Activity notifies the task
  ReceiveCallbackHandler Message;  // a receive completed with Success; non-zero removes it
  ReceiveCallbackHandler Error;    // any other status; 0 resumes the Activity
};

struct CallbackService;
// The table of a service with its own task: its first entry runs before the event loop.
struct CallbackServiceTable {
  Error (*Start)(CallbackService* service, uint32_t user_word);
};

struct CallbackService {
  uint32_t UserWord;
  const CallbackServiceTable* Table;
  uint32_t OwnTask;  // 1: driven by an existing task; 0: made with a task of its own
  Object Task;
  Object Lock;
  ReceiveCallback Head;  // sentinel: its Next and Previous are the list's ends
};
static_assert(sizeof(CallbackService) == 13 * 4, "CallbackService is thirteen words");

constexpr uint32_t kDefaultCallbackPriority = 127;

Error CreateCallbackService(CallbackService** service, Object task, uint32_t user_word);
Error CreateCallbackServiceTask(CallbackService** service, const CallbackServiceTable* table,
                                const char* name, uint32_t priority, uint32_t stack_size,
                                uint32_t user_word);
extern "C" uint32_t CallbackServiceTaskEntry();
Error RunCallbackService(CallbackService* service);
Error AddReceiveCallback(CallbackService* service, ReceiveCallback** callback,
                         const ReceiveCallbackOps* ops, Object connection, MessageBuffer* buffers,
                         uint32_t user_data);
Error AddReceiveCallbackWithPriority(CallbackService* service, ReceiveCallback** callback,
                                     const ReceiveCallbackOps* ops, Object connection,
                                     MessageBuffer* buffers, uint32_t user_data,
                                     uint32_t priority);
// mode 1 waits for a completed receive; any other mode only looks.
Error ProcessCallbackEvent(CallbackService* service, uint32_t mode);
Error RemoveReceiveCallback(CallbackService* service, ReceiveCallback* callback);
uint32_t CompletionRoutine(uint32_t user_word, uint32_t* a, uint32_t* b, uint32_t* c);
Error GetCallbackBuffers(ReceiveCallback* callback, MessageBuffer** list);
Error GetCallbackData(ReceiveCallback* callback, uint32_t* word);
Error GetCallbackConnection(ReceiveCallback* callback, Object* connection);
// The number of callbacks on the service's list (taken under its lock).
uint32_t CountReceiveCallbacks(CallbackService* service);
