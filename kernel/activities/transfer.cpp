// The message transfer engine.  One run walks the sender's and the receiver's MessageBuffer
// lists in step, one entry of each at a time, until a status changes, the sender's list ends,
// a request reaches its last input, or a reschedule is due.  Nothing of a run is kept outside
// the two activities' List words and the receiver's entries, so the next run picks up where
// this one stopped.
#include "kernel/activities/transfer.h"

#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/objects/types.h"
#include "kernel/memory/user_memory.h"

namespace {

constexpr uint32_t kEntryBytes = sizeof(MessageBuffer);
// A run restarts the watchdog (and so lets the board deliver interrupts) after this many
// entries: a list that continues into itself must not hold the processor.
constexpr uint32_t kEntriesPerWatchdogKick = 16;

void* Host(uint32_t physical) { return reinterpret_cast<void*>(uintptr_t(physical)); }
uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t TypeOf(const MessageBuffer* entry) { return entry->Flags & kBufferTypeMask; }

bool HasFlag(const KernelObject* activity, uint32_t flag) {
  return (activity->StateFlags & flag) != 0;
}

// One end of the transfer as this run sees it.
struct Side {
  KernelObject* activity;
  AddressSpaceRecord* space;  // 0: its task has no AddressSpace any more
  Error status;
  bool fault_waits;  // a fault of this side went to a handler, which will resume the transfer
};

// A fault on this side's memory is offered to its AddressSpace's fault handler.  The side
// takes the translation's error; when a handler took the fault, the finish parks both ends
// at TransferringMessage until it is handled.  When nobody took it the error stands as the
// side's outcome: parking the transfer then would wait for a resume that never comes.
void Fault(Side* side, uint32_t address, uint32_t access, Error error) {
  side->status = error;
  side->fault_waits = false;
  if (!DeliverAddressFault || !side->space->Object) return;
  int32_t answer =
      DeliverAddressFault(side->space->Object, address, access, side->activity, true, error);
  side->fault_waits = AddressFaultTaken(answer);
}

bool IsFaultStatus(Error status) {
  return status == AddressFault || status == InsufficientPermissions;
}

// The current entry of a list.  An entry that lies in one page (and is word aligned) is used
// in place; one that runs over a page end is copied into buffer and written back to its two
// pieces after the step.
struct EntryView {
  MessageBuffer* entry;
  MessageBuffer buffer;
  uint32_t first, second;  // physical addresses of the pieces of a copied entry
  uint32_t first_length;   // 0: used in place
};

bool FetchEntry(Side* side, uint32_t address, uint32_t access, uint32_t fault_access,
                EntryView* view) {
  view->first_length = 0;
  view->entry = nullptr;
  AddressSpaceRecord* space = side->space;
  uint32_t physical = address, left = 0xffffffffu;
  if (space->Virtual) {
    Error error = TranslateUserAddress(space, address, access, &physical, &left);
    if (error != Success) {
      Fault(side, address, fault_access, error);
      return false;
    }
  } else if (address == 0) {
    // A continuation to nowhere in a kernel list; page 0 is never memory.
    Fault(side, address, fault_access, AddressFault);
    return false;
  }
  if (left >= kEntryBytes && (physical & 3) == 0) {
    view->entry = static_cast<MessageBuffer*>(Host(physical));
    return true;
  }
  view->first = physical;
  view->first_length = Min(left, kEntryBytes);
  view->second = physical + view->first_length;
  if (view->first_length < kEntryBytes) {
    uint32_t rest_left;
    Error error = TranslateUserAddress(space, address + view->first_length, access, &view->second,
                                       &rest_left);
    if (error != Success) {
      Fault(side, address + view->first_length, fault_access, error);
      return false;
    }
  }
  auto* bytes = reinterpret_cast<uint8_t*>(&view->buffer);
  memcpy(bytes, Host(view->first), view->first_length);
  memcpy(bytes + view->first_length, Host(view->second), kEntryBytes - view->first_length);
  view->entry = &view->buffer;
  return true;
}

void WriteBack(const EntryView* view) {
  if (!view->entry || !view->first_length) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&view->buffer);
  memcpy(Host(view->first), bytes, view->first_length);
  memcpy(Host(view->second), bytes + view->first_length, kEntryBytes - view->first_length);
}

