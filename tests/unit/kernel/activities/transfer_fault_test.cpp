// Faults on a transfer's lists and buffers: offered to the AddressSpace's fault handler; the
// transfer waits for the handler when one took the fault, and ends the faulting side when
// nobody did.
#include <gtest/gtest.h>

#include <string.h>

#include "kernel/scheduling/scheduler.h"
#include "kernel/activities/transfer.h"
#include "kernel/memory/user_memory.h"
#include "tests/unit/kernel/activities/fault_handler_fake.h"
#include "tests/unit/kernel/activities/transfer_world.h"

namespace {

MessageBuffer E(uint32_t flags, uint32_t a = 0, uint32_t b = 0) {
  return MessageBuffer{flags, a, b, 0};
}

// The flag test converts to bool, so the result is true whichever bit the flag occupies.
bool Ready(const KernelObject* activity) { return activity->StateFlags & kActivityReady; }

// The first two values make the user task the sender; the other three make it the receiver. The
// peer is then a kernel activity without a task.
enum Where { kSenderData, kSenderList, kReceiverList, kReceiverListReadOnly, kReceiverData };

// One case: where the fault lies and how both sides are set up, then what TransferMessage returns
// and the state it leaves behind.
struct Row {
  const char* name;
  Where where;
  int32_t handler_answer;  // TransferringMessage: the handler took the fault
  uint32_t sender_flags, receiver_flags;
  Error answer, sender_status, receiver_status;
  bool linked;
  uint32_t address, access;  // what the handler was offered
  bool sender_faulted;
};

MessageBuffer kernel_send[4], kernel_receive[4];
uint8_t kernel_bytes[64];

// An untaken fault ends the faulting side with the fault's own error, not the handler's answer:
// ReceiveActivityClosed still leaves AddressFault. If that side is synchronous, the link is cut,
// the peer ends with TransferFailed and the call returns Success. Otherwise the pair stays linked,
// the peer keeps TransferringMessage and the call returns Preempted, as it does when the handler
// takes the fault.
TEST(TransferFaults, OfferedToTheHandlerAndSettledByItsAnswer) {
  const uint32_t sync = kActivitySynchronous;
  const Row rows[] = {
      {"sender's buffer, handler takes it", kSenderData, TransferringMessage, 0, 0, Preempted,
       TransferringMessage, TransferringMessage, true, kUserUnmapped, kAccessRead, true},
      {"sender's list, handler takes it", kSenderList, TransferringMessage, sync, sync,
       Preempted, TransferringMessage, TransferringMessage, true, kUserUnmapped, kAccessRead,
       true},
      {"sender's buffer, no receiver", kSenderData, NoReceivesOutstanding, 0, 0, Preempted,
       AddressFault, TransferringMessage, true, kUserUnmapped, kAccessRead, true},
      {"sender's buffer, no receiver, synchronous sender", kSenderData, NoReceivesOutstanding,
       sync, 0, Success, AddressFault, TransferFailed, false, kUserUnmapped, kAccessRead, true},
      {"receiver's list read-only, handler takes it", kReceiverListReadOnly,
       TransferringMessage, 0, 0, Preempted, TransferringMessage, TransferringMessage, true,
       kUserReadOnly, kAccessWrite, false},
      {"receiver's list read-only, no receiver", kReceiverListReadOnly, NoReceivesOutstanding,
       0, 0, Preempted, TransferringMessage, InsufficientPermissions, true, kUserReadOnly,
       kAccessWrite, false},
      {"receiver's list, handler closed, synchronous receiver", kReceiverList,
       ReceiveActivityClosed, 0, sync, Success, TransferFailed, AddressFault, false,
       kUserUnmapped, kAccessWrite, false},
      {"receiver's buffer, handler list malformed", kReceiverData,
       ImproperFormatForAddressFault, 0, sync, Success, TransferFailed,
       InsufficientPermissions, false, kUserReadOnly, kAccessWrite, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a new world, because the transfer before it changed statuses and links.
    BuildTransferWorld();
    // Clearing the record restarts the offer count, which the check for exactly one offer relies
    // on.
    memset(&LastFault, 0, sizeof LastFault);
    FaultAnswer = row.handler_answer;
    KernelObject* sender;
    KernelObject* receiver;
    bool user_sender = row.where == kSenderData || row.where == kSenderList;
    if (user_sender) {
      // For kSenderList this entry plays no part, since the list address passed below is itself
      // unmapped.
      WriteUserEntries(kUserPage0, {E(0x81, kUserUnmapped, 16)});
      kernel_receive[0] = E(0x81, Phys(kernel_bytes), 16);
      sender = MakeActivity(Tw.user_task, row.sender_flags,
                            row.where == kSenderList ? kUserUnmapped : kUserPage0);
      receiver = MakeActivity(nullptr, row.receiver_flags, Phys(kernel_receive));
    } else {
      kernel_send[0] = E(0x81, Phys(kernel_bytes), 32);
      // A buffer whose first 16 bytes are writable and whose rest lies in the read-only page.
      WriteUserEntries(kUserPage0, {E(0x81, kUserReadOnly - 0x10, 32)});
      // The two list cases put the list itself at a bad address; kReceiverData keeps a good list,
      // so the fault comes from the buffer it names.
      uint32_t list = row.where == kReceiverList           ? kUserUnmapped
                      : row.where == kReceiverListReadOnly ? kUserReadOnly
                                                           : kUserPage0;
      sender = MakeActivity(nullptr, row.sender_flags, Phys(kernel_send));
      receiver = MakeActivity(Tw.user_task, row.receiver_flags, list);
    }
    LinkPeers(sender, receiver);
    EXPECT_EQ(TransferMessage(sender, receiver), row.answer);
    EXPECT_EQ(ActivityStatus(sender), row.sender_status);
    EXPECT_EQ(ActivityStatus(receiver), row.receiver_status);
    EXPECT_EQ(Linked(sender, receiver), row.linked);
    if (!row.linked) {
      EXPECT_TRUE(Unlinked(sender, receiver));
    }
    // Whoever waits, waits off its queues.
    if (ActivityStatus(sender) == TransferringMessage) {
      EXPECT_FALSE(Ready(sender));
    }
    if (ActivityStatus(receiver) == TransferringMessage) {
      EXPECT_FALSE(Ready(receiver));
    }

    // A fault offered twice within one transfer would show up here as 2.
    EXPECT_EQ(LastFault.offers, 1);
    EXPECT_EQ(LastFault.space_object, Tw.user_object);
    EXPECT_EQ(LastFault.address, row.address);
    EXPECT_EQ(LastFault.access, row.access);
    // The offer must name the side whose memory faulted, not its peer.
    EXPECT_EQ(LastFault.activity, row.sender_faulted ? sender : receiver);
    EXPECT_TRUE(LastFault.stop);
    // The page decides the error: the read-only page gives InsufficientPermissions, the unmapped
    // one AddressFault.
    EXPECT_EQ(LastFault.error, row.address == kUserReadOnly ? InsufficientPermissions
                                                            : AddressFault);
    // The bytes before the fault stay copied, and the progress word says so.
    if (row.where == kReceiverData) {
      // The buffer starts 0x10 below kUserReadOnly, so 16 of its 32 bytes fit and the next one
      // faults at kUserReadOnly, the address expected in the row.
      EXPECT_EQ(ReadUserEntry(kUserPage0).Transferred, 16u);
    }
  }
}

}  // namespace
