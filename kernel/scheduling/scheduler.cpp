// The ready queues and the scheduling state of tasks: 256 levels, each a main queue and an
// overflow queue.  Within a level a task runs its weight in slices from the main queue, then
// waits in the overflow queue; when the main queue runs empty the two swap and a new cycle
// begins.  Only the first and last task of a queue know their queue, so swapping the two
// queues of a level touches four words.
#include "kernel/scheduling/scheduler.h"

#include "kernel/board/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/scheduling/callback.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel/tasks/task.h"

volatile uint32_t RescheduleRequested;
volatile uint32_t PreemptionAllowed = 1;
volatile uint32_t TicksCounted;
uint32_t TicksProcessed;
TaskRecord* CurrentTaskRecord;
AddressSpaceRecord* CurrentAddressSpace;
ReadyQueue* HighestReadyQueue;
uint32_t ActivitySequence;
ReadyQueue MainReadyQueues[kPriorityLevels];
ReadyQueue OverflowReadyQueues[kPriorityLevels];
uint32_t ReadyBitmap[8];
uint32_t ReadySummary;
volatile uint32_t SystemHalted;

#if defined(FIRMWARE_IMAGE)
// Weak: a scenario image links its counting form in place of this one.
__attribute__((weak)) bool RescheduleDue() { return RescheduleRequested != 0; }
#else
volatile uint32_t RescheduleTestCountdown;
bool RescheduleDue() { return CountedRescheduleDue(); }
#endif

namespace {

constexpr uint32_t kPriorityChangedEvent = 4;

void SetLevelBit(uint32_t level) {
  ReadyBitmap[level / 32] |= 1u << (level % 32);
  ReadySummary |= 1u << (level / 32);
}

void ClearLevelBitIfEmpty(uint32_t level) {
  if (MainReadyQueues[level].Head || OverflowReadyQueues[level].Head) return;
  ReadyBitmap[level / 32] &= ~(1u << (level % 32));
  if (!ReadyBitmap[level / 32]) ReadySummary &= ~(1u << (level / 32));
}

void QueueAppend(ReadyQueue* q, TaskRecord* task) {
  TaskRecord* tail = q->Tail;
  task->QueueNext = nullptr;
  task->QueuePrev = tail;
  if (tail) {
    tail->QueueNext = task;
    if (tail != q->Head) tail->Queue = nullptr;  // now in the middle
  } else {
    q->Head = task;
  }
  q->Tail = task;
  task->Queue = q;
}

void QueuePrepend(ReadyQueue* q, TaskRecord* task) {
  TaskRecord* head = q->Head;
  task->QueuePrev = nullptr;
  task->QueueNext = head;
  if (head) {
    head->QueuePrev = task;
    if (head != q->Tail) head->Queue = nullptr;
  } else {
    q->Tail = task;
  }
  q->Head = task;
  task->Queue = q;
}

// Unlinks a queued task.  A task in the middle does not know its queue and needs none.
void QueueUnlink(TaskRecord* task) {
  ReadyQueue* q = task->Queue;
  TaskRecord* prev = task->QueuePrev;
  TaskRecord* next = task->QueueNext;
  if (prev) prev->QueueNext = next;
  else q->Head = next;
  if (next) next->QueuePrev = prev;
  else q->Tail = prev;
  if (!prev && next) next->Queue = q;
  if (!next && prev) prev->Queue = q;
  task->Queue = nullptr;
  task->QueueNext = nullptr;
  task->QueuePrev = nullptr;
}

// A new cycle: the overflow queue becomes the main queue.
void SwapIfMainEmpty(uint32_t level) {
  ReadyQueue* main = &MainReadyQueues[level];
  ReadyQueue* overflow = &OverflowReadyQueues[level];
  if (main->Head || !overflow->Head) return;
  main->Head = overflow->Head;
  main->Tail = overflow->Tail;
  overflow->Head = overflow->Tail = nullptr;
  main->Head->Queue = main;
  main->Tail->Queue = main;
}

void UnlinkFromLevel(TaskRecord* task, uint32_t level) {
  QueueUnlink(task);
  ClearLevelBitIfEmpty(level);
  SwapIfMainEmpty(level);
}

void InsertAtLevel(TaskRecord* task, uint32_t level, int at_head) {
  if (at_head) QueuePrepend(&MainReadyQueues[level], task);
  else QueueAppend(&MainReadyQueues[level], task);
  SetLevelBit(level);
}

bool HighestIsEmpty() { return !HighestReadyQueue || !HighestReadyQueue->Head; }

void SearchHighest() {
  if (ReadySummary) HighestReadyQueue = &MainReadyQueues[HighestReadyLevel()];
}

}  // namespace

uint32_t HighestReadyLevel() {
  uint32_t word = 31 - __builtin_clz(ReadySummary);
  return 32 * word + 31 - __builtin_clz(ReadyBitmap[word]);
}