void CutPeerLink(KernelObject* sender, KernelObject* receiver) {
  SetActivityPeer(sender, nullptr);
  SetActivityPeer(receiver, nullptr);
}

// A side whose outcome is final: a Synchronous activity only keeps the status, which its trap
// returns; any other is completed.
void EndSide(KernelObject* activity, Error status) {
  if (HasFlag(activity, kActivitySynchronous))
    StoreActivityStatus(activity, status);
  else
    CompleteActivity(activity, status);
}

enum StepResult { kStepDone, kStepStop, kStepPreempted };

// Data from the sender's buffer into the receiver's, in pieces of at most 128 bytes that never
// cross a page of either side, from where the receiver's Transferred word says the last run
// stopped.  Translated here rather than through CopyBetweenAddressSpaces because the engine
// must know whether a fault handler took a fault.
StepResult CopyData(Side* s, Side* r, const MessageBuffer* from, MessageBuffer* to,
                    uint32_t total) {
  while (to->Transferred < total) {
    uint32_t done = to->Transferred;
    uint32_t source, source_left, destination, destination_left;
    Error error =
        TranslateUserAddress(s->space, from->Address + done, kAccessRead, &source, &source_left);
    if (error != Success) {
      Fault(s, from->Address + done, kAccessRead, error);
      return kStepStop;
    }
    error = TranslateUserAddress(r->space, to->Address + done, kAccessWrite, &destination,
                                 &destination_left);
    if (error != Success) {
      Fault(r, to->Address + done, kAccessWrite, error);
      return kStepStop;
    }
    uint32_t piece = Min(Min(kCopyPiece, total - done), Min(source_left, destination_left));
    memmove(Host(destination), Host(source), piece);
    to->Transferred = done + piece;
    BSP_KickWatchdog();
    if (to->Transferred < total && RescheduleDue()) return kStepPreempted;
  }
  return kStepDone;
}

// The slot a handle names, without resolving Links or checking states; 0 for an index
// outside the table.
KernelObject* SlotOf(AddressSpaceRecord* space, Object handle) {
  if (!space->Virtual) return reinterpret_cast<KernelObject*>(uintptr_t(handle));
  return LookupObjectIndex(space, handle);
}

// Which side an error of an object move or link concerns: only a full table and a progress
// word that names no slot are the receiver's.
void AssignObjectError(Side* s, Side* r, Error error) {
  if (error == ObjectTableIsFull || error == NotRestartable)
    r->status = error;
  else
    s->status = error;
}

StepResult MoveObject(Side* s, Side* r, const MessageBuffer* from, MessageBuffer* to,
                      uint32_t type) {
  if (from->Address == 0) {
    to->Address = 0;
    to->Transferred = 1;
    return kStepDone;
  }
  // The receiver's word holds the destination handle of a move that was preempted, and only
  // then: a list used again still holds the Object an earlier message brought, which must
  // not be taken for a move in progress.
  Object progress = 0;
  if (type == kBufferObjectMoved && to->Address) {
    KernelObject* source = SlotOf(s->space, from->Address);
    KernelObject* named = SlotOf(r->space, to->Address);
    if (source && named && (source->StateFlags & kObjectBeingMoved) &&
        source->MovePartner == named)
      progress = to->Address;
  }
  Error error = TransferObjectArgument(s->space, from->Address, r->space, &progress,
                                       type == kBufferObjectByHandle, false);
  to->Address = progress;
  if (error == Preempted) return kStepPreempted;
  if (error != Success) {
    AssignObjectError(s, r, error);
    return kStepStop;
  }
  to->Transferred = 1;
  return kStepDone;
}

