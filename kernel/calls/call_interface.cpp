#include "kernel/calls/call_interface.h"

#include "kernel/board/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/scheduling/callback.h"
#include "kernel/processor/debug_support.h"
#include "kernel/processor/exception.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_host_call.h"
#include "kernel/memory/user_memory.h"

uint32_t KernelLastCaller;
BuiltinResult BuiltinCallResult;

namespace {

KernelCallback BuiltinCallback;
bool BuiltinCallbackReady;

void CompleteBuiltinCall(uint32_t) {
  TaskRecord* caller = CurrentTaskRecord;
  if (!caller) return;
  if (BuiltinCallResult.Errno == 0)
    SetTaskCallResult(caller, uint32_t(BuiltinCallResult.Value), 0);
  else
    SetTaskCallResult(caller, uint32_t(BuiltinCallResult.Errno), 1);
}

bool HostDebuggerAttached() { return &DebugSessionWord && DebugSessionWord != 0; }

// The console write of a builtin call.  The length and the buffer are the caller's choice, so
// every byte is read with the guarded read (an address that nothing backs answers an error
// instead of faulting the kernel, which matters for a KernelSpace caller, whose addresses are
// used as they stand), in pieces of at most 128 bytes that never cross a page, with a watchdog
// restart after each; when a reschedule is due the call ends with the count taken so far, and
// the caller (whose console write repeats with the rest until every byte is taken) continues
// from there.
void ConsoleWrite(uint32_t descriptor, uint32_t buffer, uint32_t length) {
  AddressSpaceRecord* space = CallerAddressSpace();
  bool sink = descriptor == kConsoleSinkDescriptor;
  uint32_t taken = 0;
  while (taken < length) {
    uint32_t at = buffer + taken;
    uint32_t left = space->Virtual ? kPageSize - (at & kPageMask) : 0u - at;
    uint32_t piece = length - taken;
    if (piece > kCopyPiece) piece = kCopyPiece;
    if (left && piece > left) piece = left;
    for (uint32_t i = 0; i < piece; i++) {
      uint32_t byte;
      if (SafeReadMemory(space, at + i, 1, 0, &byte) != Success) {
        BuiltinCallResult = {-1, kErrnoBadAddress};
        return;
      }
      if (!sink && ConsolePutChar) ConsolePutChar(char(byte));
    }
    taken += piece;
    BSP_KickWatchdog();
    if (taken < length && RescheduleDue()) break;
  }
  BuiltinCallResult = {int32_t(taken), 0};
}

}  // namespace

namespace {

// Answers a builtin call here, or hands it to the host debugger when may_hand_over allows it
// and the agent takes it (true: the caller now waits in TaskStatus 13 for the host's answer).
// A call the agent leaves to the kernel is the test board's host-file device's when that is
// linked, else it fails: nothing on this system serves it.
bool RouteBuiltinCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3, bool may_hand_over) {
  if (code == kBuiltinClose && a1 <= 2) {
    BuiltinCallResult = {0, 0};
  } else if (code == kBuiltinWrite &&
             (a1 == kConsoleDescriptor || a1 == kConsoleSinkDescriptor ||
              ((a1 == 1 || a1 == 2) && !HostDebuggerAttached()))) {
    ConsoleWrite(a1, a2, a3);
  } else if (may_hand_over && AgentHostSystemCall && AgentHostSystemCall(code, a1, a2, a3) == 0) {
    BuiltinCallResult = {0, 0};
    return true;
  } else if (HostFileDeviceCall) {
    // The device leaves the host's errno in the record.
    BuiltinCallResult = {0, 0};
    BuiltinCallResult.Value = HostFileDeviceCall(code, a1, a2, a3);
  } else {
    // The library reads errno 0 as success whatever the value, so the failure must carry an
    // errno of its own.
    BuiltinCallResult = {-1, kErrnoNotSupported};
  }
  return false;
}

}  // namespace

int32_t DirectBuiltinCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  // Only a kernel task can wait for the host, and only while the agent has armed the route.
  TaskRecord* task =
      KernelHostCallRoute && AgentHostSystemCall && RunningKernelTask ? RunningKernelTask() : nullptr;
  if (RouteBuiltinCall(code, a1, a2, a3, task != nullptr)) {
    // Other calls overwrite the shared record meanwhile: the answer is in the task's own.
    BuiltinCallResult = AwaitHostAnswer(task);
  }
  return BuiltinCallResult.Value;
}

int32_t BuiltinCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (!BuiltinCallbackReady) {
    InitializeKernelCallback(&BuiltinCallback, CompleteBuiltinCall, "BuiltinSyscallCallBack");
    BuiltinCallbackReady = true;
  }
  // A call handed to the host is completed by the host's answer ("sc"), not here.
  if (!RouteBuiltinCall(code, a1, a2, a3, true)) PostKernelCallback(&BuiltinCallback, 0);
  return BuiltinCallResult.Value;
}

int32_t SystemCallEntry(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7) {
  KernelLastCaller = r7;
  AddressSpaceRecord* caller = CallerAddressSpace();
  if (!caller->Virtual || IsBuiltinCode(r3)) return BuiltinCall(r3, r4, r5, r6);
  return CallObject(r3, r4, r5);
}

int32_t CallObject(Object handle, uint32_t list, uint32_t mode) {
  AddressSpaceRecord* caller = CallerAddressSpace();
  if (handle == 0) return NULLObjectSpecified;
  KernelObject* object = LookupObjectIndex(caller, handle);
  if (!object) return IllegalObjectNumber;
  if (object->StateFlags & kObjectStateErrorBits) return GetObjectStateError(object);
  if (IsClass(object, kClassLink)) {
    object = LinkTarget(object);
    if (object->StateFlags & kObjectStateErrorBits) return GetObjectStateError(object);
  }
  if (!object->Class) return ObjectIsNotInUse;
  bool connection = IsClass(object, kClassConnection);
  if (mode == kTrapExecute && !connection) return ExecuteKernelCall(object, list, &handle);
  if (mode == kTrapReceive)
    return SynchronousReceiveCall ? SynchronousReceiveCall(object, list) : KernelCallNotImplemented;
  if (connection)
    return SynchronousSendCall ? SynchronousSendCall(object, list, mode == kTrapSendIfWaiting)
                               : KernelCallNotImplemented;
  return ExecuteKernelCall(object, list, &handle);
}

int32_t ExecuteKernelCall(KernelObject* object, uint32_t block_address, Object* object_word) {
  AddressSpaceRecord* caller = CallerAddressSpace();
  alignas(16) MessageBuffer copy[kCallBlockEntries];
  MessageBuffer* block;
  bool copied = false;
  if (!caller->Virtual) {
    block = reinterpret_cast<MessageBuffer*>(uintptr_t(block_address));
  } else {
    Error error;
    block = static_cast<MessageBuffer*>(AccessUserBlock(caller, block_address, &error, nullptr, true,
                                                        true, copy, kCallBlockBytes, &copied));
    if (!block) return error;
  }
  int32_t result;
  if (block[0].Address >= 0x9e) result = UnknownSystemCall;
  else if (!object->Class->Call) result = IncorrectObjectType;
  else result = object->Class->Call(object, block, object_word);
  if (copied) {
    uint32_t at = block_address;
    Error error = CopyToAddressSpace(caller, &at, copy, kCallBlockBytes, nullptr);
    if (error != Success) result = error;
  }
  return result;
}
