// Task records made by hand on pages of their own, Task objects that name them in the call
// suite's user space (or in KernelSpace), and Task calls made from that space through a real
// CallBlock, repeated while the kernel answers Preempted.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <vector>

#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"
#include "kernel/objects/types.h"
#include "tests/machine/kernel_calls/call_world.h"

// Where the calls keep their CallBlock in the user space.
constexpr uint32_t kBlockAddress = kUserPage0 + 0x100;
constexpr uint32_t kMarker = 0xdddddddd;

// Agent events the kernel posted, in order (this binary's AgentPostTaskEvent).
struct PostedEvent {
  TaskRecord* task;
  uint32_t event;
};
extern std::vector<PostedEvent> PostedEvents;

struct CallAnswer {
  int32_t trap;       // of the last attempt
  int attempts;
  MessageBuffer block[kCallBlockEntries];
  uint32_t error_entry;
  uint32_t output_entry[4];

  int32_t Error() const { return int32_t(block[error_entry].Address); }
  // Trap 0 and the Error entry, as a library stub would return them.
  int32_t Result() const { return trap != 0 ? trap : Error(); }
  uint32_t Out(int k) const { return block[output_entry[k]].Address; }
  uint32_t OutSecond(int k) const { return block[output_entry[k]].Length; }
};

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A task record on page i with name buffers of the given capacities (0: none), named by a
  // Task object of space; its handle in that space.
  TaskRecord* MakeTask(int page, uint32_t name_capacity, uint32_t executable_capacity,
                       AddressSpaceRecord* space, Object* handle);
  TaskRecord* MakeUserTask(int page, Object* handle, uint32_t name_capacity = 0,
                           uint32_t executable_capacity = 0) {
    return MakeTask(page, name_capacity, executable_capacity, World.user, handle);
  }

  // A call on self from the user space's calling task.  inputs fill the layout's input words
  // in order ('v' and 'o' one word, 't' two, 'd' address, length and progress); wanted says,
  // bit k, that output k is wanted (for SetTaskTimer, bit 0: the Time is given).  With a
  // countdown, each attempt forces a reschedule at that many tests; on_preempted sees the
  // block after every preempted attempt.
  CallAnswer Call(uint32_t number, Object self, std::vector<uint32_t> inputs, uint32_t wanted = 0,
                  uint32_t countdown = 0,
                  std::function<void(const MessageBuffer*)> on_preempted = nullptr);

  static void WriteUser(uint32_t va, const void* data, uint32_t length);
  static void ReadUser(uint32_t va, void* data, uint32_t length);

  std::vector<KernelObject*> objects_;
  std::vector<AddressSpaceRecord*> object_spaces_;
};
