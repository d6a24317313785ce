// Connection ends: creation in pairs, re-pairing an end whose partner was closed, closing
// (which releases what waits on the other end) and moving.
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/scheduling/scheduler.h"

namespace {

// Bits 0 and 1 choose independently, so 3 gives both options; higher bits are ignored.
uint32_t OptionBits(uint32_t option) {
  return ((option & 1) ? kConnectionAsynchronousOnly : 0) |
         ((option & 2) ? kConnectionArrivalOrder : 0);
}

}  // namespace

// The handles are written only once both ends exist and point at each other.
Error CreateConnection(KernelObject* space_object, uint32_t option1, uint32_t option2,
                       Object* end1, Object* end2) {
  AddressSpaceRecord* space = SpaceOfObject(space_object);
  if (space != CallerAddressSpace()) return TaskMustBeCurrentTask;
  if (!EnsureTwoUnusedObjects(space)) return ObjectTableDoesNotHaveTwoUnusedEntries;
  // At least one end must allow synchronous use, so asking for asynchronous-only on both is
  // refused.
  if ((option1 & 1) && (option2 & 1)) return NotSupported;
  Object h1 = 0, h2 = 0;
  KernelObject* a = AllocateObject(space, &h1, ClassRecord(kClassConnection));
  KernelObject* b = AllocateObject(space, &h2, ClassRecord(kClassConnection));
  if (!a || !b) {
    // The second allocation failed, so the first end is given back rather than left without a
    // peer.
    if (a) FreeObject(space, a);
    return ObjectTableDoesNotHaveTwoUnusedEntries;
  }
  for (uint32_t& w : a->ClassWords) w = 0;
  for (uint32_t& w : b->ClassWords) w = 0;
  SetClassPointer(a, kConnectionPeerWord, b);
  SetClassPointer(b, kConnectionPeerWord, a);
  a->ClassWords[kConnectionOptionsWord] = OptionBits(option1);
  b->ClassWords[kConnectionOptionsWord] = OptionBits(option2);
  if (end1) *end1 = h1;
  if (end2) *end2 = h2;
  return Success;
}

// Makes a new end in the caller's space and pairs it with an end whose former partner was closed,
// found by its index in the other space's table.
Error CreatePeerConnection(KernelObject* space_object, Object* connection,
                           Object other_space, uint32_t index) {
  AddressSpaceRecord* space = SpaceOfObject(space_object);
  if (space != CallerAddressSpace()) return TaskMustBeCurrentTask;
  Error error;
  KernelObject* other = ResolveObject(space, other_space, &error, false);
  if (!other || !IsClass(other, kClassAddressSpace)) return InvalidObject;
  AddressSpaceRecord* other_record = SpaceOfObject(other);
  KernelObject* old = LookupObjectIndex(other_record, index);
  if (!old || !old->Class) return IllegalObjectNumber;
  if (IsClass(old, kClassLink)) {
    if (old->StateFlags & kObjectStateErrorBits) return GetObjectStateError(old);
    old = LinkTarget(old);
  }
  // Accepts only the state CloseConnectionEnd leaves behind: kObjectUseless alone among the top
  // five bits, and no peer.
  if (!IsClass(old, kClassConnection) || (old->StateFlags & 0xf8000000u) != kObjectUseless ||
      ConnectionPeer(old))
    return InvalidObject;
  Object handle = 0;
  KernelObject* end = AllocateObject(space, &handle, ClassRecord(kClassConnection));
  if (!end) return ObjectTableIsFull;
  for (uint32_t& w : end->ClassWords) w = 0;
  SetClassPointer(end, kConnectionPeerWord, old);
  SetClassPointer(old, kConnectionPeerWord, end);
  // With a peer again, the old end becomes usable; it keeps its options, while the new end starts
  // with none.
  old->StateFlags &= ~0xf8000000u;
  if (connection) *connection = handle;
  return Success;
}

// Can be interrupted between waiters and called again. The peer pointers are therefore cleared
// last: they lead a repeated call back to the remaining waiters, and once they are gone it returns
// Success at once.
Error CloseConnectionEnd(KernelObject* end, Object*) {
  KernelObject* peer = ConnectionPeer(end);
  if (!peer) return Success;
  peer->StateFlags |= kObjectUseless;
  KernelObject* partner = peer->MovePartner;
  if (partner) partner->StateFlags |= kObjectUseless;
  // What waits on the other end: this end's senders (their end is gone) or its receivers.
  bool senders = peer->StateFlags & kObjectSendersQueued;
  while (KernelObject* waiter = TakeBestWaiter(peer)) {
    CompleteActivity(waiter, senders ? ObjectClosed : OtherEndOfTransferClosed);
    // Preemption is taken only if another waiter is left; after the last one the closing is
    // finished in this call. kObjectSendersQueued is still set on return, so a repeated call picks
    // the same status.
    if (BestWaiter(peer) && RescheduleDue()) return Preempted;
  }
  peer->StateFlags &= ~kObjectSendersQueued;
  SetClassPointer(peer, kConnectionPeerWord, nullptr);
  if (partner) SetClassPointer(partner, kConnectionPeerWord, nullptr);
  SetClassPointer(end, kConnectionPeerWord, nullptr);
  return Success;
}

// Points the destination at the source's peer and the peer at the destination.
Error MoveConnectionEnd(KernelObject* source, KernelObject* destination) {
  KernelObject* peer = ConnectionPeer(source);
  destination->ClassWords[kConnectionOptionsWord] = source->ClassWords[kConnectionOptionsWord];
  // The destination and its peer already name each other, so an earlier run has done the work.
  if (ConnectionPeer(destination) && ConnectionPeer(ConnectionPeer(destination)) == destination) return Success;
  SetClassPointer(destination, kConnectionPeerWord, peer);
  // The peer is redirected only while it still names the source, so a pairing made elsewhere is
  // not overwritten.
  if (peer && ConnectionPeer(peer) == source) SetClassPointer(peer, kConnectionPeerWord, destination);
  return Success;
}