KernelObject* ResolveRegion(Side* side, Object handle) {
  Error error;
  KernelObject* region = ResolveObject(side->space, handle, &error, false);
  if (!region) {
    side->status = error;
    return nullptr;
  }
  if (!IsClass(region, kClassMemoryRegion)) {
    side->status = IncorrectObjectType;
    return nullptr;
  }
  return region;
}

StepResult MapRegion(Side* s, Side* r, const MessageBuffer* from, MessageBuffer* to) {
  if (!r->space->Virtual && to->Address == 0) {
    // A kernel receiver without a region of its own gets a Link to the sender's.
    Object link = 0;
    Error error = TransferObjectArgument(s->space, from->Address, r->space, &link, true, true);
    if (error != Success) {
      AssignObjectError(s, r, error);
      return kStepStop;
    }
    to->Address = link;
    to->Transferred = 1;
    return kStepDone;
  }
  KernelObject* source = ResolveRegion(s, from->Address);
  KernelObject* destination = ResolveRegion(r, to->Address);
  if (!source || !destination) return kStepStop;
  Error error =
      MapRegionIntoRegion ? MapRegionIntoRegion(source, destination) : KernelCallNotImplemented;
  if (error == Preempted) return kStepPreempted;
  if (error != Success) {
    bool senders = error == NotAPhysicalMemoryRegion ||
                   error == PhysicalMemoryRegionIsNotMappable ||
                   error == CannotMapToPhysicalMemoryRegionAddress ||
                   error == PhysicalMemoryRegionIsFromTheWrongPhysicalSpace;
    (senders ? s : r)->status = error;
    return kStepStop;
  }
  to->Transferred = 1;
  return kStepDone;
}

bool IsSendableType(uint32_t type) {
  return type == kBufferValue || type == kBufferData || type == kBufferObjectMoved ||
         type == kBufferObjectByHandle || type == kBufferRegionMapping;
}

// A receive-any entry takes the sender's type.  Data fills the front of its buffer; unless it
// is the receiver's last entry, the entry behind it becomes a receive-any entry for the rest.
// Any other type takes no room, so a receive-any entry behind it that has no buffer of its own
// (a list prepared with one buffer in its first entry) is given the whole buffer: a request of
// values and then data still finds the buffer for its data.
bool TakeSendersType(Side* r, const MessageBuffer* from, MessageBuffer* to, uint32_t type,
                     uint32_t to_address) {
  if (type != kBufferData && !(to->Flags & kBufferLast) && to->Length) {
    EntryView next;
    if (!FetchEntry(r, to_address + kEntryBytes, kAccessRead | kAccessWrite, kAccessWrite, &next))
      return false;
    if (TypeOf(next.entry) == kBufferReceiveAny && next.entry->Length == 0) {
      next.entry->Address = to->Address;
      next.entry->Length = to->Length;
      WriteBack(&next);
    }
  }
  if (type == kBufferData) {
    uint32_t amount = Min(to->Length, from->Length);
    if (!(to->Flags & kBufferLast)) {
      EntryView next;
      if (!FetchEntry(r, to_address + kEntryBytes, kAccessRead | kAccessWrite, kAccessWrite, &next))
        return false;
      next.entry->Flags = (next.entry->Flags & ~kBufferTypeMask) | kBufferReceiveAny;
      next.entry->Address = to->Address + amount;
      next.entry->Length = to->Length - amount;
      WriteBack(&next);
    }
    to->Length = amount;
  } else {
    to->Address = 0;
    to->Length = 0;
  }
  to->Flags = (to->Flags & ~kBufferTypeMask) | type;
  return true;
}

