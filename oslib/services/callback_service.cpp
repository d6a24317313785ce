// The callback service.  The event loop never walks the list: the kernel hands back the
// completed receive through its Activity's user word, which is the ReceiveCallback itself.
// The list is changed only under the service's binary Semaphore, since other tasks may add
// and remove callbacks while the serving task runs its loop.
#include "oslib/services/callback_service.h"

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/services/service_calls.h"

namespace {

Error Lock(CallbackService* service) {
  return Error(SynchronousReceive(service->Lock, nullptr));
}
Error Unlock(CallbackService* service) { return ReleaseSemaphore(service->Lock); }

void MakeEmptyList(CallbackService* service) {
  service->Head.Next = &service->Head;
  service->Head.Previous = &service->Head;
}

void LinkAtHead(CallbackService* service, ReceiveCallback* callback) {
  ReceiveCallback* first = service->Head.Next;
  callback->Next = first;
  callback->Previous = &service->Head;
  first->Previous = callback;
  service->Head.Next = callback;
}

void Unlink(ReceiveCallback* callback) {
  callback->Previous->Next = callback->Next;
  callback->Next->Previous = callback->Previous;
  callback->Next = callback->Previous = nullptr;
}

Error ArmReceive(ReceiveCallback* callback) {
  ResetMessageBuffers(callback);
  return AsynchronousReceive(callback->Activity, callback->Connection,
                             uint32_t(uintptr_t(callback->Buffers)));
}

Error NewServiceRecord(CallbackService** service, uint32_t user_word,
                       CallbackService** record) {
  if (!service) return MustNotBeNULL;
  *record = static_cast<CallbackService*>(calloc(1, sizeof(CallbackService)));
  if (!*record) return MemoryAllocationFailed;
  (*record)->UserWord = user_word;
  MakeEmptyList(*record);
  return Success;
}

// The next receive of a callback.  The other end may have closed while no receive was armed
// (between a completion and this re-arm): its close then completed nothing here, and the
// receive is refused as useless; the callback is removed as for a close that met it waiting.
Error RearmOrRemove(CallbackService* service, ReceiveCallback* callback) {
  Error error = ArmReceive(callback);
  if (error == ObjectIsUseless) return RemoveReceiveCallback(service, callback);
  return error;
}

}  // namespace

Error CreateCallbackService(CallbackService** service, Object task, uint32_t user_word) {
  CallbackService* record = nullptr;
  Error error = NewServiceRecord(service, user_word, &record);
  if (error != Success) return error;
  record->OwnTask = 1;
  record->Task = task;
  error = CreateBinarySemaphore(&record->Lock);
  if (error != Success) {
    free(record);
    *service = nullptr;
    return error;
  }
  *service = record;
  return Success;
}

Error CreateCallbackServiceTask(CallbackService** service, const CallbackServiceTable* table,
                                const char* name, uint32_t priority, uint32_t stack_size,
                                uint32_t user_word) {
  if (!name) return MustNotBeNULL;
  CallbackService* record = nullptr;
  Error error = NewServiceRecord(service, user_word, &record);
  if (error != Success) return error;
  record->OwnTask = 0;
  record->Table = table;
  error = CreateTaskWithHeapStack(priority, uint32_t(uintptr_t(&CallbackServiceTaskEntry)),
                                  stack_size, name, &record->Task);
  if (error == Success) error = SetTaskArgument(record->Task, uint32_t(uintptr_t(record)));
  if (error == Success) error = CreateBinarySemaphore(&record->Lock);
  if (error == Success) error = RunTask(record->Task);
  if (error != Success) {
    if (record->Lock) CloseObject(record->Lock);
    if (record->Task) CloseTaskWithHeapStack(record->Task);
    free(record);
    *service = nullptr;
    return error;
  }
  *service = record;
  return Success;
}

extern "C" uint32_t CallbackServiceTaskEntry() {
  uint32_t word = 0;
  Error error = GetTaskArgument(CurrentTask(), &word);
  if (error != Success) ExitCurrentTask(error);
  ExitCurrentTask(RunCallbackService(reinterpret_cast<CallbackService*>(uintptr_t(word))));
}

Error RunCallbackService(CallbackService* service) {
  if (service->Table && service->Table->Start) {
    Error error = service->Table->Start(service, service->UserWord);
    if (error != Success) return error;
  }
  for (;;) ProcessCallbackEvent(service, 1);
}

Error AddReceiveCallback(CallbackService* service, ReceiveCallback** callback,
                         const ReceiveCallbackOps* ops, Object connection, MessageBuffer* buffers,
                         uint32_t user_data) {
  return AddReceiveCallbackWithPriority(service, callback, ops, connection, buffers, user_data,
                                        kDefaultCallbackPriority);
}

