// What the agent's target parts share among themselves: the rings of attached tasks and
// AddressSpaces, the pending-event list, and small helpers over the records.
#pragma once

#include <stdint.h>

#include "kernel_services/debug_agent/agent_operations.h"

extern TaskRecord* AgentTaskRing;           // attached tasks, circular
extern AddressSpaceRecord* AgentSpaceRing;  // attached AddressSpaces, circular
extern TaskRecord* AgentPendingHead;
extern TaskRecord* AgentPendingTail;
extern uint32_t NotifyIntervalShift;
extern uint32_t AgentStepping;

// The rings of attached tasks and AddressSpaces: circular through the agent records'
// RingNext and RingPrevious; fields(item) is the item's agent record.
template <typename T, typename F>
void AgentRingAppend(T*& head, T* item, F fields) {
  if (!head) {
    fields(item)->RingNext = fields(item)->RingPrevious = item;
    head = item;
    return;
  }
  T* last = fields(head)->RingPrevious;
  fields(item)->RingNext = head;
  fields(item)->RingPrevious = last;
  fields(last)->RingNext = item;
  fields(head)->RingPrevious = item;
}

template <typename T, typename F>
void AgentRingRemove(T*& head, T* item, F fields) {
  if (fields(item)->RingNext == item) {
    head = nullptr;
  } else {
    fields(fields(item)->RingPrevious)->RingNext = fields(item)->RingNext;
    fields(fields(item)->RingNext)->RingPrevious = fields(item)->RingPrevious;
    if (head == item) head = fields(item)->RingNext;
  }
  fields(item)->RingNext = fields(item)->RingPrevious = nullptr;
}

bool AgentIsAttached(TaskRecord* task);
bool AgentSpaceAttached(AddressSpaceRecord* space);
// The next attached task after task in the ring (the first with 0); 0 after the last.
TaskRecord* AgentNextTask(TaskRecord* task);
uint32_t AgentTaskPc(TaskRecord* task);
bool AgentTaskNamed(TaskRecord* task, const char* prefix);

// The agent's own accesses to a task's memory (watched pages do not see them).
bool AgentRead(AddressSpaceRecord* space, uint32_t address, uint32_t size, uint32_t* value);
bool AgentWrite(AddressSpaceRecord* space, uint32_t address, uint32_t size, uint32_t value);

// Watchpoints (agent_watch).
void AgentRemoveAllWatchpoints(TaskRecord* task);
bool AgentWatchStepOpen(AddressSpaceRecord* space);

// Processor support the kernel's exception code provides (absent: the step is skipped).
void FreezeTimeBase() __attribute__((weak));
void ThawTimeBase() __attribute__((weak));
void PutSyscallInstruction() __attribute__((weak));
void PutBackSyscallWord() __attribute__((weak));
// The call frame of a stopped task: its PC and at most max words of its frames.
uint32_t GetTaskCallFrame(TaskRecord* task, uint32_t* pc, uint32_t* words, uint32_t max)
    __attribute__((weak));