// Moves one pair of entries (types already known to be sendable).
StepResult MoveEntry(Side* s, Side* r, const MessageBuffer* from, MessageBuffer* to,
                     uint32_t to_address) {
  uint32_t type = TypeOf(from);
  if (TypeOf(to) == kBufferReceiveAny) {
    if (!TakeSendersType(r, from, to, type, to_address)) return kStepStop;
  } else if (TypeOf(to) != type &&
             !(type == kBufferObjectByHandle && TypeOf(to) == kBufferObjectMoved)) {
    r->status = IncompatibleBufferTypes;
    return kStepStop;
  }
  bool send_only = HasFlag(s->activity, kActivitySendOnly);
  switch (type) {
    case kBufferValue:
      to->Address = from->Address;
      to->Length = from->Length;
      to->Transferred = 1;
      return kStepDone;
    case kBufferObjectMoved:
    case kBufferObjectByHandle:
    case kBufferRegionMapping:
      if (send_only) {
        // A send-only activity carries values and data, never objects.
        s->status = r->status = TransferFailed;
        return kStepStop;
      }
      return type == kBufferRegionMapping ? MapRegion(s, r, from, to)
                                          : MoveObject(s, r, from, to, type);
    default: {  // data
      uint32_t already = Min(to->Transferred, to->Length);
      uint32_t total = Min(from->Length, to->Length);
      if (already > total) {
        r->status = TransferredFieldTooLarge;
        return kStepStop;
      }
      to->Transferred = already;
      StepResult result = CopyData(s, r, from, to, total);
      if (result != kStepDone) return result;
      if (from->Length > to->Length) {
        if (!(to->Flags & kBufferMayTruncate)) r->status = BufferOverRun;
        to->Transferred = from->Length;
        if (r->status != TransferringMessage) return kStepStop;
      }
      return kStepDone;
    }
  }
}

// The end of a run: statuses become outcomes, the peer link is cut or kept.
Error Finish(Side* s, Side* r) {
  KernelObject* sender = s->activity;
  KernelObject* receiver = r->activity;
  if ((s->fault_waits && IsFaultStatus(s->status)) ||
      (r->fault_waits && IsFaultStatus(r->status))) {
    // The fault's handler resumes the transfer once it has dealt with the fault.
    SetActivityStatus(sender, TransferringMessage);
    SetActivityStatus(receiver, TransferringMessage);
    return Preempted;
  }
  if (s->status == TransferringMessage && r->status == TransferringMessage) return Preempted;

  bool sender_synchronous = HasFlag(sender, kActivitySynchronous);
  bool sender_send_only = HasFlag(sender, kActivitySendOnly);
  bool receiver_synchronous = HasFlag(receiver, kActivitySynchronous);
  // A side whose trap returns (or a send-only sender, which nobody waits for) cannot be
  // continued, so its peer fails instead of waiting.
  if (s->status == TransferringMessage && receiver_synchronous) s->status = TransferFailed;
  if (r->status == TransferringMessage && (sender_synchronous || sender_send_only))
    r->status = TransferFailed;

  Error answer = Success;
  Side* sides[2] = {s, r};
  for (Side* side : sides) {
    if (side->status != TransferringMessage) {
      EndSide(side->activity, side->status);
    } else {
      SetActivityStatus(side->activity, TransferringMessage);
      answer = Preempted;
    }
  }
  bool sender_ended = s->status != TransferringMessage;
  bool receiver_ended = r->status != TransferringMessage;
  if (answer == Success || (sender_ended && (sender_synchronous || sender_send_only)) ||
      (receiver_ended && receiver_synchronous))
    CutPeerLink(sender, receiver);
  return answer;
}

}  // namespace

