/*
 * Gives task tests a fresh scheduler state, task records in static pages and a way to make kernel
 * calls as a user task would. SetUp builds the shared world on first use and resets the caller's
 * scheduling values; MakeTask adds tasks, and TearDown frees their objects. Call writes a
 * parameter block into user memory, enters the kernel and repeats while the answer is Preempted.
 * Events posted to agents end up in PostedEvents, where tests can look at them.
 */
#include "tests/unit/kernel/tasks/task_fixture.h"

#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/calls/call_interface.h"
#include "kernel/calls/call_table.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/unit/kernel/support/fake_board.h"

std::vector<PostedEvent> PostedEvents;

// Stands in for the delivery to an agent: it only records the event, in posting order.
void AgentPostTaskEvent(TaskRecord* task, uint32_t event) { PostedEvents.push_back({task, event}); }

namespace {

constexpr int kTaskPages = 4;
alignas(16384) uint8_t task_pages[kTaskPages][16384];

// The call suite's world is built once per binary; each test makes its own tasks in it.
bool world_built;

// The fixed part of a record, rounded up, is where the name buffers begin.
constexpr uint32_t kNamesOffset = (sizeof(TaskRecord) + 15) & ~15u;

}  // namespace

void TaskTest::SetUp() {
  InstallFakeBoard();
  if (!world_built) {
    BuildCallWorld();
    world_built = true;
  }
  InitializeReadyQueues();
  RescheduleRequested = 0;
  RescheduleTestCountdown = 0;
  PreemptionAllowed = 1;
  CurrentTaskRecord = nullptr;
  PostedEvents.clear();
  // The calling task of the user space, as the call suite leaves it.
  TaskRecord* caller = World.caller;
  // The caller outlives each test, so what one test changed in these fields must not reach the
  // next.
  caller->BasePriority = caller->SchedulingPriority = 50;
  caller->MaximumPriority = 100;
  caller->Weight = caller->SchedulingWeight = caller->MaximumWeight = 1;
  memset(caller->Timers, 0, sizeof caller->Timers);
}

void TaskTest::TearDown() {
  // The two vectors run in parallel: entry i of object_spaces_ is the space whose table holds
  // object i.
  for (size_t i = 0; i < objects_.size(); i++) FreeObject(object_spaces_[i], objects_[i]);
  objects_.clear();
  object_spaces_.clear();
  RescheduleTestCountdown = 0;
  RescheduleRequested = 0;
  CurrentTaskRecord = nullptr;
}

// Builds the record at the start of the chosen page, with the name buffers behind it. The page is
// cleared first, so two live tasks need different pages, from 0 to 3.
TaskRecord* TaskTest::MakeTask(int page, uint32_t name_capacity, uint32_t executable_capacity,
                               AddressSpaceRecord* space, Object* handle) {
  uint8_t* bytes = task_pages[page];
  memset(bytes, 0, sizeof task_pages[page]);
  auto* task = reinterpret_cast<TaskRecord*>(bytes);
  EXPECT_LE(kNamesOffset + name_capacity + 1 + executable_capacity + 1, sizeof task_pages[page]);
  // A capacity of 0 leaves the buffer pointer null from the clearing above.
  if (name_capacity) {
    task->NameBuffer = reinterpret_cast<char*>(bytes + kNamesOffset);
    task->NameCapacity = name_capacity;
  }
  if (executable_capacity) {
    // Each buffer has one byte more than its capacity: with a name capacity of 31, this one begins
    // 32 bytes after the name.
    task->ExecutableBuffer = reinterpret_cast<char*>(bytes + kNamesOffset + name_capacity + 1);
    task->ExecutableCapacity = executable_capacity;
  }
  KernelObject* object = AllocateObject(space, handle, ClassRecord(kClassTask));
  EXPECT_NE(object, nullptr);
  SetClassPointer(object, kRecordWord, task);
  objects_.push_back(object);
  object_spaces_.push_back(space);
  task->TaskObject = object;
  task->Space = space;
  InitializeTaskScheduling(task);
  task->BasePriority = 10;
  task->MaximumPriority = 100;
  SetTaskSchedulingPriority(task, 10, 0);
  return task;
}

