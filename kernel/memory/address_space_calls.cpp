// The AddressSpace class's dispatcher operations: each reads its inputs from the call's frame
// and runs the operation of the object tables, object mechanics or memory access.
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_table.h"
#include "kernel/memory/user_memory.h"

namespace calls {

Error EndCloseObject(CallFrame& f) {
  // The output entry is handed over whenever the caller asks for an output at all.
  Object* output = f.V(1) ? reinterpret_cast<Object*>(&f.Out[0]->Address) : nullptr;
  return ::EndCloseObject(f.Self, f.V(0), f.V(1), output);
}

Error TakeObjectFromAddressSpace(CallFrame& f) {
  return ::TakeObjectFromAddressSpace(f.Self, f.V(0), f.OutObject(0));
}

Error MoveObjectToIndex(CallFrame& f) { return ::MoveObjectToIndex(f.Self, f.V(0), f.V(1)); }

Error CreateLink(CallFrame& f) { return ::CreateLink(f.Self, f.V(0), f.OutObject(0)); }

Error GetAddressFaultCount(CallFrame& f) { return ::GetAddressFaultCount(f.Self, f.OutWord[0]); }

Error GetObjectTableSize(CallFrame& f) { return ::GetObjectTableSize(f.Self, f.OutWord[0]); }

Error SetObjectTableSize(CallFrame& f) { return ::SetObjectTableSize(f.Self, f.V(0)); }

Error BeginCloseObject(CallFrame& f) { return ::BeginCloseObject(f.Self, f.V(0), f.V(1)); }

Error GetPhysicalAddress(CallFrame& f) {
  // The done count is the second word of the entry after the output, advanced in place.
  return ::GetPhysicalAddress(f.Self, f.V(0), f.V(1), f.OutWord[0], f.InSecondWord(2));
}

Error AddressSpaceExtensionCall(CallFrame&) { return KernelCallNotImplemented; }

Error GetAddressSpaceUniqueId(CallFrame& f) { return ::GetAddressSpaceUniqueId(f.Self, f.OutWord[0]); }

Error BootAddressSpaceOperation(CallFrame& f) { return ::BootAddressSpaceOperation(f.Self); }

Error GetFreePageCount(CallFrame& f) { return ::GetFreePageCount(f.Self, f.OutWord[0]); }

Error SettleObjectAtIndex(CallFrame& f) { return ::SettleObjectAtIndex(f.Self, f.V(0)); }

Error FillAddressSpaceRange(CallFrame& f) {
  return FillAddressSpaceMemory(SpaceOfObject(f.Self), f.InWord(0), f.InWord(1),
                                uint8_t(f.V(2)), kCopyRestartable, nullptr);
}

Error ReadAddressSpaceMemory(CallFrame& f) {
  MessageBuffer* buffer = f.Out[0];
  return CopyBetweenAddressSpaces(SpaceOfObject(f.Self), f.InWord(0), f.Caller, &buffer->Address,
                                  &buffer->Length, kCopyRestartable, nullptr);
}

Error WriteAddressSpaceMemory(CallFrame& f) {
  MessageBuffer* buffer = f.In[1];
  return CopyBetweenAddressSpaces(f.Caller, &buffer->Address, SpaceOfObject(f.Self), f.InWord(0),
                                  &buffer->Length, kCopyRestartable, nullptr);
}

Error GetUnusedObjectIndex(CallFrame& f) { return ::GetUnusedObjectIndex(f.Self, f.OutWord[0]); }

Error GetKernelMaximumTransferUnit(CallFrame& f) {
  return ::GetKernelMaximumTransferUnit(f.Self, f.OutWord[0]);
}

Error GetFirstMemoryRegion(CallFrame& f) { return ::GetFirstMemoryRegion(f.Self, f.OutObject(0)); }

Error CompareObjects(CallFrame& f) { return ::CompareObjects(f.Self, f.V(0), f.V(1)); }

}  // namespace calls
