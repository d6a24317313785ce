// The IODevice calls: the dispatcher's operations, which read a call's inputs from its block
// and run the IODevice operations.
#include "kernel/calls/call_table.h"
#include "kernel/devices/iodevice.h"

namespace calls {

// A record address of 0 opens another universal IODevice, but only for a caller whose AddressSpace
// is not virtual.
Error OpenIODeviceRecord(CallFrame& f) {
  return ::OpenIODeviceRecord(f.Self, f.Caller, f.V(0), f.OutObject(0));
}

Error ReadIODeviceToMemoryRegion(CallFrame& f) {
  // The region takes position 2, so the values skip from V(1) to V(3); address 0 means the
  // region's start, length 0xffffffff the rest of it.
  return ::ReadIODeviceToMemoryRegion(f.Self, f.Caller, f.V(0), f.V(1), f.Objects[2], f.V(3),
                                      f.V(4));
}

Error WriteIODeviceFromMemoryRegion(CallFrame& f) {
  return ::WriteIODeviceFromMemoryRegion(f.Self, f.Caller, f.V(0), f.V(1), f.Objects[2], f.V(3),
                                         f.V(4));
}

Error ReadIODeviceRegister(CallFrame& f) {
  return ::ReadIODeviceRegister(f.Self, f.V(0), f.OutWord[0]);
}

Error WriteIODeviceRegister(CallFrame& f) {
  return ::WriteIODeviceRegister(f.Self, f.V(0), f.V(1));
}

Error ReadIODeviceStatus(CallFrame& f) {
  MessageBuffer* e = f.Out[0];
  // Number 0 reads the name: three characters need a Length of at least 4, and Transferred becomes
  // 4.
  return ::ReadIODeviceStatus(f.Self, f.Caller, f.V(0), e->Address, e->Length, &e->Transferred);
}

Error WriteIODeviceStatus(CallFrame& f) {
  const MessageBuffer* e = f.In[1];
  return ::WriteIODeviceStatus(f.Self, f.Caller, f.V(0), e->Address, e->Length);
}

Error GetIODeviceInterruptCount(CallFrame& f) {
  return ::GetIODeviceInterruptCount(f.Self, f.OutWord[0]);
}

Error WriteIODevice(CallFrame& f) {
  // V(2) is the list's address in the caller's space, copied in entry by entry.
  return ::WriteIODevice(f.Self, f.Caller, f.V(0), f.V(1), f.V(2));
}

Error ReadIODevice(CallFrame& f) { return ::ReadIODevice(f.Self, f.Caller, f.V(0), f.V(1), f.V(2)); }

Error ClearIODeviceInterruptCount(CallFrame& f) {
  // A count of 3 is answered and zeroed; -2 answers 0 and stays.
  return ::ClearIODeviceInterruptCount(f.Self, f.OutWord[0]);
}

}  // namespace calls