// Turns the call's layout string into a parameter block, one entry per letter, taking inputs in
// order. The answer holds the block as the last attempt left it, the trap result and the number of
// attempts.
CallAnswer TaskTest::Call(uint32_t number, Object self, std::vector<uint32_t> inputs,
                          uint32_t wanted, uint32_t countdown,
                          std::function<void(const MessageBuffer*)> on_preempted) {
  CallAnswer a = {};
  CallLayout layout;
  const KernelCallRow* row = FindKernelCall(number);
  EXPECT_TRUE(row && ParseCallLayout(row->Layout, &layout)) << number;
  MessageBuffer* block = a.block;
  block[0] = {0, number, 0, 0};
  size_t in = 0;
  // Inputs that the test leaves out read as 0.
  auto next = [&]() { return in < inputs.size() ? inputs[in++] : 0u; };
  uint32_t wanted_entry = 0, output = 0;
  for (uint32_t i = 0; i < layout.Entries; i++) {
    MessageBuffer& e = block[1 + i];
    e = {0, 0, 0, 0};
    switch (layout.Kind[i]) {
      case 'W':
        // Each W entry takes two bits of wanted, the lower into Address and the upper into Length.
        // With wanted = 6, binary 110, the first entry gets 0 and 1, the second 1 and 0.
        e.Address = (wanted >> (2 * wanted_entry)) & 1;
        e.Length = (wanted >> (2 * wanted_entry + 1)) & 1;
        wanted_entry++;
        break;
      case 'O': e = {kBufferObjectByHandle, self, 0, 0}; break;
      case 'v': e.Address = next(); break;
      case 'o': e = {kBufferObjectByHandle, next(), 0, 0}; break;
      case 't': e.Address = next(); e.Length = next(); break;
      case 'd': e.Flags = kBufferData; e.Address = next(); e.Length = next(); e.Transferred = next(); break;
      default:  // outputs
        // The marker lets a test tell an output the kernel wrote from one it left alone.
        e = {0, kMarker, kMarker, 0};
        // Entry 0 of the block is the header with the call number, so layout entry i is at 1 + i.
        a.output_entry[output++] = 1 + i;
        break;
    }
  }
  a.error_entry = 1 + layout.Entries;
  block[a.error_entry] = {kBufferLast, kMarker, 0, 0};
  // Written once, before the loop: a repeated attempt finds the block as the preempted one left
  // it, not a new one.
  WriteUser(kBlockAddress, block, sizeof a.block);
  do {
    // Armed again for every attempt, so a call can be preempted many times before it completes.
    RescheduleTestCountdown = countdown;
    CurrentTaskRecord = World.caller;
    PreemptionAllowed = 0;
    a.trap = SystemCallEntry(self, kBlockAddress, kTrapExecute, 0, 0x1234);
    // The main loop's pass between attempts.
    CurrentTaskRecord = nullptr;
    RescheduleRequested = 0;
    PreemptionAllowed = 1;
    a.attempts++;
    ReadUser(kBlockAddress, block, sizeof a.block);
    if (a.trap == Preempted && on_preempted) on_preempted(block);
  } while (a.trap == Preempted && a.attempts < 100);
  RescheduleTestCountdown = 0;
  return a;
}

void TaskTest::WriteUser(uint32_t va, const void* data, uint32_t length) {
  const auto* from = static_cast<const uint8_t*>(data);
  // Every byte's address is looked up on its own, so the range need not be contiguous in host
  // memory.
  for (uint32_t i = 0; i < length; i++) *UserBytes(va + i) = from[i];
}

void TaskTest::ReadUser(uint32_t va, void* data, uint32_t length) {
  auto* to = static_cast<uint8_t*>(data);
  for (uint32_t i = 0; i < length; i++) to[i] = *UserBytes(va + i);
}
