// The message transfer engine: outcomes for both sides, list matching, data, objects and
// regions, continuation and receive-any entries, requests with replies, and restarts.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "kernel/scheduling/scheduler.h"
#include "kernel/activities/semaphore.h"
#include "kernel/memory/memory_region.h"
#include "kernel/activities/transfer.h"
#include "kernel/memory/user_memory.h"
#include "kernel/memory/vm.h"
#include "tests/unit/kernel/activities/transfer_world.h"

namespace {

// Builds one list entry from Flags, Address, Length and Transferred, in that order; words left out
// are zero. In these tests the low flag bits give the type: 0 values, 1 data, 2 a moved object, 3
// an object by handle, 4 receive-any, 5 a continuation, 6 a region. 0x80 marks the last entry and
// 0x40 the last input. A value entry carries its two values in Address and Length, so E(0x80, 7,
// 9) is a last entry holding 7 and 9.
MessageBuffer E(uint32_t flags, uint32_t a = 0, uint32_t b = 0, uint32_t transferred = 0) {
  return MessageBuffer{flags, a, b, transferred};
}

bool Ready(const KernelObject* activity) { return activity->StateFlags & kActivityReady; }

// Fixture that owns the kernel-side lists and data buffers. A test either calls Pair for two
// kernel ends or builds sender and receiver itself when one end runs in the user space, and then
// calls TransferMessage directly. Tests that loop over rows rebuild the world for each row,
// because SetUp runs once per test.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildTransferWorld();
    memset(send, 0, sizeof send);
    memset(receive, 0, sizeof receive);
    // The pattern runs 1, 8, 15 and so on, modulo 256. Its first zero is at index 73 (73 * 7 + 1 =
    // 512), so near the front a copied byte cannot be mistaken for the zeros that destination
    // starts with.
    for (uint32_t i = 0; i < sizeof source; i++) source[i] = uint8_t(i * 7 + 1);
    memset(destination, 0, sizeof destination);
  }
  // Kernel lists: an empty vector gives the activity no list.
  uint32_t KernelList(MessageBuffer* storage, const std::vector<MessageBuffer>& entries) {
    // The entries are copied, and the engine writes its results into storage; tests therefore read
    // send and receive afterwards, not the vectors. The storage must have room for the whole list.
    // Entries behind the copied ones keep what an earlier row left there.
    for (size_t i = 0; i < entries.size(); i++) storage[i] = entries[i];
    return entries.empty() ? 0 : Phys(storage);
  }
  // Makes two ends without a task, whose lists are given by Phys addresses in the fixture's own
  // arrays, and links them. The first list and flags are the sender's.
  void Pair(const std::vector<MessageBuffer>& s, uint32_t sender_flags,
            const std::vector<MessageBuffer>& r, uint32_t receiver_flags) {
    sender = MakeActivity(nullptr, sender_flags, KernelList(send, s));
    receiver = MakeActivity(nullptr, receiver_flags, KernelList(receive, r));
    LinkPeers(sender, receiver);
  }
  Error RunToEnd() {
    Error answer;
    int runs = 0;
    // Preempted alone does not mean that the transfer can go on: it is also the answer when one
    // side has ended with an error and the other is left waiting. Both statuses must still be
    // TransferringMessage before another run is worthwhile. The counter allows 100 resumptions, so
    // a transfer that makes no progress ends the loop after 101 calls instead of hanging the test.
    while ((answer = TransferMessage(sender, receiver)) == Preempted &&
           ActivityStatus(sender) == TransferringMessage &&
           ActivityStatus(receiver) == TransferringMessage && runs++ < 100)
      RescheduleRequested = 0;
    return answer;
  }

  // SetUp clears send and receive but not more, so a test that uses more has to write each entry
  // it relies on.
  MessageBuffer send[12], receive[12], more[4];
  // Larger than the longest copy, 1000 bytes, so that a test can also look at the byte behind the
  // end of it.
  uint8_t source[1200], destination[1200];
  // Set by Pair or by the test itself. The names stay with the objects even after a reply has
  // reversed their roles.
  KernelObject* sender = nullptr;
  KernelObject* receiver = nullptr;
};

