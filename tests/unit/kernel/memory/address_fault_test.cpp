/*
 * Checks how an address fault in the user space reaches an activity waiting on that space's
 * object, and what happens when none can take it. Fault hands the fault to DeliverAddressFault,
 * and a waiting handler finds it in the four entries of message. Without a taker the fault is
 * counted, and with the stop flag it is settled on the task or on the transfer. FaultForm must
 * precede Wait, because the entries' flags decide whether the fault can be delivered.
 */
#include <gtest/gtest.h>

#include "kernel/activities/activity.h"
#include "kernel/scheduling/callback.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/memory/user_memory.h"
#include "tests/unit/kernel/activities/transfer_world.h"

namespace {

constexpr uint32_t kFaultVa = kUserUnmapped + 0x124;
// Differs from the 0x10400 passed to StartUserTask, so the exception's program counter can be told
// from that value.
constexpr uint32_t kProgramCounter = 0x10800;

// A user task running its primary activity, and a kernel activity (no task: it works on
// KernelSpace lists) that may wait as the fault handler on the user space's object.
class AddressFaultTest : public ::testing::Test {
 public:
  // Also called by the table tests before each row, to start again from a fresh world.
  // BuildTransferWorld goes first because the task comes from Tw.
  void SetUp() override {
    BuildTransferWorld();
    task = Tw.user_task;
    primary = StartUserTask(0x10400, true);
    ASSERT_NE(primary, nullptr);
    SetTaskProgramCounter(task, kProgramCounter);
    handler = MakeActivity(nullptr, 0, Phys(message));
    FaultForm();
  }

  void FaultForm() {
    // The 0x77 marks show afterwards which words a delivery wrote and which it left alone.
    for (MessageBuffer& m : message) m = MessageBuffer{0, 0x77, 0x77, 0};
    // Entry 3 ends the list, so entry 4 lies beyond what a delivery may touch.
    message[3].Flags = kBufferLast | kBufferObjectByHandle;
  }
  // A failed ASSERT here leaves only this helper; the test goes on, marked as failed.
  void Wait() { ASSERT_EQ(ActivityReceive(handler, Tw.user_object, Phys(message)), Success); }
  int32_t Fault(KernelObject* activity, uint32_t access, bool stop = false) {
    return DeliverAddressFault(Tw.user_object, kFaultVa, access, activity, stop, AddressFault);
  }