Error TransferMessage(KernelObject* sender, KernelObject* receiver) {
  if (ActivityList(sender) == 0) {
    // A message without content.
    EndSide(sender, Success);
    EndSide(receiver, Success);
    CutPeerLink(sender, receiver);
    return Success;
  }
  Side s = {sender, ActivityListSpace(sender), ActivityStatus(sender), false};
  Side r = {receiver, ActivityListSpace(receiver), ActivityStatus(receiver), false};
  constexpr uint32_t kClosing = kObjectBeingClosed | kObjectUseless;
  if (HasFlag(sender, kClosing)) s.status = OtherEndOfTransferClosed;
  if (ActivityList(receiver) == 0) r.status = NotEnoughBuffers;
  if (HasFlag(receiver, kClosing)) r.status = OtherEndOfTransferClosed;
  if (!s.space || !AddressSpaceIsUsable(s.space)) s.status = AddressSpaceIsUseless;
  if (!r.space || !AddressSpaceIsUsable(r.space)) r.status = AddressSpaceIsUseless;

  uint32_t entries = 0;
  while (s.status == TransferringMessage && r.status == TransferringMessage) {
    uint32_t from_address = ActivityList(sender);
    uint32_t to_address = ActivityList(receiver);
    EntryView from_view, to_view;
    if (!FetchEntry(&s, from_address, kAccessRead, kAccessRead, &from_view)) break;
    if (!FetchEntry(&r, to_address, kAccessRead | kAccessWrite, kAccessWrite, &to_view)) break;
    const MessageBuffer* from = from_view.entry;
    MessageBuffer* to = to_view.entry;

    if (TypeOf(from) == kBufferValue && TypeOf(to) == kBufferValue && (from->Flags & kBufferLast) &&
        !(to->Flags & kBufferUserErrorWait)) {
      // A message that ends in a pair of values finishes here.
      to->Address = from->Address;
      to->Length = from->Length;
      to->Transferred = 1;
      WriteBack(&to_view);
      EndSide(sender, Success);
      EndSide(receiver, Success);
      CutPeerLink(sender, receiver);
      return Success;
    }

    StepResult result = kStepDone;
    bool continued = false;
    if (TypeOf(from) == kBufferContinuation || TypeOf(to) == kBufferContinuation) {
      if (TypeOf(from) == kBufferContinuation) SetActivityList(sender, from->Address);
      if (TypeOf(to) == kBufferContinuation) SetActivityList(receiver, to->Address);
      continued = true;
    } else if (TypeOf(from) == kBufferReceiveAny) {
      s.status = CannotSendMetaDataBuffer;
      result = kStepStop;
    } else if (!IsSendableType(TypeOf(from))) {
      s.status = UnknownBufferType;
      result = kStepStop;
    } else {
      result = MoveEntry(&s, &r, from, to, to_address);
    }
    uint32_t from_flags = from->Flags;
    uint32_t to_flags = to->Flags;
    WriteBack(&to_view);
    if (result == kStepPreempted) break;
    if (result == kStepStop) break;

    if (!continued) {
      SetActivityList(sender, from_address + kEntryBytes);
      SetActivityList(receiver, to_address + kEntryBytes);
      if (from_flags & kBufferLast) {
        if ((to_flags & kBufferUserErrorWait) && !HasFlag(receiver, kActivitySynchronous)) {
          // The receiver decides how the sender's call ends (SetActivityUserError).
          r.status = WaitingForUserError;
          SetActivityList(sender, 0);
          SetActivityList(receiver, 0);
        } else {
          s.status = r.status = Success;
        }
      } else if (from_flags & kBufferLastInput) {
        if (HasFlag(sender, kActivitySendOnly)) {
          s.status = r.status = TransferFailed;
        } else {
          // The request is in; the receiver will send the reply into the rest of the
          // sender's list, from the entry behind the last one it received.
          r.status = WaitingForAReply;
          sender->StateFlags &= ~kActivitySender;
          receiver->StateFlags |= kActivitySender;
        }
      } else if (to_flags & (kBufferLast | kBufferLastInput)) {
        r.status = NotEnoughBuffers;
      }
    }
    if (++entries % kEntriesPerWatchdogKick == 0) BSP_KickWatchdog();
    if (s.status == TransferringMessage && r.status == TransferringMessage && RescheduleDue())
      break;
  }
  return Finish(&s, &r);
}
