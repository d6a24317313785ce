// The chain runner is the kernel handler of every forwarded vector; its argument is the
// vector's index in the chain table.
#include "bsp/interrupts/exception_forwarder.h"

#include "bsp/interrupts/interrupt_controller.h"
#include "kernel/processor/exception.h"

namespace {

constexpr uint32_t kChains = kVectorLimit - 32;
ForwardedInterruptHandler* chains[kChains];

int RunChain(ExceptionFrame* frame, uint32_t index) {
  if (index >= kChains) return 1;
  for (ForwardedInterruptHandler* group = chains[index]; group; group = group->NextGroup) {
    ForwardedInterruptHandler* first = group->Turn ? group->Turn : group;
    ForwardedInterruptHandler* h = first;
    do {
      if (h->Routine(frame, h) == 0) {
        group->Turn = h->Next;
        return 0;
      }
      h = h->Next;
    } while (h != first);
  }
  return 1;
}

}  // namespace

Error InstallForwardedInterruptHandler(ForwardedInterruptHandler* handler) {
  if (handler->Vector < 32 || handler->Vector >= kVectorLimit) return ArgumentError;
  uint32_t index = handler->Vector - 32;
  if (!chains[index]) SetExceptionHandler(handler->Vector, RunChain, index, "exception forwarder");
  ForwardedInterruptHandler** link = &chains[index];
  while (*link && (*link)->Priority > handler->Priority) link = &(*link)->NextGroup;
  ForwardedInterruptHandler* group = *link;
  if (group && group->Priority == handler->Priority) {
    handler->NextGroup = nullptr;
    handler->Turn = nullptr;
    handler->Next = group->Next;
    group->Next = handler;
    return Success;
  }
  handler->Next = handler;
  handler->Turn = handler;
  handler->NextGroup = group;
  *link = handler;
  return Success;
}

Error SetForwardedInterruptEnabled(ForwardedInterruptHandler* handler, uint32_t on) {
  if (handler->Vector < 32) return ArgumentError;
  Error e = on ? EnableInterrupt(handler->Vector) : DisableInterrupt(handler->Vector);
  return e == ArgumentError ? ArgumentError : Success;
}