  // These must stay public: the row lambdas reach them through an AddressFaultTest pointer, which
  // C++ refuses for protected members from a derived test class.
  TaskRecord* task = nullptr;
  KernelObject* primary = nullptr;
  KernelObject* handler = nullptr;
  MessageBuffer message[5];
};

TEST_F(AddressFaultTest, AWaitingHandlerGetsTheFourEntryMessage) {
  Wait();
  int32_t answer = Fault(primary, kAccessWrite);
  EXPECT_EQ(answer, RunningTheTask) << "the answer is the faulting activity's status";
  EXPECT_TRUE(AddressFaultTaken(answer));
  EXPECT_EQ(ActivityStatus(handler), Success);
  EXPECT_EQ(ActivityList(handler), Phys(message) + 4 * sizeof(MessageBuffer));
  EXPECT_EQ(message[0].Address, 0u);
  EXPECT_EQ(message[1].Address, kFaultVa);
  EXPECT_EQ(message[2].Address, kAccessWrite);
  // The handler works on KernelSpace lists, so the handle it receives is the address of a Link's
  // slot, and the Link leads to the faulting activity.
  auto* link = reinterpret_cast<KernelObject*>(uintptr_t(message[3].Address));
  ASSERT_TRUE(IsClass(link, kClassLink));
  EXPECT_EQ(LinkTarget(link), primary);
  for (const MessageBuffer& m : message) {
    // Entry 4 is past the end of the list and got no transfer.
    if (&m == &message[4]) break;
    EXPECT_EQ(m.Transferred, 1u);
  }
  EXPECT_EQ(message[1].Length, 0x77u) << "second words are not touched";
  EXPECT_EQ(Tw.user->FaultCount, 0u);
  EXPECT_EQ(BestWaiter(Tw.user_object), nullptr) << "the handler was taken off";
}

TEST_F(AddressFaultTest, AHandlerThatCannotTakeTheFaultCountsIt) {
  struct Row {
    const char* name;
    void (*prepare)(AddressFaultTest*);
    int32_t answer;
    Error handler_status;
  } const rows[] = {
      {"no handler", [](AddressFaultTest*) {}, NoReceivesOutstanding, Success},
      {"a handler being closed",
       [](AddressFaultTest* t) {
         t->Wait();
         // Set after Wait, so the receive is already accepted and only the delivery meets the
         // flag. The handler's status stays at WaitingForSend.
         t->handler->StateFlags |= kObjectBeingClosed;
       },
       ReceiveActivityClosed, WaitingForSend},
      {"a type-1 entry",
       [](AddressFaultTest* t) {
         // Wait still succeeds with the wrong form: the format is judged when a fault is
         // delivered, and both the fault's answer and the handler's status then carry the error.
         t->message[1].Flags = kBufferData;
         t->Wait();
       },
       ImproperFormatForAddressFault, ImproperFormatForAddressFault},
      {"a last entry without the handle type",
       [](AddressFaultTest* t) {
         t->message[3].Flags = kBufferLast;
         t->Wait();
       },
       ImproperFormatForAddressFault, ImproperFormatForAddressFault},
      {"flags on a value entry",
       [](AddressFaultTest* t) {
         t->message[0].Flags = kBufferMayTruncate;
         t->Wait();
       },
       ImproperFormatForAddressFault, ImproperFormatForAddressFault},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh world per row brings FaultCount back to 0, so each row expects exactly 1.
    SetUp();
    // Must precede prepare. The first row never waits, so its handler has to keep this Success,
    // while the other rows change the status.
    StoreActivityStatus(handler, Success);
    row.prepare(this);
    EXPECT_EQ(Fault(primary, kAccessRead), row.answer);
    // Tests the row's expected answer; a second call to Fault would raise the count.
    EXPECT_FALSE(AddressFaultTaken(row.answer));
    EXPECT_EQ(Tw.user->FaultCount, 1u);
    EXPECT_EQ(ActivityStatus(handler), row.handler_status);
    EXPECT_EQ(task->Status, kTaskRunning) << "without the stop flag the task runs on";
  }
}

TEST_F(AddressFaultTest, NoActivityAndSendOnlyActivitiesNeverReachTheHandler) {
  Wait();
  // A null activity is refused before the fault is counted, so FaultCount stays 0.
  EXPECT_EQ(Fault(nullptr, kAccessRead), NULLObjectSpecified);
  EXPECT_EQ(Tw.user->FaultCount, 0u);
  KernelObject* sender = MakeActivity(task, kActivitySendOnly, kUserPage0);
  // This fault is counted although a handler waits, because a send-only activity is not offered to
  // it.
  EXPECT_EQ(Fault(sender, kAccessRead), NoReceivesOutstanding);
  EXPECT_EQ(Tw.user->FaultCount, 1u);
  EXPECT_EQ(BestWaiter(Tw.user_object), handler) << "the handler still waits";
}

TEST_F(AddressFaultTest, AMoveInProgressDeliversToTheNewSlot) {
  KernelObject* moved_to = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassAddressSpace));
  // Both objects now lead to the same address space record.
  SetClassPointer(moved_to, kRecordWord, Tw.user);
  ASSERT_EQ(ActivityReceive(handler, moved_to, Phys(message)), Success);
  // The flag and the partner are set by hand to give the state of a half-finished move. Fault
  // still names the old object, and delivery has to follow MovePartner to find the handler.
  Tw.user_object->StateFlags |= kObjectBeingMovedTo;
  Tw.user_object->MovePartner = moved_to;
  EXPECT_EQ(Fault(primary, kAccessExecute), RunningTheTask);
  EXPECT_EQ(message[2].Address, kAccessExecute);
}

TEST_F(AddressFaultTest, AFullObjectTableIsReportedInTheFirstEntry) {
  Wait();
  // Uses up the object slots until allocation fails, so that delivery has none for its Link.
  while (AllocateObject(KernelSpace, nullptr, ClassRecord(kClassLink))) {
  }
  EXPECT_EQ(Fault(primary, kAccessRead), RunningTheTask);
  // The handler still gets its message: the error stands in entry 0, and entry 3 holds 0 instead
  // of a Link.
  EXPECT_EQ(message[0].Address, uint32_t(ObjectTableIsFull));
  EXPECT_EQ(message[3].Address, 0u);
  EXPECT_EQ(ActivityStatus(handler), Success);
}

