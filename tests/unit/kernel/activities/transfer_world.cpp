/*
 * Builds a kernel space and a user space out of static host pages and offers helpers that act on
 * them as tests do. BuildTransferWorld must run first: it fills Tw, which the user-memory helpers
 * and StartUserTask read. A physical address here is simply a host address, so what
 * TranslateUserAddress finds through the tables that Map wrote can be dereferenced directly.
 * Activities are made one at a time and then paired through their peer links.
 */
#include "tests/unit/kernel/activities/transfer_world.h"

#include <string.h>

#include "kernel/scheduling/scheduler.h"
#include "kernel/memory/user_memory.h"
#include "tests/unit/kernel/support/fake_board.h"

// Until the activities are linked in, the two operations the engine ends its sides with, as
// they behave for an activity whose task is gone or closing (or that has none): the status is
// stored, and SetActivityStatus takes the activity off its queue.
__attribute__((weak)) void CompleteActivity(KernelObject* activity, Error status) {
  activity->StateFlags &= ~kActivitySuspended;
  StoreActivityStatus(activity, status);
}
__attribute__((weak)) void SetActivityStatus(KernelObject* activity, Error status) {
  StoreActivityStatus(activity, status);
  // Only the ready flag goes; a suspended activity stays suspended, whereas CompleteActivity
  // clears that flag and leaves ready alone.
  activity->StateFlags &= ~kActivityReady;
}

TransferWorld Tw;

namespace {

// The alignment keeps the low 14 address bits zero, leaving room for the rights that Map ORs into
// a page's entry.
struct alignas(16384) Page {
  uint8_t bytes[16384];
};

// Phys keeps 32 bits of a pointer, so these pages must lie in the low 4 GB of the host's address
// space.
Page kernel_record, user_record, first_level, second_level;
Page user_data[3], user_read_only;
Page task_page;

// One second-level table serves every first-level slot, and each page takes four words of it, of
// which the first is written. For 0x14000 the first-level index is 0 and the page index 5, so the
// entry is word 20.
void Map(uint32_t va, Page* page, uint32_t rights) {
  auto* l1 = reinterpret_cast<uint32_t*>(first_level.bytes);
  auto* l2 = reinterpret_cast<uint32_t*>(second_level.bytes);
  l1[va >> 22] = Phys(&second_level);
  l2[((va >> 14) & 0xff) * 4] = Phys(page) | rights;
}

}  // namespace

void BuildTransferWorld() {
  InstallFakeBoard();
  RescheduleRequested = 0;
  RescheduleTestCountdown = 0;
  // StartUserTask leaves its task current, which must not carry over into the next test.
  CurrentTaskRecord = nullptr;

  KernelSpace = reinterpret_cast<AddressSpaceRecord*>(&kernel_record);
  memset(KernelSpace, 0, sizeof *KernelSpace);
  InitializeAddressSpaceRecord(KernelSpace);
  SetObjectTableSizeOf(KernelSpace, 60);
  KernelObject* self = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassAddressSpace));
  SetClassPointer(self, kRecordWord, KernelSpace);
  KernelSpace->Object = self;

  memset(&first_level, 0, sizeof first_level);
  memset(&second_level, 0, sizeof second_level);
  for (Page& p : user_data) memset(&p, 0, sizeof p);
  memset(&user_read_only, 0, sizeof user_read_only);
  Tw.user = reinterpret_cast<AddressSpaceRecord*>(&user_record);
  memset(Tw.user, 0, sizeof *Tw.user);
  InitializeAddressSpaceRecord(Tw.user);
  Tw.user->Virtual = 1;
  Tw.user->Parent = KernelSpace;
  Tw.user->PageTableRoot = Phys(&first_level) | 1;
  Map(kUserPage0, &user_data[0], kPageUserRead | kPageUserWrite);
  // user_data[1] stays unmapped between the two, so a copy running physically past page 0 misses
  // page 1's data.
  Map(kUserPage1, &user_data[2], kPageUserRead | kPageUserWrite);
  Map(kUserReadOnly, &user_read_only, kPageUserRead);
  SetObjectTableSizeOf(Tw.user, 20);
  Tw.user_object = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassAddressSpace));
  SetClassPointer(Tw.user_object, kRecordWord, Tw.user);
  Tw.user->Object = Tw.user_object;
  CreateLinkObject(Tw.user_object, Tw.user, nullptr);  // index 1 names the space itself

  // The task's object is closing, so completing its activities only stores their statuses.
  memset(&task_page, 0, sizeof task_page);
  Tw.user_task = reinterpret_cast<TaskRecord*>(&task_page);
  KernelObject* task = AllocateObject(Tw.user, nullptr, ClassRecord(kClassTask));
  SetClassPointer(task, kRecordWord, Tw.user_task);
  task->StateFlags |= kObjectUseless | kObjectBeingClosed;
  Tw.user_task->TaskObject = task;
  Tw.user_task->Space = Tw.user;
}

