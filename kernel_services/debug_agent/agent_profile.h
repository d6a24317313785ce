// Profiling and the CPU-usage table of the debug agent: the double-buffered program-counter
// samples of a task's or an AddressSpace's ProfileRecord, the rate the host asks for turned
// into a tick divider, and the table of each attached task's share of the ticks.  The record
// work here is plain code over the records (host-tested); agent_profile_target.cpp binds it
// to the attached tasks and to the monitor rows "pr", "fp" and "gp".
#pragma once

#include <stdint.h>

#include "kernel_services/debug_agent/agent_operations.h"

// part as a percentage of total: 0 when part exceeds total or total is 0.  With decimals the
// two decimals are stored there and the whole percent returned; without, it is rounded (a
// remainder above half rounds up).  Worked in 64 bits: tick counts of a long-running target
// overflow 32 bits once multiplied by 100.
uint32_t AgentPercent(uint32_t total, uint32_t part, uint32_t* decimals);

// One tick of a profiled task: 1 when the sample filled the active buffer (the profile-full
// event is then due).
uint32_t ProfileTakeSample(ProfileRecord* profile, uint32_t pc);
// Sets the record to sample at hz (1: every tick) of tick_rate ticks a second: both buffers
// emptied; answers the rate achieved, 0 (profiling off) for hz 0 or one no divider of 1 to 255
// reaches.
uint32_t ProfileSetRate(ProfileRecord* profile, uint32_t hz, uint32_t tick_rate);
// Hands the inactive buffer over: its samples copied to pcs (room for 43), its fill reset; a
// full active buffer is switched with it so that sampling goes on.  Answers the count.
uint32_t ProfileHandOver(ProfileRecord* profile, uint32_t* pcs);

// The usage table: entries of 5 bytes {task ID, most significant byte first; percent}.  Adds
// one task's entry to a table of *count entries with room for max: appended while there is
// room, else it replaces the first entry with a lower percent.
void UsageTableAdd(uint8_t* table, uint32_t max, uint32_t* count, uint32_t id, uint32_t percent);
constexpr uint32_t kUsageEntryBytes = 5, kUsageTableBytes = 256;

// The CPU-usage table of every attached task into buffer (at most bytes / 5 entries); answers
// the bytes filled.
uint32_t AgentUsageTable(uint8_t* buffer, uint32_t bytes);
