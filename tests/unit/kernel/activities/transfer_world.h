// The world of the transfer tests: KernelSpace with its own table, one virtual AddressSpace
// with a task and a page table, and activities linked as the two ends of a transfer.
#pragma once

#include <stdint.h>

#include <vector>

#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"
#include "kernel/objects/types.h"

// Virtual pages of the user space.  Pages 0 and 1 lie apart in physical memory, so an entry
// or a copy that runs over the end of page 0 must really be cut there.
constexpr uint32_t kUserPage0 = 0x10000;
constexpr uint32_t kUserPage1 = 0x14000;
constexpr uint32_t kUserReadOnly = 0x18000;
constexpr uint32_t kUserUnmapped = 0x1c000;

struct TransferWorld {
  AddressSpaceRecord* user;
  KernelObject* user_object;  // its AddressSpace object, in KernelSpace's table
  TaskRecord* user_task;
};
extern TransferWorld Tw;

// Fresh KernelSpace and user space for every test.
void BuildTransferWorld();
// Makes the user task a live one (its object no longer closing), ready and current at
// priority 10 with an interrupt vector, and starts its primary activity (priority 1, a notify
// one or not).  Answers the primary activity; nullptr when it could not be made, and then the
// task is left as it was made.
KernelObject* StartUserTask(uint32_t interrupt_vector, bool notify_primary);

inline uint32_t Phys(const void* p) { return uint32_t(uintptr_t(p)); }
// The host address behind a mapped user address.
uint8_t* UserBytes(uint32_t va);
void WriteUser(uint32_t va, const void* data, uint32_t length);
void ReadUser(uint32_t va, void* data, uint32_t length);
void WriteUserEntries(uint32_t va, const std::vector<MessageBuffer>& entries);
MessageBuffer ReadUserEntry(uint32_t va);

// An Activity slot in KernelSpace's table.  Without a task it works on KernelSpace lists;
// with the user task on the user space's.  flags: Synchronous, SendOnly.
KernelObject* MakeActivity(TaskRecord* task, uint32_t flags, uint32_t list);
// Links sender and receiver as peers in transfer, both Ready at TransferringMessage.
void LinkPeers(KernelObject* sender, KernelObject* receiver);
bool Linked(const KernelObject* sender, const KernelObject* receiver);
bool Unlinked(const KernelObject* sender, const KernelObject* receiver);