// With the stop flag and nobody to take it, the fault is settled: the task takes it as its
// own exception when the activity runs for it.
TEST_F(AddressFaultTest, AnUnhandledFaultOfTheTaskItselfStopsIt) {
  struct Row {
    // The codes differ in one digit: 1 for a read, 2 for a write, 3 for an execute. A read and
    // write together is reported as a write.
    uint32_t access, code;
  } const rows[] = {
      {kAccessRead, 0xdead0102},
      {kAccessWrite, 0xdead0202},
      {kAccessRead | kAccessWrite, 0xdead0202},
      {kAccessExecute, 0xdead0302},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    SetUp();
    // SetUp leaves the handler idle, so nobody is waiting and the stop flag settles the fault at
    // once.
    EXPECT_EQ(Fault(primary, row.access, true), NoReceivesOutstanding);
    EXPECT_EQ(task->Status, kTaskStoppedByException);
    EXPECT_EQ(task->ExceptionCode, row.code);
    EXPECT_EQ(task->ExceptionAddress, kFaultVa);
    EXPECT_EQ(task->ExceptionPc, kProgramCounter);
    EXPECT_EQ(Tw.user->FaultCount, 1u);
  }
}

// A fault of an activity in a transfer is settled later, by the named callback: the transfer
// ends with the error and its other end sees it aborted.
TEST_F(AddressFaultTest, AnUnhandledFaultInATransferEndsItThroughTheCallback) {
  Error error;
  KernelObject* sender = NewActivity(Tw.user, task, 5, false, 0, nullptr, &error);
  KernelObject* receiver = MakeActivity(nullptr, 0, Phys(message));
  // Joins the two as the ends of one transfer without any message being sent.
  LinkPeers(sender, receiver);
  EXPECT_EQ(Fault(sender, kAccessRead, true), NoReceivesOutstanding);
  ASSERT_NE(PendingCallbacks, nullptr);
  EXPECT_STREQ(PendingCallbacks->Name, "Address Fault Delivery Callback");
  EXPECT_TRUE(Linked(sender, receiver)) << "nothing changes before the callback runs";
  RunKernelCallbacks();
  EXPECT_TRUE(Unlinked(sender, receiver));
  EXPECT_EQ(ActivityStatus(sender), AddressFault);
  EXPECT_EQ(ActivityStatus(receiver), OtherEndOfTransferAborted);
  // The fault belonged to the transfer's activity, so the task itself runs on.
  EXPECT_EQ(task->Status, kTaskRunning);
}

// A fault the handler took leaves the task waiting; the handler resumes it, or turns the
// fault down and the task takes it.
TEST_F(AddressFaultTest, AParkedActivityIsResumedOrRejectedByTheHandler) {
  Wait();
  ASSERT_TRUE(AddressFaultTaken(Fault(primary, kAccessRead)));
  ParkFaultingActivity(primary);
  EXPECT_EQ(task->Status, kTaskPending);
  EXPECT_EQ(CurrentActivity(task), nullptr);
  // While parked, the activity is held here instead of as the current one, and ResumeActivity puts
  // it back.
  EXPECT_EQ(CurrentInterruptActivity(task), primary);
  EXPECT_EQ(ResumeActivity(primary), Success);
  EXPECT_EQ(task->Status, kTaskRunning);
  EXPECT_EQ(CurrentActivity(task), primary);

  // The first delivery wrote into the entries and ended the receive, so the form is filled in and
  // waited on again.
  FaultForm();
  Wait();
  ASSERT_TRUE(AddressFaultTaken(Fault(primary, kAccessWrite)));
  ParkFaultingActivity(primary);
  // The address and access are passed again, and the exception code is made from them: a write
  // gives 0xdead0202.
  EXPECT_EQ(RejectAddressFault(primary, kFaultVa, kAccessWrite), Success);
  EXPECT_EQ(task->Status, kTaskStoppedByException);
  EXPECT_EQ(task->ExceptionCode, 0xdead0202u);
  EXPECT_EQ(CurrentActivity(task), primary) << "the task has its activity when continued";
  EXPECT_FALSE(primary->StateFlags & kActivitySuspended);
}

}  // namespace
