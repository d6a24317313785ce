// Profiling of the attached tasks and the monitor rows that reach it: "pr" sets a rate, "fp"
// hands the host the samples taken, "gp" the usage table; the agent tick takes the samples.
#include "kernel_services/debug_agent/agent_profile.h"

#include "kernel/clocks/clock.h"
#include "kernel/hooks/console_hooks.h"
#include "kernel/tasks/task.h"
#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_target.h"

namespace {

AgentTaskRecord* SystemRecord() { return AgentTaskOf(&AgentSystemTask); }

// The task an ID names: 0 is the "System" pseudo task; any other must be attached.
TaskRecord* ProfiledTask(uint32_t id) { return id == 0 ? &AgentSystemTask : AgentAttachedTask(id); }

AgentSpaceRecord* SpaceRecordOf(TaskRecord* task) {
  if (task == &AgentSystemTask || !task->Space || !task->Space->Virtual) return nullptr;
  return AgentSpaceOf(task->Space);
}

bool Running(TaskRecord* task) {
  return task && task != &AgentSystemTask && task->Running && task->Status == kTaskRunning;
}

void Sample(TaskRecord* owner, ProfileRecord* profile, uint32_t pc) {
  if (ProfileTakeSample(profile, pc) && owner) AgentPostTaskEvent(owner, kAgentEventProfileFull);
}

}  // namespace

void AgentProfileSample(TaskRecord* task, uint32_t pc) {
  AgentTaskRecord* system = SystemRecord();
  AgentTaskRecord* r = Running(task) && AgentIsAttached(task) ? AgentTaskOf(task) : nullptr;
  if (!r) {
    // The kernel is idle (or runs something the agent does not know): the ticks are the
    // system's.
    if (system) system->UsageCount++;
    return;
  }
  r->UsageCount++;
  // A system-wide profile takes every sample for itself.
  if (system && system->Profile.Rate) {
    Sample(&AgentSystemTask, &system->Profile, pc);
    return;
  }
  if (r->Profile.Rate) {
    Sample(task, &r->Profile, pc);
    return;
  }
  AgentSpaceRecord* s = SpaceRecordOf(task);
  if (s && s->Profile.Rate) Sample(s->ProfiledTask, &s->Profile, pc);
}

uint32_t AgentProfileRate(uint32_t id, int32_t hz, uint32_t* achieved) {
  *achieved = 0;
  TaskRecord* task = ProfiledTask(id);
  AgentTaskRecord* r = task ? AgentTaskOf(task) : nullptr;
  if (!r) return 1;
  AgentSpaceRecord* s = SpaceRecordOf(task);
  ProfileRecord* profile = &r->Profile;
  uint32_t rate = hz < 0 ? 0u - uint32_t(hz) : uint32_t(hz);
  if (hz < 0 && s) {
    profile = &s->Profile;
    s->ProfiledTask = task;
  } else if (hz == 0 && s && s->Profile.Rate) {
    profile = &s->Profile;
  }
  *achieved = ProfileSetRate(profile, rate, GetTickRate());
  return 1;
}

uint32_t AgentFlushProfile(uint32_t id, uint32_t* count, const void** pcs) {
  *count = 0;
  *pcs = nullptr;
  TaskRecord* task = ProfiledTask(id);
  AgentTaskRecord* r = task ? AgentTaskOf(task) : nullptr;
  if (!r) return 1;
  AgentSpaceRecord* s = SpaceRecordOf(task);
  ProfileRecord* profile = r->Profile.Rate || !s ? &r->Profile : &s->Profile;
  if (ConsolePutString) ConsolePutString("Flush Profile Data to Host\n");
  static_assert(kAgentProfileEntries * 4 <= kAgentReplyBufferSize, "a buffer fits the reply");
  *count = ProfileHandOver(profile, reinterpret_cast<uint32_t*>(AgentReplyBuffer));
  *pcs = AgentReplyBuffer;
  return 1;
}

uint32_t AgentUsageTable(uint8_t* buffer, uint32_t bytes) {
  uint64_t sum = 0;
  for (TaskRecord* t = AgentNextTask(nullptr); t; t = AgentNextTask(t))
    sum += AgentTaskOf(t)->UsageCount;
  // The shares are of a 32-bit total; a longer run is scaled down to keep its proportions.
  uint32_t shift = 0;
  while ((sum >> shift) > 0xffffffffull) shift++;
  uint32_t total = uint32_t(sum >> shift), count = 0;
  for (TaskRecord* t = AgentNextTask(nullptr); t; t = AgentNextTask(t)) {
    uint32_t part = AgentTaskOf(t)->UsageCount >> shift;
    UsageTableAdd(buffer, bytes / kUsageEntryBytes, &count, AgentTaskId(t),
                  AgentPercent(total, part, nullptr));
  }
  return count * kUsageEntryBytes;
}

uint32_t MonitorUsage(uint32_t, void* const* slots) {
  // At most 256 bytes, and no more than a reply of the status byte and the count word leaves
  // of the link's payload: a longer table would not go out whole.
  uint32_t bytes = *static_cast<uint32_t*>(slots[0]);
  if (bytes > kUsageTableBytes) bytes = kUsageTableBytes;
  if (bytes > kLinkMaxPayload - 1 - 4) bytes = kLinkMaxPayload - 1 - 4;
  *static_cast<uint32_t*>(slots[1]) = AgentUsageTable(AgentReplyBuffer, bytes);
  *static_cast<const void**>(slots[2]) = AgentReplyBuffer;
  return 1;
}