void InitializeReadyQueues() {
  for (uint32_t i = 0; i < 8; i++) ReadyBitmap[i] = 0;
  ReadySummary = 0;
  for (uint32_t p = 0; p < kPriorityLevels; p++) {
    MainReadyQueues[p] = {nullptr, nullptr, &OverflowReadyQueues[p], p};
    OverflowReadyQueues[p] = {nullptr, nullptr, nullptr, p};
  }
  HighestReadyQueue = &MainReadyQueues[0];
}

void InitializeTaskScheduling(TaskRecord* task) {
  task->Queue = nullptr;
  task->QueueNext = nullptr;
  task->QueuePrev = nullptr;
  task->SchedulingPriority = 0;
  task->SliceTicks = 1;
  task->SliceUsed = 0;
  task->TotalTicks = 0;
  task->SchedulingWeight = 1;
  task->Weight = 1;
  task->SlicesUsed = 0;
}

bool TaskIsQueued(const TaskRecord* task) { return task->Queue || task->QueueNext; }

void EnqueueReadyTask(TaskRecord* task, int at_head) {
  if (TaskIsQueued(task) || task->SchedulingWeight == 0) return;
  task->Ready = 1;
  // A task of another space runs in another executor: the board wakes it now, so that it waits
  // for the run awake instead of being woken by it.
  const BoardOps* ops = BoardOperations;
  if (ops && ops->WakeExecutor && task->Space && task->Space != CurrentAddressSpace &&
      task->Space->Executor > 0)
    ops->WakeExecutor(uint32_t(task->Space->Executor));
  uint32_t level = task->SchedulingPriority;
  InsertAtLevel(task, level, at_head);
  if (HighestIsEmpty() || HighestReadyQueue->Level < level) {
    HighestReadyQueue = &MainReadyQueues[level];
    RequestReschedule();
  } else if (HighestReadyQueue->Level == level && at_head) {
    RequestReschedule();
  }
}

void DequeueReadyTask(TaskRecord* task) {
  if (!TaskIsQueued(task)) return;
  task->Ready = 0;
  UnlinkFromLevel(task, task->SchedulingPriority);
  if (!HighestIsEmpty()) {
    if (task == CurrentTaskRecord) RequestReschedule();
  } else {
    RequestReschedule();
    SearchHighest();
  }
}

uint32_t SetTaskSchedulingPriority(TaskRecord* task, uint32_t priority, int at_head) {
  uint32_t old = task->SchedulingPriority;
  if (priority > kMaximumPriority) priority = kMaximumPriority;
  if (TaskIsQueued(task)) {
    UnlinkFromLevel(task, old);
    InsertAtLevel(task, priority, at_head);
    ReadyQueue* queue = &MainReadyQueues[priority];
    if (task == CurrentTaskRecord) {
      if (priority > old) {
        // Only upward: a more urgent task made ready before this change stays the highest.
        if (HighestIsEmpty() || HighestReadyQueue->Level < priority) HighestReadyQueue = queue;
      } else {
        if (HighestIsEmpty()) SearchHighest();
        if (HighestReadyQueue->Head != task) RequestReschedule();
      }
    } else if (HighestIsEmpty()) {
      // The task was alone at the top and has gone down: the most urgent level is now its new
      // one or any ready level between, so it is searched for.
      SearchHighest();
      RequestReschedule();
    } else if (priority > HighestReadyQueue->Level ||
               (priority == HighestReadyQueue->Level && at_head)) {
      HighestReadyQueue = queue;
      RequestReschedule();
    }
  }
  if (priority != old) {
    if (AgentPostTaskEvent) AgentPostTaskEvent(task, kPriorityChangedEvent);
    task->SchedulingPriority = priority;
    if (TaskSchedulingPriorityChanged) TaskSchedulingPriorityChanged(task);
  }
  return old;
}

Error RaiseTaskPriority(KernelObject* task_object, uint32_t priority, uint32_t* previous) {
  TaskRecord* task = TaskOfObject(task_object);
  if (task != CurrentTaskRecord) return TaskMustBeCurrentTask;
  if (priority > task->MaximumPriority) return ExceedsMaximumPriority;
  if (priority == task->MaximumPriority && task->SchedulingWeight > task->MaximumWeight)
    return TooMuchWeight;
  if (priority < task->SchedulingPriority) return IllegalPriority;
  uint32_t old = SetTaskSchedulingPriority(task, priority, 1);
  if (previous) *previous = old;
  return Success;
}

Error LowerTaskPriority(KernelObject* task_object, uint32_t priority, uint32_t* previous) {
  TaskRecord* task = TaskOfObject(task_object);
  if (task != CurrentTaskRecord) return TaskMustBeCurrentTask;
  if (priority > task->MaximumPriority) return ExceedsMaximumPriority;
  if (priority > task->SchedulingPriority) return IllegalPriority;
  uint32_t old = SetTaskSchedulingPriority(task, priority, 1);
  if (previous) *previous = old;
  return Success;
}

