// The IODevice calls.
#include "kernel/call_table.h"

namespace calls {

// The frame stays unnamed because none of these calls reads it: arguments go unchecked, and a null
// device gets the same error as a valid one.
Error OpenIODeviceRecord(CallFrame&) { return KernelCallNotImplemented; }
Error ReadIODeviceToMemoryRegion(CallFrame&) { return KernelCallNotImplemented; }
Error WriteIODeviceFromMemoryRegion(CallFrame&) { return KernelCallNotImplemented; }
// No register value is stored, so the caller must test the error before using its output word.
Error ReadIODeviceRegister(CallFrame&) { return KernelCallNotImplemented; }
Error WriteIODeviceRegister(CallFrame&) { return KernelCallNotImplemented; }
Error ReadIODeviceStatus(CallFrame&) { return KernelCallNotImplemented; }
Error WriteIODeviceStatus(CallFrame&) { return KernelCallNotImplemented; }
Error GetIODeviceInterruptCount(CallFrame&) { return KernelCallNotImplemented; }
Error WriteIODevice(CallFrame&) { return KernelCallNotImplemented; }
Error ReadIODevice(CallFrame&) { return KernelCallNotImplemented; }
// No count changes here.
Error ClearIODeviceInterruptCount(CallFrame&) { return KernelCallNotImplemented; }

}  // namespace calls