// Every outcome of a transfer for both ends and for the link between them.
TEST_F(Transfer, Outcomes) {
  const uint32_t src = Phys(source), dst = Phys(destination);
  const uint32_t sync = kActivitySynchronous, send_only = kActivitySendOnly;
  const Object an_object = Phys(KernelSpace->Object);
  // The expected values follow a pattern. A side that stops with an error or a wait takes that
  // status. If it is asynchronous, its peer stays in TransferringMessage, the link remains and the
  // answer is Preempted. If it is synchronous or send-only, the link is broken, the peer gets
  // TransferFailed and the answer is Success. So Success as an answer says that the pair is
  // finished, not that the message arrived.
  struct Row {
    const char* name;
    std::vector<MessageBuffer> send;
    uint32_t sender_flags;
    std::vector<MessageBuffer> receive;
    uint32_t receiver_flags;
    // The answer is what TransferMessage returns; the two statuses are read from the activities
    // afterwards. The three can differ, as in the receiver error rows.
    Error answer, sender_status, receiver_status;
    bool linked;
  } const rows[] = {
      {"empty message", {}, 0, {E(0x81, dst, 8)}, 0, Success, Success, Success, false},
      {"empty message, synchronous ends", {}, sync, {E(0x81, dst, 8)}, sync, Success, Success,
       Success, false},
      {"to the last entry, values", {E(1, src, 8), E(0x80, 7, 9)}, 0,
       {E(1, dst, 8), E(0x80)}, 0, Success, Success, Success, false},
      {"to the last entry, data", {E(0, 1, 2), E(0x81, src, 8)}, 0,
       {E(0), E(0x81, dst, 8)}, 0, Success, Success, Success, false},
      {"last entry meets 0x20, asynchronous receiver", {E(0x80, 1, 2)}, 0, {E(0xa0)}, 0,
       Preempted, TransferringMessage, WaitingForUserError, true},
      {"last entry meets 0x20, synchronous receiver", {E(0x80, 1, 2)}, 0, {E(0xa0)}, sync,
       Success, Success, Success, false},
      {"last input, asynchronous receiver", {E(0x40, 1, 2), E(0x80)}, 0, {E(0x40), E(0x80)},
       0, Preempted, TransferringMessage, WaitingForAReply, true},
      {"last input, synchronous receiver", {E(0x40, 1, 2), E(0x80)}, 0, {E(0x40), E(0x80)},
       sync, Success, TransferFailed, WaitingForAReply, false},
      {"last input, send-only sender", {E(0x40, 1, 2), E(0x80)}, send_only, {E(0x40), E(0x80)},
       0, Success, TransferFailed, TransferFailed, false},
      {"receiver error, asynchronous receiver", {E(1, src, 8), E(0x80)}, 0, {E(0), E(0x80)},
       0, Preempted, TransferringMessage, IncompatibleBufferTypes, true},
      {"receiver error, synchronous receiver", {E(1, src, 8), E(0x80)}, 0, {E(0), E(0x80)},
       sync, Success, TransferFailed, IncompatibleBufferTypes, false},
      {"receiver's list ends first", {E(0, 1, 2), E(0x80, 3, 4)}, 0, {E(0x80)}, 0, Preempted,
       TransferringMessage, NotEnoughBuffers, true},
      {"receiver's last input before the sender's end", {E(0, 1, 2), E(0x80, 3, 4)}, 0,
       {E(0x40), E(0x80)}, 0, Preempted, TransferringMessage, NotEnoughBuffers, true},
      {"receiver without list", {E(0x80, 1, 2)}, 0, {}, 0, Preempted, TransferringMessage,
       NotEnoughBuffers, true},
      {"progress word too large", {E(1, src, 4), E(0x80)}, 0, {E(1, dst, 8, 9), E(0x80)}, 0,
       Preempted, TransferringMessage, TransferredFieldTooLarge, true},
      {"buffer overrun", {E(0x81, src, 16)}, 0, {E(0x81, dst, 8)}, 0, Preempted,
       TransferringMessage, BufferOverRun, true},
      {"sender error, asynchronous sender", {E(7), E(0x80)}, 0, {E(7), E(0x80)}, 0, Preempted,
       UnknownBufferType, TransferringMessage, true},
      {"sender error, synchronous sender", {E(4, src, 8), E(0x80)}, sync, {E(1, dst, 8)}, 0,
       Success, CannotSendMetaDataBuffer, TransferFailed, false},
      {"sender error, send-only sender", {E(9), E(0x80)}, send_only, {E(1), E(0x80)}, 0,
       Success, UnknownBufferType, TransferFailed, false},
      {"send-only sender sends an object", {E(0x83, an_object)}, send_only, {E(0x82)}, 0,
       Success, TransferFailed, TransferFailed, false},
      {"send-only sender maps a region", {E(0x86, an_object)}, send_only, {E(0x86)}, 0,
       Success, TransferFailed, TransferFailed, false},
      {"closing sender", {E(0x80, 1, 2)}, kObjectBeingClosed | kObjectUseless, {E(0x80)}, 0,
       Preempted, OtherEndOfTransferClosed, TransferringMessage, true},
      {"useless receiver", {E(0x80, 1, 2)}, sync, {E(0x80)}, kObjectUseless, Preempted,
       TransferringMessage, OtherEndOfTransferClosed, true},
      {"closing synchronous receiver", {E(0x80, 1, 2)}, 0, {E(0x80)},
       sync | kObjectBeingClosed | kObjectUseless, Success, TransferFailed,
       OtherEndOfTransferClosed, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs fresh activities and an intact link, since the row before may have left its
    // pair linked and waiting.
    BuildTransferWorld();
    Pair(row.send, row.sender_flags, row.receive, row.receiver_flags);
    EXPECT_EQ(TransferMessage(sender, receiver), row.answer);
    EXPECT_EQ(ActivityStatus(sender), row.sender_status);
    EXPECT_EQ(ActivityStatus(receiver), row.receiver_status);
    EXPECT_EQ(Linked(sender, receiver), row.linked);
    // In this table a broken link goes with the answer Success and a kept one with Preempted, so a
    // row that mixes them would describe a new kind of outcome.
    if (!row.linked) {
      EXPECT_TRUE(Unlinked(sender, receiver));
    }
    // A side left in the transfer waits off its queues until the other side acts.
    if (ActivityStatus(sender) == TransferringMessage) {
      EXPECT_FALSE(Ready(sender));
    }
    if (ActivityStatus(receiver) == TransferringMessage) {
      EXPECT_FALSE(Ready(receiver));
    }
  }
}

// A sender without a list ends the transfer before any receive entry is used. The receiver's entry
// must keep its length of 8 and a progress word of 0, which is how a receiver can tell that
// nothing came.
TEST_F(Transfer, EmptyMessageTransfersNothing) {
  Pair({}, 0, {E(0x81, Phys(destination), 8, 0)}, 0);
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  EXPECT_EQ(receive[0].Transferred, 0u);
  EXPECT_EQ(receive[0].Length, 8u);
  EXPECT_EQ(destination[0], 0);
}

TEST_F(Transfer, ValuesAndDataArrive) {
  Pair({E(0, 0x11, 0x22), E(1, Phys(source), 20), E(0x80, 0x33, 0x44)}, 0,
       {E(0), E(1, Phys(destination), 32), E(0x80)}, 0);
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  EXPECT_EQ(receive[0].Address, 0x11u);
  EXPECT_EQ(receive[0].Length, 0x22u);
  // For a value entry the progress word is a mark, 1 for done; for a data entry it counts bytes,
  // as the 20 below shows.
  EXPECT_EQ(receive[0].Transferred, 1u);
  EXPECT_EQ(receive[1].Transferred, 20u);
  EXPECT_EQ(memcmp(destination, source, 20), 0);
  // The receive buffer has room for 32 bytes but the sender offers 20, so the copy has to stop at
  // the shorter length.
  EXPECT_EQ(destination[20], 0);
  EXPECT_EQ(receive[2].Address, 0x33u);
  EXPECT_EQ(receive[2].Length, 0x44u);
  EXPECT_EQ(receive[2].Transferred, 1u);
}

// Lengths and progress words of one data entry, followed by a value entry that arrives only
// when the transfer goes on.
TEST_F(Transfer, DataEntryLengths) {
  // transferred_before is the progress word the receiver's entry starts with. The bytes from
  // first_copied up to, but not including, end_copied must come from source, and the others must
  // stay zero. Note that transferred_after is the sender's length even when less fits: 12 bytes
  // into a buffer of 8 leave 12 in the word, with 8 bytes copied, whether or not flag 0x10 allows
  // the truncation.
  struct Row {
    const char* name;
    uint32_t sender_length, receiver_length, receiver_flags, transferred_before;
    Error receiver_status;
    uint32_t transferred_after, first_copied, end_copied;
  } const rows[] = {
      {"equal lengths", 8, 8, 0, 0, Success, 8, 0, 8},
      {"sender shorter", 5, 8, 0, 0, Success, 5, 0, 5},
      {"sender longer, may truncate", 12, 8, 0x10, 0, Success, 12, 0, 8},
      {"sender longer", 12, 8, 0, 0, BufferOverRun, 12, 0, 8},
      {"progress beyond the amount", 8, 16, 0, 9, TransferredFieldTooLarge, 9, 0, 0},
      {"progress of an earlier run", 8, 8, 0, 3, Success, 8, 3, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuildTransferWorld();
    memset(destination, 0, sizeof destination);
    Pair({E(1, Phys(source), row.sender_length), E(0x80, 0x55, 0x66)}, 0,
         {E(1 | row.receiver_flags, Phys(destination), row.receiver_length,
            row.transferred_before),
          E(0x80)},
         0);
    TransferMessage(sender, receiver);
    EXPECT_EQ(ActivityStatus(receiver), row.receiver_status);
    EXPECT_EQ(receive[0].Transferred, row.transferred_after);
    for (uint32_t i = 0; i < 16; i++) {
      // For the row that starts with progress 3, bytes 0 to 2 must stay zero: a copy goes on from
      // the progress word and does not start again. For progress 9 the range is empty, because 9
      // is more than the 8 bytes to be moved and the entry is refused before copying.
      bool copied = i >= row.first_copied && i < row.end_copied;
      EXPECT_EQ(destination[i], copied ? source[i] : 0) << "byte " << i;
    }
    // After an error the list must not advance, so the value entry behind the failed data entry is
    // still untouched.
    EXPECT_EQ(receive[1].Transferred, row.receiver_status == Success ? 1u : 0u);
  }
}

TEST_F(Transfer, ReceiveAnyTakesTheSendersTypeAndSplitsItsBuffer) {
  const uint32_t dst = Phys(destination);
  Pair({E(1, Phys(source), 10), E(0, 7, 8), E(0x81, Phys(source) + 10, 30)}, 0,
       {E(4, dst, 40), E(0x10, 0xdead, 0xbeef), E(0x84, dst + 100, 64)}, 0);
  // Watch the first step alone: the 40-byte buffer takes the 10 bytes, and the entry behind
  // it now receives anything into the remaining 30 (its other flag bits stay).
  RescheduleRequested = 1;
  // With the request already standing, the run stops after one entry, which makes the split
  // visible before the next entry uses it up.
  ASSERT_EQ(TransferMessage(sender, receiver), Preempted);
  EXPECT_EQ(receive[0].Flags, 1u);
  EXPECT_EQ(receive[0].Address, dst);
  EXPECT_EQ(receive[0].Length, 10u);
  EXPECT_EQ(receive[0].Transferred, 10u);
  // 0x14 is the entry's own 0x10 with the receive-any type 4 put in. Its former address and
  // length, 0xdead and 0xbeef, give way to the 30 bytes left over at dst + 10.
  EXPECT_EQ(receive[1].Flags, 0x14u);
  EXPECT_EQ(receive[1].Address, dst + 10);
  EXPECT_EQ(receive[1].Length, 30u);
  RescheduleRequested = 0;
  // The value entry takes the new receive-any entry (address and length become the values);
  // the last receive-any entry takes the rest of the data and is not split.
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  // Only the type bits change from receive-any to the sender's type 0; the 0x10 survives.
  EXPECT_EQ(receive[1].Flags, 0x10u);
  EXPECT_EQ(receive[1].Address, 7u);
  EXPECT_EQ(receive[1].Length, 8u);
  EXPECT_EQ(receive[2].Flags, 0x81u);
  // This entry came with a buffer of its own, and it keeps it: the 30 bytes that the value entry
  // ahead of it did not need are not passed on over it. Its length shrinks from 64 to the 30 bytes
  // received.
  EXPECT_EQ(receive[2].Address, dst + 100);
  EXPECT_EQ(receive[2].Length, 30u);
  EXPECT_EQ(receive[2].Transferred, 30u);
  EXPECT_EQ(ActivityStatus(receiver), Success);
  EXPECT_EQ(memcmp(destination, source, 10), 0);
  EXPECT_EQ(memcmp(destination + 100, source + 10, 30), 0);
  EXPECT_EQ(destination[10], 0);
}

// A list prepared with its one buffer in the first receive-any entry: values take no room,
// so the data behind them still lands at the front of that buffer.
TEST_F(Transfer, ValuesIntoReceiveAnyPassTheBufferOnToTheData) {
  const uint32_t dst = Phys(destination);
  Pair({E(0, 7, 8), E(0, 9, 10), E(0x81, Phys(source), 12)}, 0,
       {E(4, dst, 40), E(4), E(4), E(0x84)}, 0);
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  EXPECT_EQ(ActivityStatus(receiver), Success);
  EXPECT_EQ(receive[0].Flags, 0u);
  EXPECT_EQ(receive[0].Address, 7u);
  EXPECT_EQ(receive[1].Flags, 0u);
  EXPECT_EQ(receive[1].Length, 10u);
  EXPECT_EQ(receive[2].Flags, 1u);
  EXPECT_EQ(receive[2].Address, dst);
  EXPECT_EQ(receive[2].Length, 12u);
  EXPECT_EQ(receive[2].Transferred, 12u);
  // The sender's list ended at entry 2, so this entry got the remaining buffer but no data. It is
  // still a receive-any entry with its last-entry flag.
  EXPECT_EQ(receive[3].Flags, 0x84u);
  EXPECT_EQ(receive[3].Address, dst + 12);
  EXPECT_EQ(receive[3].Length, 28u);
  EXPECT_EQ(memcmp(destination, source, 12), 0);
}

// The word behind the last entry does not belong to the list. Writing the 30 left-over bytes there
// as a new entry would overwrite memory the receiver never offered, so 0xdead has to survive.
TEST_F(Transfer, ReceiveAnyThatIsTheLastEntryIsNotSplit) {
  Pair({E(0x81, Phys(source), 10)}, 0, {E(0x84, Phys(destination), 40), E(0xdead)}, 0);
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  EXPECT_EQ(receive[0].Flags, 0x81u);
  EXPECT_EQ(receive[0].Length, 10u);
  EXPECT_EQ(receive[1].Flags, 0xdeadu);
  EXPECT_EQ(memcmp(destination, source, 10), 0);
}

// A continuation entry carries no data; its Address leads to the entries that follow. The two
// sides switch lists at different points, the receiver at once and the sender after one value
// entry, so following one must not use up an entry on the other side.
TEST_F(Transfer, ContinuationEntriesOnBothSides) {
  MessageBuffer tail[2] = {E(1, Phys(source), 6), E(0x80, 3, 4)};
  more[0] = E(0);
  more[1] = E(1, Phys(destination), 6);
  more[2] = E(0x80);
  Pair({E(0, 1, 2), E(5, Phys(tail))}, 0, {E(5, Phys(more))}, 0);
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  EXPECT_EQ(more[0].Address, 1u);
  EXPECT_EQ(more[0].Transferred, 1u);
  EXPECT_EQ(more[1].Transferred, 6u);
  EXPECT_EQ(memcmp(destination, source, 6), 0);
  EXPECT_EQ(more[2].Address, 3u);
  EXPECT_EQ(more[2].Length, 4u);
}

// A list that continues into itself never ends, but the run still yields to a reschedule.
TEST_F(Transfer, ContinuationCycleStillYields) {
  Pair({E(5)}, 0, {E(0x80)}, 0);
  // The address can be filled in only after Pair has copied the entry into send, as the cycle must
  // lead back to that copy.
  send[0].Address = Phys(&send[0]);
  // The countdown raises the reschedule request after a number of tests for it, here after the
  // engine has gone round the cycle for a while. If following a continuation did not test for the
  // request, the call would never return.
  RescheduleTestCountdown = 40;
  EXPECT_EQ(TransferMessage(sender, receiver), Preempted);
  EXPECT_EQ(ActivityStatus(sender), TransferringMessage);
  EXPECT_EQ(ActivityStatus(receiver), TransferringMessage);
  EXPECT_TRUE(Linked(sender, receiver));
}

// Runs one list through both directions. The first two client entries go out as the request and
// the last two receive the reply, with 0xffff in the error entry so that a reply that never came
// would show.
TEST_F(Transfer, RequestThenReply) {
  // Client: request code and an argument (the last input), then an output and the error
  // entry that the reply fills.  Server: room for the request only.
  Pair({E(0, 0x77), E(0x40, 5, 6), E(0, 0, 0), E(0x80, 0xffff)}, 0, {E(0), E(0x40)}, 0);
  // The receiver's last entry is marked 0x40, and so is the sender's second one: the request ends
  // here and not at the 0x80 entry. The link is kept because the reply travels over it.
  ASSERT_EQ(TransferMessage(sender, receiver), Preempted);
  EXPECT_EQ(ActivityStatus(receiver), WaitingForAReply);
  EXPECT_EQ(ActivityStatus(sender), TransferringMessage);
  EXPECT_TRUE(Linked(sender, receiver));
  EXPECT_EQ(receive[1].Address, 5u);
  // The roles are reversed; the server's List points behind the last request entry.
  EXPECT_FALSE(sender->StateFlags & kActivitySender);
  // The sender flag moves with the direction of the data. Whoever runs the transfer next has to
  // pass the server first.
  EXPECT_TRUE(receiver->StateFlags & kActivitySender);
  EXPECT_EQ(ActivityList(receiver), Phys(&receive[2]));
  EXPECT_EQ(ActivityList(sender), Phys(&send[2]));

  // The server writes its reply there and resumes; the same engine carries it back.
  receive[2] = E(0, 42, 43);
  receive[3] = E(0x80, Success);
  // The server ended the request in WaitingForAReply, so the statuses are put back to
  // TransferringMessage before the engine runs again.
  StoreActivityStatus(sender, TransferringMessage);
  StoreActivityStatus(receiver, TransferringMessage);
  // The arguments are swapped: the server now sends from receive[2] on, and the client receives
  // into send[2] on, the places where the first run left both lists.
  ASSERT_EQ(TransferMessage(receiver, sender), Success);
  EXPECT_EQ(send[2].Address, 42u);
  EXPECT_EQ(send[2].Length, 43u);
  EXPECT_EQ(send[3].Address, uint32_t(Success));
  EXPECT_EQ(send[3].Transferred, 1u);
  EXPECT_EQ(ActivityStatus(sender), Success);
  EXPECT_EQ(ActivityStatus(receiver), Success);
  EXPECT_TRUE(Unlinked(sender, receiver));
}

// The receiver's 0xa0 is the last entry with 0x20 added. The final value still arrives, but the
// receiver then waits for a user error. In contrast to a request that awaits its reply, neither
// list has entries to go on with, so both become 0.
TEST_F(Transfer, UserErrorWaitClearsBothLists) {
  Pair({E(0, 1), E(0x80, 2)}, 0, {E(0), E(0xa0)}, 0);
  ASSERT_EQ(TransferMessage(sender, receiver), Preempted);
  EXPECT_EQ(ActivityStatus(receiver), WaitingForUserError);
  EXPECT_EQ(receive[1].Address, 2u);
  EXPECT_EQ(ActivityList(sender), 0u);
  EXPECT_EQ(ActivityList(receiver), 0u);
}

TEST_F(Transfer, RescheduleBetweenEntries) {
  Pair({E(0, 1, 2), E(0, 3, 4), E(0x80, 5, 6)}, 0, {E(0), E(0), E(0x80)}, 0);
  RescheduleRequested = 1;
  ASSERT_EQ(TransferMessage(sender, receiver), Preempted);
  // One entry per run while the request stands; both ends stay ready and linked.
  EXPECT_EQ(ActivityStatus(sender), TransferringMessage);
  EXPECT_EQ(ActivityStatus(receiver), TransferringMessage);
  EXPECT_TRUE(Ready(sender) && Ready(receiver));
  EXPECT_TRUE(Linked(sender, receiver));
  // The two list pointers are the state from which a run resumes. Both have moved past the
  // finished entry together; if one lagged behind, the next run would match the wrong entries.
  EXPECT_EQ(ActivityList(sender), Phys(&send[1]));
  EXPECT_EQ(ActivityList(receiver), Phys(&receive[1]));
  EXPECT_EQ(receive[0].Address, 1u);
  EXPECT_EQ(receive[1].Transferred, 0u);
  RescheduleRequested = 0;
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  EXPECT_EQ(receive[1].Address, 3u);
  EXPECT_EQ(receive[2].Length, 6u);
}

TEST_F(Transfer, LongCopyResumesWhereItStopped) {
  Pair({E(0x81, Phys(source), 1000)}, 0, {E(0x81, Phys(destination), 1000)}, 0);
  // Three tests for a reschedule let three pieces through, so the copy stops in the middle of its
  // one entry.
  RescheduleTestCountdown = 3;
  ASSERT_EQ(TransferMessage(sender, receiver), Preempted);
  EXPECT_EQ(receive[0].Transferred, 3 * kCopyPiece);
  EXPECT_EQ(memcmp(destination, source, 3 * kCopyPiece), 0);
  EXPECT_EQ(destination[3 * kCopyPiece], 0);
  // The entry is unfinished, so the list stays on it and the progress word alone records how far
  // the copy came.
  EXPECT_EQ(ActivityList(sender), Phys(&send[0]));
  EXPECT_TRUE(Ready(sender) && Ready(receiver));
  EXPECT_TRUE(Linked(sender, receiver));
  // Overwrite what was copied: a resumed copy must not copy it again.
  memset(destination, 0xee, 3 * kCopyPiece);
  RescheduleRequested = 0;
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  EXPECT_EQ(receive[0].Transferred, 1000u);
  EXPECT_EQ(destination[0], 0xee);
  EXPECT_EQ(destination[3 * kCopyPiece - 1], 0xee);
  EXPECT_EQ(memcmp(destination + 3 * kCopyPiece, source + 3 * kCopyPiece,
                   1000 - 3 * kCopyPiece),
            0);
  EXPECT_EQ(destination[1000], 0);
}

// --- Objects ---------------------------------------------------------------------------------

KernelObject* KernelSemaphore(uint32_t word) {
  KernelObject* s = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassSemaphore));
  s->ClassWords[kSemaphoreCountWord] = word;
  return s;
}

