// The kernel call interface: what happens between a task's system-call trap and its return.
// A trap is a builtin call (console output and host I/O for the library's standard streams)
// or a kernel call on an object: resolved in the caller's table, its CallBlock copied in (or
// used in place), dispatched to the object's class, and copied back.
#pragma once

#include <stdint.h>

#include "kernel/hooks/agent_hooks.h"  // AgentHostSystemCall
#include "kernel/objects/error.h"
#include "kernel/objects/types.h"
#include "kernel/hooks/console_hooks.h"

struct KernelObject;
struct TaskRecord;

// The calling site of the last kernel call (a trap's r7, or a kernel-space form's return
// address); saved and restored around the runs of kernel callbacks.
extern uint32_t KernelLastCaller;

// The builtin-call form 0x000N000M, N 1 to 7.
inline bool IsBuiltinCode(uint32_t r3) {
  return (r3 & 0x00070000u) != 0 && (r3 & 0xfff8fff0u) == 0;
}

constexpr uint32_t kBuiltinWrite = 0x40001;
constexpr uint32_t kBuiltinClose = 0x20005;
constexpr uint32_t kBuiltinHostClock = 0x1000E;  // the host's time of day, in seconds
constexpr uint32_t kConsoleDescriptor = 0xffffdffd;
constexpr uint32_t kConsoleSinkDescriptor = 0xffffdffe;
constexpr int32_t kErrnoBadAddress = 14;
// The errno of an operation that nothing on this system serves: host I/O while no debug agent
// is linked to pass it to a host.
constexpr int32_t kErrnoNotSupported = 89;

// The system-call entry: r3-r7 of the trap (on this machine eax, edx, ecx, ebx and esi of the
// task's saved context).  Answers the trap result.
int32_t SystemCallEntry(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7);
int32_t BuiltinCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3);
// The same call made by kernel code as a function (the kernel's own C library): no trap returns,
// so nothing is completed into a task's registers; the answer is the value word and the result
// record.  A posted completion would land on whichever task is current when the main loop runs,
// and a kernel task parked there keeps its pending answer in those registers.  A kernel task
// whose call goes to the host debugger waits for the answer in TaskStatus 13; code that runs
// outside a task is answered by the kernel.
int32_t DirectBuiltinCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3);
// The test board's host-file device (tests/machine/posixfs_common): answers a host call that
// no host debugger takes, leaving the host's errno in BuiltinCallResult.
int32_t HostFileDeviceCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3)
    __attribute__((weak));
int32_t CallObject(Object handle, uint32_t list, uint32_t mode);
int32_t ExecuteKernelCall(KernelObject* object, uint32_t block_address, Object* object_word);

// The one result record of builtin calls, completed into the caller's registers by the
// "BuiltinSyscallCallBack" callback.
struct BuiltinResult {
  int32_t Value;
  int32_t Errno;
};
extern BuiltinResult BuiltinCallResult;

// Bound weakly: the send and receive of activities (the console's and the debug agent's
// hooks are in kernel/hooks).
int32_t SynchronousSendCall(KernelObject* object, uint32_t list, bool no_wait)
    __attribute__((weak));
int32_t SynchronousReceiveCall(KernelObject* object, uint32_t list) __attribute__((weak));
