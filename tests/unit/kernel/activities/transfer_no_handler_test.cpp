// No fault handler waits on the AddressSpace: a fault ends the faulting side with the
// translation's error instead of leaving both ends waiting for a handler that does not exist,
// and the space counts the fault.
#include <gtest/gtest.h>

#include "kernel/activities/transfer.h"
#include "kernel/memory/user_memory.h"
#include "tests/unit/kernel/activities/transfer_world.h"

namespace {

MessageBuffer kernel_list[2];
uint8_t kernel_bytes[16];

TEST(TransferWithoutFaultHandler, FaultingSideEndsAndItsPeerFollowsTheFinishRules) {
  struct Row {
    const char* name;
    uint32_t sender_flags;
    Error answer, receiver_status;
    bool linked;
  } const rows[] = {
      {"asynchronous sender", 0, Preempted, TransferringMessage, true},
      {"synchronous sender", kActivitySynchronous, Success, TransferFailed, false},
      {"send-only sender", kActivitySendOnly, Success, TransferFailed, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuildTransferWorld();
    WriteUserEntries(kUserPage0, {MessageBuffer{0x81, kUserUnmapped, 16, 0}});
    kernel_list[0] = MessageBuffer{0x81, Phys(kernel_bytes), 16, 0};
    KernelObject* sender = MakeActivity(Tw.user_task, row.sender_flags, kUserPage0);
    KernelObject* receiver = MakeActivity(nullptr, 0, Phys(kernel_list));
    LinkPeers(sender, receiver);
    uint32_t faults = Tw.user->FaultCount;
    EXPECT_EQ(TransferMessage(sender, receiver), row.answer);
    EXPECT_EQ(Tw.user->FaultCount, faults + 1);
    EXPECT_EQ(ActivityStatus(sender), AddressFault);
    EXPECT_EQ(ActivityStatus(receiver), row.receiver_status);
    EXPECT_EQ(Linked(sender, receiver), row.linked);
  }
}

}  // namespace