TEST_F(Transfer, MovesAnObjectWithinKernelSpace) {
  KernelObject* object = KernelSemaphore(0x1234);
  Pair({E(0x82, Phys(object))}, 0, {E(0x82)}, 0);
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  // For KernelSpace the handle in an entry is the address of the object, hence the cast. A user
  // handle has to be looked up instead.
  auto* moved = reinterpret_cast<KernelObject*>(uintptr_t(receive[0].Address));
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, object);
  EXPECT_TRUE(IsClass(moved, kClassSemaphore));
  EXPECT_EQ(moved->ClassWords[kSemaphoreCountWord], 0x1234u);
  EXPECT_EQ(object->Class, nullptr);  // the source slot is free again
  EXPECT_EQ(receive[0].Transferred, 1u);
}

TEST_F(Transfer, ObjectsFromAUserSpaceToKernelSpace) {
  // Three results are possible. A moved object leaves the user table and appears in KernelSpace.
  // One sent by handle stays where it is, and the receiver gets a Link to it. Otherwise the
  // receiver's word stays 0. A receiver prepared for a move also accepts a handle, but one that
  // expects a handle refuses a move, and the object then stays with the sender.
  struct Row {
    const char* name;
    uint32_t send_type, receive_type;
    bool zero_handle;
    Error sender_status, receiver_status;
    bool moved, linked;
  } const rows[] = {
      {"moved", 2, 2, false, Success, Success, true, false},
      {"by handle", 3, 3, false, Success, Success, false, true},
      {"by handle into a moved-object entry", 3, 2, false, Success, Success, false, true},
      {"moved into a by-handle entry", 2, 3, false, TransferringMessage,
       IncompatibleBufferTypes, false, false},
      {"no object", 2, 2, true, Success, Success, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuildTransferWorld();
    Object handle = 0;
    KernelObject* object = AllocateObject(Tw.user, &handle, ClassRecord(kClassSemaphore));
    object->ClassWords[kSemaphoreCountWord] = 0x5151;
    Object sent = row.zero_handle ? 0 : handle;
    // A zero handle is a valid message that says no object. Both sides succeed and the entry
    // counts as transferred, with 0 as its Address.
    WriteUserEntries(kUserPage0, {E(0x80 | row.send_type, sent)});
    sender = MakeActivity(Tw.user_task, 0, kUserPage0);
    receiver = MakeActivity(nullptr, 0, KernelList(receive, {E(0x80 | row.receive_type, 0)}));
    LinkPeers(sender, receiver);
    TransferMessage(sender, receiver);
    EXPECT_EQ(ActivityStatus(sender), row.sender_status);
    EXPECT_EQ(ActivityStatus(receiver), row.receiver_status);
    auto* got = reinterpret_cast<KernelObject*>(uintptr_t(receive[0].Address));
    if (row.moved) {
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(IsClass(got, kClassSemaphore));
      EXPECT_EQ(got->ClassWords[kSemaphoreCountWord], 0x5151u);
      // The object pointer has served its purpose once the move is over; the old handle is looked
      // up again to show that its slot is free.
      EXPECT_EQ(LookupObjectIndex(Tw.user, handle)->Class, nullptr);
    } else if (row.linked) {
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(IsClass(got, kClassLink));
      EXPECT_EQ(LinkTarget(got), object);
      EXPECT_TRUE(IsClass(object, kClassSemaphore));  // the sender keeps it
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_TRUE(IsClass(object, kClassSemaphore));
    }
    EXPECT_EQ(receive[0].Transferred, row.receiver_status == Success ? 1u : 0u);
  }
}

TEST_F(Transfer, ObjectErrorsGoToTheSideTheyConcern) {
  // A handle that names no object is the sender's error.
  WriteUserEntries(kUserPage0, {E(0x82, 19)});
  sender = MakeActivity(Tw.user_task, 0, kUserPage0);
  receiver = MakeActivity(nullptr, 0, KernelList(receive, {E(0x82)}));
  LinkPeers(sender, receiver);
  TransferMessage(sender, receiver);
  EXPECT_EQ(ActivityStatus(sender), ObjectIsNotInUse);
  EXPECT_EQ(ActivityStatus(receiver), TransferringMessage);

  // A full table is the receiver's.
  BuildTransferWorld();
  // Allocates until the table refuses, so that there is no slot left for the Link which the
  // receiver would need. The object to be sent lives in KernelSpace and is not affected.
  while (AllocateObject(Tw.user, nullptr, ClassRecord(kClassClock))) {
  }
  KernelObject* object = KernelSemaphore(1);
  sender = MakeActivity(nullptr, 0, KernelList(send, {E(0x83, Phys(object))}));
  WriteUserEntries(kUserPage0, {E(0x83)});
  receiver = MakeActivity(Tw.user_task, 0, kUserPage0);
  LinkPeers(sender, receiver);
  TransferMessage(sender, receiver);
  EXPECT_EQ(ActivityStatus(sender), TransferringMessage);
  EXPECT_EQ(ActivityStatus(receiver), ObjectTableIsFull);
}

TEST_F(Transfer, PreemptedMoveFinishesIntoTheSameSlot) {
  KernelObject* object = KernelSemaphore(0x99);
  // The links have to follow the object to its new slot, one after the other, which gives the move
  // a point where it can be interrupted.
  KernelObject* link_a = CreateLinkObject(object, KernelSpace, nullptr);
  KernelObject* link_b = CreateLinkObject(object, KernelSpace, nullptr);
  Pair({E(0x82, Phys(object))}, 0, {E(0x82)}, 0);
  RescheduleTestCountdown = 1;  // after the first Link has moved
  ASSERT_EQ(TransferMessage(sender, receiver), Preempted);
  EXPECT_EQ(ActivityStatus(sender), TransferringMessage);
  EXPECT_EQ(ActivityStatus(receiver), TransferringMessage);
  EXPECT_TRUE(Linked(sender, receiver));
  // While a move is unfinished, the receiver's entry already names the destination slot but its
  // progress word is 0. The second run must continue into that slot; taking a new one would leave
  // the first Link pointing to a half-finished object.
  uint32_t destination_handle = receive[0].Address;
  ASSERT_NE(destination_handle, 0u);
  EXPECT_EQ(receive[0].Transferred, 0u);
  RescheduleRequested = 0;
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  EXPECT_EQ(receive[0].Address, destination_handle);
  auto* moved = reinterpret_cast<KernelObject*>(uintptr_t(destination_handle));
  EXPECT_EQ(moved->ClassWords[kSemaphoreCountWord], 0x99u);
  EXPECT_EQ(LinkTarget(link_a), moved);
  EXPECT_EQ(LinkTarget(link_b), moved);
  EXPECT_EQ(object->Class, nullptr);
}

// Compare this with the interrupted move: there the entry holds a handle and progress 0, here it
// holds a handle and the progress 1 of a finished transfer. Taking the old handle for a
// destination would overwrite the first object.
TEST_F(Transfer, AReceiveListUsedAgainTakesTheNextObject) {
  // The first message leaves the Object it brought in the receiver's entry.
  Pair({E(0x82, Phys(KernelSemaphore(1)))}, 0, {E(0x82)}, 0);
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  uint32_t first = receive[0].Address;
  ASSERT_NE(first, 0u);
  // The same list receives the next one: that word is no move in progress.
  KernelObject* second = KernelSemaphore(2);
  send[0] = E(0x82, Phys(second));
  // The first transfer used up both lists and broke the link, so both lists are set back to their
  // first entry and the ends are linked again. The receiver's entry is deliberately not cleared.
  SetActivityList(sender, Phys(send));
  SetActivityList(receiver, Phys(receive));
  LinkPeers(sender, receiver);
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  EXPECT_EQ(ActivityStatus(receiver), Success);
  auto* moved = reinterpret_cast<KernelObject*>(uintptr_t(receive[0].Address));
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(receive[0].Address, first);
  EXPECT_EQ(moved->ClassWords[kSemaphoreCountWord], 2u);
  EXPECT_EQ(second->Class, nullptr);
  EXPECT_EQ(reinterpret_cast<KernelObject*>(uintptr_t(first))->ClassWords[kSemaphoreCountWord], 1u)
      << "the first object is left alone";
}

// --- Regions ---------------------------------------------------------------------------------

KernelObject* Region(AddressSpaceRecord* owner, Object* handle) {
  AddressSpaceRecord* table = owner;
  KernelObject* r = AllocateObject(table, handle, ClassRecord(kClassMemoryRegion));
  SetClassPointer(r, kRegionOwnerWord, owner);
  SetClassPointer(r, kRegionSpaceWord, owner);  // whose addresses the region's are
  return r;
}

// With 0 as its handle the receiver names no virtual region to map onto. In KernelSpace it then
// gets a Link to the sender's region instead of a mapping.
TEST_F(Transfer, KernelReceiverWithoutRegionGetsALink) {
  KernelObject* region = Region(KernelSpace, nullptr);
  Pair({E(0x86, Phys(region))}, 0, {E(0x86, 0)}, 0);
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  auto* link = reinterpret_cast<KernelObject*>(uintptr_t(receive[0].Address));
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(IsClass(link, kClassLink));
  EXPECT_EQ(LinkTarget(link), region);
  EXPECT_EQ(receive[0].Transferred, 1u);
}

// RAM pages for regions that are really mapped, and a page for the user space's second-level
// table of the slice they are mapped into.
constexpr uint32_t kSlice = 0x800000;  // a slice of the user space with no table yet
// Views in the user space get read and write by default, while the physical regions below also
// allow execution. A view may ask for fewer rights than its region but not for more.
constexpr uint32_t kRw = kRegionRead | kRegionWrite;
constexpr uint32_t kRwx = kRw | kRegionExecute;
// Size and alignment are equal, so each array element starts on its own 16384-byte boundary and
// follows the one before without a gap. That lets one region span several elements, such as ram[0]
// and ram[1].
struct alignas(16384) RamPage {
  uint8_t bytes[16384];
};
// Shared by all tests and not part of the world that BuildTransferWorld makes. A test that looks
// at the contents has to clear the pages first.
RamPage ram[4], table_page;

uint32_t RamAt(uint32_t page) { return Phys(&ram[page]); }

// The user space gets one free page for a table (or none).
void GiveTablePage(bool give) {
  // The page may still hold table entries from an earlier row; left in place, they would look like
  // mappings in the new world.
  memset(&table_page, 0, sizeof table_page);
  if (give) ReturnPageToAddressSpace(Tw.user, &table_page);
}

// A physical region of KernelSpace over [first, first + length) of the RAM pages, held in
// KernelSpace's table.
KernelObject* KernelRam(uint32_t first, uint32_t length, uint32_t attributes = kRwx) {
  // The last address is inclusive, hence the - 1. Without a handle pointer the caller works with
  // the returned object, whose address serves as its KernelSpace handle.
  return CreateMemoryRegionObject(KernelSpace, KernelSpace, first, first + length - 1,
                                  attributes, nullptr);
}

// A virtual region of the user space, held by holder (its handle in *handle).
KernelObject* UserVirtual(AddressSpaceRecord* holder, uint32_t va, uint32_t length,
                          Object* handle, uint32_t attributes = kRw) {
  // The holder and the space are separate: the handle lives in the holder's table, while the
  // addresses are those of the user space. KernelSpace can therefore hold a view through which
  // pages appear in the user space.
  return CreateMemoryRegionObject(holder, Tw.user, va, va + length - 1, attributes, handle);
}

uint32_t PageEntry(uint32_t va) {
  // There is no slot as long as the slice has no second-level table. That case gives 0 as well, so
  // callers see one value for everything that is not mapped.
  uint32_t* slot = PageTableSlot(Tw.user->PageTableRoot, va, 2);
  return slot ? *slot : 0;
}

// A region sent as a mapping entry is mapped onto the virtual region the receiver names,
// whichever side is KernelSpace; both then reach the same bytes.
TEST_F(Transfer, ARegionArrivesMappedOntoTheReceiversVirtualRegion) {
  for (bool user_sends : {false, true}) {
    SCOPED_TRACE(user_sends ? "from the user space to KernelSpace"
                            : "from KernelSpace to the user space");
    BuildTransferWorld();
    GiveTablePage(true);
    for (RamPage& p : ram) memset(&p, 0, sizeof p);
    ram[1].bytes[5] = 0x3c;
    Object physical = 0, virt = 0;
    // Whoever holds it, the region describes physical memory of KernelSpace. It ends at RamAt(2) -
    // 1 and so covers two pages, the same length as the view, which a mapping requires.
    KernelObject* region =
        CreateMemoryRegionObject(user_sends ? Tw.user : KernelSpace, KernelSpace, RamAt(0),
                                 RamAt(2) - 1, kRwx, &physical);
    KernelObject* view =
        UserVirtual(user_sends ? KernelSpace : Tw.user, kSlice, 2 * kPageSize, &virt);
    ASSERT_TRUE(region && view);
    if (user_sends) {
      WriteUserEntries(kUserPage0, {E(0x86, physical)});
      sender = MakeActivity(Tw.user_task, 0, kUserPage0);
      receiver = MakeActivity(nullptr, 0, KernelList(receive, {E(0x86, virt)}));
    } else {
      sender = MakeActivity(nullptr, 0, KernelList(send, {E(0x86, physical)}));
      WriteUserEntries(kUserPage0, {E(0x86, virt)});
      receiver = MakeActivity(Tw.user_task, 0, kUserPage0);
    }
    LinkPeers(sender, receiver);
    ASSERT_EQ(TransferMessage(sender, receiver), Success);
    EXPECT_EQ(ActivityStatus(sender), Success);
    EXPECT_EQ(ActivityStatus(receiver), Success);
    EXPECT_TRUE(Unlinked(sender, receiver));
    MessageBuffer entry = user_sends ? receive[0] : ReadUserEntry(kUserPage0);
    EXPECT_EQ(entry.Address, virt) << "the receiver keeps its own region's handle";
    EXPECT_EQ(entry.Transferred, 1u);
    EXPECT_EQ(RegionMapping(view), region);
    // The region would allow execution too, but the view asks for read and write, and the entry
    // has exactly those rights. The second page is checked because it shows that the mapping
    // advanced in both address ranges.
    EXPECT_EQ(PageEntry(kSlice + kPageSize), RamAt(1) | kPageUserRead | kPageUserWrite);
    ASSERT_NE(UserBytes(kSlice), nullptr);
    EXPECT_EQ(UserBytes(kSlice + kPageSize)[5], 0x3c);
    // The write goes through the user address and is then read in the RAM page itself, which shows
    // that the page is shared and not copied.
    UserBytes(kSlice + 9)[0] = 0xa7;
    EXPECT_EQ(ram[0].bytes[9], 0xa7) << "what the user space writes is in the sender's region";
  }
}

// A mapping of several pages that a reschedule cuts short keeps its pages and goes on from
// the next one when the transfer runs again.
TEST_F(Transfer, AMappingCutShortGoesOnWhereItStopped) {
  GiveTablePage(true);
  KernelObject* region = KernelRam(RamAt(0), 3 * kPageSize);
  Object virt = 0;
  KernelObject* view = UserVirtual(Tw.user, kSlice, 3 * kPageSize, &virt);
  sender = MakeActivity(nullptr, 0, KernelList(send, {E(0x86, Phys(region))}));
  WriteUserEntries(kUserPage0, {E(0x86, virt)});
  receiver = MakeActivity(Tw.user_task, 0, kUserPage0);
  LinkPeers(sender, receiver);
  // A standing request allows one page per run, so the first run stops with one of three pages
  // mapped.
  RescheduleRequested = 1;
  ASSERT_EQ(TransferMessage(sender, receiver), Preempted);
  EXPECT_EQ(ActivityStatus(sender), TransferringMessage);
  EXPECT_EQ(ActivityStatus(receiver), TransferringMessage);
  EXPECT_TRUE(Linked(sender, receiver));
  // The progress of a mapping is kept in the view, not in the entry: the entry's progress word
  // stays 0 until all the pages are there and then becomes 1.
  EXPECT_EQ(view->ClassWords[kRegionPagesMappedWord], 1u);
  EXPECT_EQ(ReadUserEntry(kUserPage0).Transferred, 0u);
  EXPECT_EQ(PageEntry(kSlice + kPageSize), 0u);
  RescheduleRequested = 0;
  EXPECT_EQ(RunToEnd(), Success);
  EXPECT_EQ(ActivityStatus(receiver), Success);
  EXPECT_EQ(view->ClassWords[kRegionPagesMappedWord], 3u);
  for (uint32_t page = 0; page < 3; page++)
    EXPECT_EQ(PageEntry(kSlice + page * kPageSize) & ~0xfffu, RamAt(page)) << page;
  EXPECT_EQ(ReadUserEntry(kUserPage0).Transferred, 1u);
}

TEST_F(Transfer, RegionErrors) {
  // Only a region whose memory is KernelSpace's may be linked that way.
  Object user_region;
  // The memory of this region belongs to the user space. The receiver names no virtual region and
  // so could only be given a Link, which is refused as the sender's error.
  Region(Tw.user, &user_region);
  WriteUserEntries(kUserPage0, {E(0x86, user_region)});
  sender = MakeActivity(Tw.user_task, 0, kUserPage0);
  receiver = MakeActivity(nullptr, 0, KernelList(receive, {E(0x86, 0)}));
  LinkPeers(sender, receiver);
  TransferMessage(sender, receiver);
  EXPECT_EQ(ActivityStatus(sender), IncorrectObjectType);
  EXPECT_EQ(ActivityStatus(receiver), TransferringMessage);

  // A KernelSpace sender maps its region onto the user receiver's virtual region.  What is
  // wrong with the sender's region is the sender's outcome, what is wrong with the receiver's
  // (or with the receiver's space) the receiver's; the other side stays in the transfer.
  struct Row {
    const char* name;
    bool table_page;
    // The sender's region (a KernelSpace handle) and the receiver's (a user handle).
    std::function<void(Object* sent, Object* named)> make;
    Error sender_status, receiver_status;
  };
  // Static storage lets the lambda below use it without a capture, and the record outlives the
  // call that fills it in, as the transfer looks at it later.
  static RamPage other_record;
  const Row rows[] = {
      {"the sender names a virtual region", true,
       [](Object* sent, Object* named) {
         // The view lies eight pages further on, so it does not overlap the receiver's region at
         // kSlice. The local handle is not used; KernelSpace names the object by its address.
         Object handle;
         *sent = Phys(UserVirtual(KernelSpace, kSlice + 8 * kPageSize, kPageSize, &handle));
         UserVirtual(Tw.user, kSlice, kPageSize, named);
       },
       NotAPhysicalMemoryRegion, TransferringMessage},
      {"the sender's region is I/O space", true,
       [](Object* sent, Object* named) {
         *sent = Phys(KernelRam(RamAt(0), kPageSize, kRwx | kRegionIOSpace));
         UserVirtual(Tw.user, kSlice, kPageSize, named);
       },
       PhysicalMemoryRegionIsNotMappable, TransferringMessage},
      {"the sender's region starts inside a page", true,
       [](Object* sent, Object* named) {
         *sent = Phys(KernelRam(RamAt(0) + 0x200, kPageSize));
         // Both regions are one page long, so the lengths agree and the start at 0x200 inside a
         // page is what remains to be refused.
         UserVirtual(Tw.user, kSlice, kPageSize, named);
       },
       CannotMapToPhysicalMemoryRegionAddress, TransferringMessage},
      {"the sender's region is of another physical space", true,
       [](Object* sent, Object* named) {
         // Builds a second address space whose record and Object refer to each other. The region
         // in it covers the same addresses as a valid one, RamAt(0) for one page, so the space is
         // the sole difference.
         auto* space = reinterpret_cast<AddressSpaceRecord*>(&other_record);
         memset(space, 0, sizeof *space);
         InitializeAddressSpaceRecord(space);
         space->Object = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassAddressSpace));
         SetClassPointer(space->Object, kRecordWord, space);
         *sent = Phys(CreateMemoryRegionObject(KernelSpace, space, RamAt(0),
                                               RamAt(0) + kPageSize - 1, kRwx, nullptr));
         UserVirtual(Tw.user, kSlice, kPageSize, named);
       },
       PhysicalMemoryRegionIsFromTheWrongPhysicalSpace, TransferringMessage},
      {"the sender names a semaphore", true,
       [](Object* sent, Object* named) {
         *sent = Phys(AllocateObject(KernelSpace, nullptr, ClassRecord(kClassSemaphore)));
         UserVirtual(Tw.user, kSlice, kPageSize, named);
       },
       IncorrectObjectType, TransferringMessage},
      {"the sender's region is useless", true,
       [](Object* sent, Object* named) {
         KernelObject* region = KernelRam(RamAt(0), kPageSize);
         // The region is complete and mappable before the flag is set, so the flag alone decides
         // the outcome.
         region->StateFlags |= kObjectUseless;
         *sent = Phys(region);
         UserVirtual(Tw.user, kSlice, kPageSize, named);
       },
       ObjectIsUseless, TransferringMessage},
      {"the receiver names a physical region", true,
       [](Object* sent, Object* named) {
         *sent = Phys(KernelRam(RamAt(0), kPageSize));
         CreateMemoryRegionObject(Tw.user, KernelSpace, RamAt(1), RamAt(1) + kPageSize - 1,
                                  kRwx, named);
       },
       TransferringMessage, VirtualMemoryRegionRequired},
      {"the receiver's region is mapped already", true,
       [](Object* sent, Object* named) {
         *sent = Phys(KernelRam(RamAt(0), kPageSize));
         KernelObject* view = UserVirtual(Tw.user, kSlice, kPageSize, named);
         // Maps RamAt(1) while the transfer offers RamAt(0), so the check after the transfer can
         // tell the old mapping from a new one. A failed ASSERT here leaves just this lambda, not
         // the test.
         ASSERT_EQ(MapMemoryRegion(view, KernelRam(RamAt(1), kPageSize)), Success);
       },
       TransferringMessage, MemoryRegionIsMapped},
      {"the receiver's region has more rights", true,
       [](Object* sent, Object* named) {
         *sent = Phys(KernelRam(RamAt(0), kPageSize, kRegionRead));
         // The region allows reading, while the view asks for kRw. The rights are counted against
         // the receiver, whose view asks for too much.
         UserVirtual(Tw.user, kSlice, kPageSize, named);
       },
       TransferringMessage, PhysicalMemoryRegionHasLessPermissions},
      {"the lengths differ", true,
       [](Object* sent, Object* named) {
         *sent = Phys(KernelRam(RamAt(0), 2 * kPageSize));
         UserVirtual(Tw.user, kSlice, kPageSize, named);
       },
       TransferringMessage, MemoryRegionLengthsDiffer},
      {"the receiver's space has no page for a table", false,
       [](Object* sent, Object* named) {
         *sent = Phys(KernelRam(RamAt(0), kPageSize));
         // The slice has no table yet and the row gives the user space no page for one. The table
         // would belong to the receiver's space, so the error is the receiver's although both
         // regions are correct.
         UserVirtual(Tw.user, kSlice, kPageSize, named);
       },
       TransferringMessage, NotEnoughPagesForMappingTables},
      {"the receiver names a clock", true,
       [](Object* sent, Object* named) {
         *sent = Phys(KernelRam(RamAt(0), kPageSize));
         AllocateObject(Tw.user, named, ClassRecord(kClassClock));
       },
       TransferringMessage, IncorrectObjectType},
      {"the receiver names a free slot", true,
       [](Object* sent, Object* named) {
         *sent = Phys(KernelRam(RamAt(0), kPageSize));
         *named = 19;
       },
       TransferringMessage, ObjectIsNotInUse},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuildTransferWorld();
    GiveTablePage(row.table_page);
    Object sent = 0, named = 0;
    // Must come after the world is rebuilt and the table page is given, because the regions are
    // created in the new tables and one row already maps a page.
    row.make(&sent, &named);
    sender = MakeActivity(nullptr, 0, KernelList(send, {E(0x86, sent)}));
    WriteUserEntries(kUserPage0, {E(0x86, named)});
    receiver = MakeActivity(Tw.user_task, 0, kUserPage0);
    LinkPeers(sender, receiver);
    EXPECT_EQ(TransferMessage(sender, receiver), Preempted) << "one side stays in the transfer";
    EXPECT_EQ(ActivityStatus(sender), row.sender_status);
    EXPECT_EQ(ActivityStatus(receiver), row.receiver_status);
    EXPECT_TRUE(Linked(sender, receiver));
    EXPECT_EQ(ReadUserEntry(kUserPage0).Transferred, 0u);
    // The page entry shows that a refused transfer leaves the tables as they were: empty, or, in
    // the row where the region was mapped before, still leading to RamAt(1).
    EXPECT_EQ(PageEntry(kSlice), row.receiver_status == MemoryRegionIsMapped
                                     ? (RamAt(1) | kPageUserRead | kPageUserWrite)
                                     : 0u)
        << "nothing new is mapped";
  }
}