Error GetTaskActivePriority(KernelObject* task_object, uint32_t* priority) {
  if (priority) *priority = TaskOfObject(task_object)->SchedulingPriority;
  return Success;
}

Error RequeueTask(KernelObject* task_object) {
  DeferTaskToNextCycle(TaskOfObject(task_object));
  return Success;
}

void DeferTaskToNextCycle(TaskRecord* task) {
  if (TaskIsQueued(task)) {
    uint32_t level = task->SchedulingPriority;
    QueueUnlink(task);
    QueueAppend(&OverflowReadyQueues[level], task);
    SwapIfMainEmpty(level);
    if (task == CurrentTaskRecord && MainReadyQueues[level].Head != task) RequestReschedule();
  }
  task->SliceUsed = 0;
  task->SlicesUsed = 0;
}

void SetTaskSliceTime(TaskRecord* task, const Time* slice) {
  if (slice->Seconds == 0 && slice->Fraction == 0) {
    task->SliceTicks = 0;
    return;
  }
  uint32_t rate;
  BSP_GetTickRate(&rate, nullptr, nullptr, nullptr);
  // Whole seconds scale exactly; the fraction is rounded to the nearest tick, a half up.
  uint64_t ticks = uint64_t(uint32_t(slice->Seconds)) * rate +
                   ((uint64_t(slice->Fraction) * rate + 0x80000000u) >> 32);
  if (slice->Seconds < 0) ticks = 1;
  if (ticks > 0xffffffffu) ticks = 0xffffffffu;
  task->SliceTicks = ticks ? uint32_t(ticks) : 1;
}

void SetTaskSliceTicks(TaskRecord* task, uint32_t ticks) { task->SliceTicks = ticks; }
uint32_t GetTaskPriority(const TaskRecord* task) { return task->SchedulingPriority; }
uint32_t GetTaskWeight(const TaskRecord* task) { return task->SchedulingWeight; }

void SetTaskWeight(TaskRecord* task, uint32_t weight) {
  task->SchedulingWeight = weight;
  task->Weight = weight;
  if (weight == 0) DequeueReadyTask(task);
  // A runnable task that had no weight joins its queue now.
  else if (task->Status == kTaskRunning || task->Status == kTaskStepping) EnqueueReadyTask(task, 0);
}

bool TaskIsEligible(const TaskRecord* task) {
  if (!SystemHalted) return true;
  return (task->Options & kTaskRunsWhileHalted) && task->Space == KernelSpace;
}

TaskRecord* PickNextTask() {
  if (!ReadySummary || HighestIsEmpty()) return nullptr;
  TaskRecord* head = HighestReadyQueue->Head;
  if (TaskIsEligible(head)) return head;
  // While the system is held only some tasks may run: the most urgent of those that are
  // ready, wherever it waits, not only the head of the highest queue.
  for (int word = 7; word >= 0; word--) {
    uint32_t bits = ReadyBitmap[word];
    while (bits) {
      uint32_t bit = 31 - __builtin_clz(bits);
      bits &= ~(1u << bit);
      uint32_t level = uint32_t(word) * 32 + bit;
      ReadyQueue* queues[2] = {&MainReadyQueues[level], &OverflowReadyQueues[level]};
      for (ReadyQueue* q : queues)
        for (TaskRecord* t = q->Head; t; t = t->QueueNext)
          if (TaskIsEligible(t)) return t;
    }
  }
  return nullptr;
}

void CountTick() {
  TicksCounted = TicksCounted + 1;
  RequestReschedule();
}

namespace {

void ChargeSlice(TaskRecord* task) {
  if (task->SliceTicks == 0 || ++task->SliceUsed < task->SliceTicks) return;
  task->TotalTicks += task->SliceUsed;
  task->SliceUsed = 0;
  task->SlicesUsed++;
  bool cycle_done = task->SlicesUsed >= task->SchedulingWeight;
  if (cycle_done) task->SlicesUsed = 0;
  ReadyQueue* queue = task->Queue;
  if (!queue) return;  // in the middle of a queue, or on none: it keeps its place
  uint32_t level = queue->Level;
  QueueUnlink(task);
  if (cycle_done) {
    QueueAppend(&OverflowReadyQueues[level], task);
    SwapIfMainEmpty(level);
  } else {
    QueueAppend(queue, task);
  }
}

}  // namespace

void ProcessTick() {
  TicksProcessed++;
  RunTickRoutines();
  if (TickCallbacks) RunTickCallbacks();
  TaskRecord* task = CurrentTaskRecord;
  if (!task || SystemHalted) return;
  ChargeSlice(task);
  // The running activity goes behind the activities of equal rank.
  if (RestampCurrentActivity) RestampCurrentActivity(task);
}