Error AddReceiveCallbackWithPriority(CallbackService* service, ReceiveCallback** callback,
                                     const ReceiveCallbackOps* ops, Object connection,
                                     MessageBuffer* buffers, uint32_t user_data,
                                     uint32_t priority) {
  if (!service || !callback || !ops || !connection) return MustNotBeNULL;
  if (!ops->Message || !ops->Error) return ArgumentError;
  *callback = nullptr;
  auto* record = static_cast<ReceiveCallback*>(malloc(sizeof(ReceiveCallback)));
  if (!record) return MemoryAllocationFailed;
  record->UserData = user_data;
  record->Completion = &CompletionRoutine;
  record->Connection = connection;
  record->Buffers = buffers;
  record->Activity = 0;
  record->Ops = ops;
  record->Next = record->Previous = nullptr;

  Error error = CreateActivity(service->Task, priority, ops->Notify ? 1 : 0,
                               uint32_t(uintptr_t(record)), &record->Activity);
  if (error != Success) {
    free(record);
    return error;
  }
  error = Lock(service);
  if (error != Success) {
    CloseObject(record->Activity);
    free(record);
    return error;
  }
  LinkAtHead(service, record);
  Unlock(service);

  error = ArmReceive(record);
  if (error != Success) {
    // Taken off the list under the lock; should the lock fail the record stays listed
    // rather than leave a freed record on it.
    if (Lock(service) == Success) {
      Unlink(record);
      Unlock(service);
      CloseObject(record->Activity);
      free(record);
    }
    return error;
  }
  *callback = record;
  return Success;
}

Error ProcessCallbackEvent(CallbackService* service, uint32_t mode) {
  uint32_t word = 0, status_word = 0;
  Error error = mode == 1 ? WaitForOwnActivity(&word, &status_word)
                          : CheckForOwnActivity(&word, &status_word);
  if (error != Success) return error;
  auto* callback = reinterpret_cast<ReceiveCallback*>(uintptr_t(word));
  if (!callback) return Failure;
  Error status = GetActivityStatus(callback->Activity);
  switch (status) {
    case Success:
      if (callback->Ops->Message(callback, callback->UserData, 0, 0) == 0)
        return RearmOrRemove(service, callback);
      return RemoveReceiveCallback(service, callback);
    case OtherEndOfTransferClosed:
    case TransferFailed:
    case OtherEndOfTransferAborted:
      return RemoveReceiveCallback(service, callback);
    default:
      if (callback->Ops->Error(callback, callback->UserData, uint32_t(status), 0) == 0)
        return ResumeActivity(callback->Activity);
      CancelActivity(callback->Activity, nullptr);
      return RearmOrRemove(service, callback);
  }
}

Error RemoveReceiveCallback(CallbackService* service, ReceiveCallback* callback) {
  if (!service || !callback) return MustNotBeNULL;
  CancelActivity(callback->Activity, nullptr);
  if (callback->Ops->Closed) callback->Ops->Closed(callback, callback->UserData, 0, 0);
  Error error = Lock(service);
  if (error != Success) return error;
  Unlink(callback);
  error = Unlock(service);
  if (error != Success) return error;
  CloseObject(callback->Activity);
  CloseObject(callback->Connection);
  free(callback);
  return Success;
}

uint32_t CompletionRoutine(uint32_t user_word, uint32_t*, uint32_t* b, uint32_t* c) {
  auto* callback = reinterpret_cast<ReceiveCallback*>(uintptr_t(user_word));
  if (callback && callback->Ops->Notify)
    callback->Ops->Notify(callback, callback->UserData, uint32_t(uintptr_t(b)),
                          uint32_t(uintptr_t(c)));
  return 0;
}

Error GetCallbackBuffers(ReceiveCallback* callback, MessageBuffer** list) {
  if (!callback || !list) return MustNotBeNULL;
  *list = callback->Buffers;
  return Success;
}

Error GetCallbackData(ReceiveCallback* callback, uint32_t* word) {
  if (!callback || !word) return MustNotBeNULL;
  *word = callback->UserData;
  return Success;
}

Error GetCallbackConnection(ReceiveCallback* callback, Object* connection) {
  if (!callback || !connection) return MustNotBeNULL;
  *connection = callback->Connection;
  return Success;
}

uint32_t CountReceiveCallbacks(CallbackService* service) {
  if (!service || Lock(service) != Success) return 0;
  uint32_t n = 0;
  for (ReceiveCallback* c = service->Head.Next; c != &service->Head; c = c->Next) n++;
  Unlock(service);
  return n;
}