// --- User lists ------------------------------------------------------------------------------

TEST_F(Transfer, UselessAddressSpace) {
  // sender_side chooses which end runs in the user space; the other is a kernel end that must come
  // out unharmed. With space_gone the task loses its space altogether, otherwise the space's
  // object is marked useless.
  struct Row {
    const char* name;
    bool sender_side, space_gone;
  } const rows[] = {{"sender's space useless", true, false},
                    {"receiver's space useless", false, false},
                    {"sender's task without space", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BuildTransferWorld();
    WriteUserEntries(kUserPage0, {E(0x80, 1, 2)});
    uint32_t kernel_list = KernelList(row.sender_side ? receive : send, {E(0x80, 1, 2)});
    sender = MakeActivity(row.sender_side ? Tw.user_task : nullptr, 0,
                          row.sender_side ? kUserPage0 : kernel_list);
    receiver = MakeActivity(row.sender_side ? nullptr : Tw.user_task, 0,
                            row.sender_side ? kernel_list : kUserPage0);
    LinkPeers(sender, receiver);
    // The space is spoiled after both ends exist and are linked, so the transfer itself has to
    // notice it when it turns to the user list.
    if (row.space_gone)
      Tw.user_task->Space = nullptr;
    else
      Tw.user_object->StateFlags |= kObjectUseless;
    TransferMessage(sender, receiver);
    EXPECT_EQ(ActivityStatus(row.sender_side ? sender : receiver), AddressSpaceIsUseless);
    EXPECT_EQ(ActivityStatus(row.sender_side ? receiver : sender), TransferringMessage);
  }
}

TEST_F(Transfer, EntriesThatCrossAPageEnd) {
  // Sender: a value entry that runs over the end of page 1 into the read-only page, then
  // data.  Receiver: a receive-any entry whose following entry runs over the end of page 0.
  const uint32_t sender_list = kUserReadOnly - 8;
  // Starting 28 bytes before page 1, entry 0 ends 12 bytes before the boundary, the receive-any
  // entry covers the last 12 bytes of page 0 and the first 4 of page 1, and the entry behind it
  // starts 4 bytes into page 1. Reading and updating the receive-any entry thus touches two pages.
  const uint32_t receiver_list = kUserPage1 - 28;
  WriteUser(kUserPage0 + 0x100, source, 40);
  WriteUserEntries(sender_list, {E(0, 0xa1, 0xa2), E(1, kUserPage0 + 0x100, 10),
                                 E(0x81, kUserPage0 + 0x10a, 30)});
  WriteUserEntries(receiver_list,
                   {E(0), E(4, kUserPage0 + 0x200, 40), E(0x80 | 0x10 | 0x04, 0, 0)});
  sender = MakeActivity(Tw.user_task, 0, sender_list);
  receiver = MakeActivity(Tw.user_task, 0, receiver_list);
  LinkPeers(sender, receiver);
  ASSERT_EQ(TransferMessage(sender, receiver), Success);
  MessageBuffer first = ReadUserEntry(receiver_list);
  EXPECT_EQ(first.Address, 0xa1u);
  EXPECT_EQ(first.Length, 0xa2u);
  EXPECT_EQ(first.Transferred, 1u);
  MessageBuffer split = ReadUserEntry(receiver_list + 16);
  EXPECT_EQ(split.Flags, 1u);
  EXPECT_EQ(split.Length, 10u);
  MessageBuffer rest = ReadUserEntry(receiver_list + 32);  // written back across the page end
  // 0x91 is the last-entry flag, the entry's own 0x10 and the data type 1, which has replaced
  // receive-any.
  EXPECT_EQ(rest.Flags, 0x91u);
  EXPECT_EQ(rest.Address, kUserPage0 + 0x20au);
  EXPECT_EQ(rest.Length, 30u);
  EXPECT_EQ(rest.Transferred, 30u);
  uint8_t got[40];
  // The first 10 bytes and the 30 that follow were received by two entries, but they lie side by
  // side in one buffer of 40 bytes and must read as one piece.
  ReadUser(kUserPage0 + 0x200, got, 40);
  EXPECT_EQ(memcmp(got, source, 40), 0);
}

TEST_F(Transfer, CopyIsCutAtThePageEndAndResumes) {
  // The destination begins 8 bytes before the end of page 0, so the first piece is 8 bytes long
  // and the following ones start at a page boundary.
  const uint32_t start = kUserPage1 - 8;
  WriteUserEntries(kUserPage0, {E(0x81, start, 1000)});
  sender = MakeActivity(nullptr, 0, KernelList(send, {E(0x81, Phys(source), 1000)}));
  receiver = MakeActivity(Tw.user_task, 0, kUserPage0);
  LinkPeers(sender, receiver);
  RescheduleTestCountdown = 1;
  ASSERT_EQ(TransferMessage(sender, receiver), Preempted);
  EXPECT_EQ(ReadUserEntry(kUserPage0).Transferred, 8u);
  // The countdown is set anew for each run that is to stop after a single piece: first 8 bytes,
  // then a full kCopyPiece.
  RescheduleTestCountdown = 1;
  RescheduleRequested = 0;
  ASSERT_EQ(TransferMessage(sender, receiver), Preempted);
  EXPECT_EQ(ReadUserEntry(kUserPage0).Transferred, 8u + kCopyPiece);
  RescheduleRequested = 0;
  ASSERT_EQ(RunToEnd(), Success);
  EXPECT_EQ(ReadUserEntry(kUserPage0).Transferred, 1000u);
  uint8_t got[1000];
  ReadUser(start, got, sizeof got);
  EXPECT_EQ(memcmp(got, source, sizeof got), 0);
  // The physical page after page 0 is not page 1: nothing ran over into it.
  EXPECT_EQ(*(UserBytes(kUserPage0 + kPageSize - 1) + 1), 0);
}

}  // namespace