KernelObject* StartUserTask(uint32_t interrupt_vector, bool notify_primary) {
  TaskRecord* task = Tw.user_task;
  task->TaskObject->StateFlags &= ~(kObjectUseless | kObjectBeingClosed);
  InitializeReadyQueues();
  InitializeTaskScheduling(task);
  task->BasePriority = task->MaximumPriority = 10;
  SetTaskSchedulingPriority(task, 10, 0);
  task->InterruptVector = interrupt_vector;
  task->HasInterruptVector = 1;
  Error error;
  KernelObject* primary = NewActivity(Tw.user, task, 1, notify_primary, 0, nullptr, &error);
  // Leaves before the task is marked running, queued or made current.
  if (!primary) return nullptr;
  task->Status = kTaskRunning;
  StartActivity(primary, 0);
  EnqueueReadyTask(task, 0);
  CurrentTaskRecord = task;
  return primary;
}

uint8_t* UserBytes(uint32_t va) {
  uint32_t physical, left;
  if (TranslateUserAddress(Tw.user, va, 0, &physical, &left) != Success) return nullptr;
  return reinterpret_cast<uint8_t*>(uintptr_t(physical));
}

// Translates every byte afresh, so four bytes at 0x13ffe put two in user_data[0] and two in
// user_data[2]. The whole range must be mapped, as a null from UserBytes is not checked.
void WriteUser(uint32_t va, const void* data, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) *UserBytes(va + i) = static_cast<const uint8_t*>(data)[i];
}

void ReadUser(uint32_t va, void* data, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) static_cast<uint8_t*>(data)[i] = *UserBytes(va + i);
}

void WriteUserEntries(uint32_t va, const std::vector<MessageBuffer>& entries) {
  WriteUser(va, entries.data(), uint32_t(entries.size() * sizeof(MessageBuffer)));
}

MessageBuffer ReadUserEntry(uint32_t va) {
  MessageBuffer entry;
  ReadUser(va, &entry, sizeof entry);
  return entry;
}

KernelObject* MakeActivity(TaskRecord* task, uint32_t flags, uint32_t list) {
  KernelObject* activity = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassActivity));
  // The owner is kept as a page number, which loses nothing because the task record starts its own
  // page; 0 means no task.
  activity->ClassWords[kActivityOwnerWord] = task ? Phys(task) / kPageSize : 0;
  activity->ClassWords[kActivityPriorityWord] = 10;
  activity->StateFlags |= flags;
  SetActivityList(activity, list);
  return activity;
}

void LinkPeers(KernelObject* sender, KernelObject* receiver) {
  SetActivityPeer(sender, receiver);
  SetActivityPeer(receiver, sender);
  sender->StateFlags |= kActivitySender | kActivityReady;
  // Clearing the sender flag lets an activity that sent before be linked again as a receiver.
  receiver->StateFlags = (receiver->StateFlags & ~kActivitySender) | kActivityReady;
  StoreActivityStatus(sender, TransferringMessage);
  StoreActivityStatus(receiver, TransferringMessage);
}

bool Linked(const KernelObject* sender, const KernelObject* receiver) {
  return ActivityPeer(sender) == receiver && ActivityPeer(receiver) == sender;
}

// Not the opposite of Linked: a link set on one side only fails both checks.
bool Unlinked(const KernelObject* sender, const KernelObject* receiver) {
  return !ActivityPeer(sender) && !ActivityPeer(receiver);
}
