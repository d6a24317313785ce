// The profile records and the usage table (agent_profile.h).
#include "kernel_services/debug_agent/agent_profile.h"

#include <string.h>

// Samples program counters into two buffers and works out percentages for the usage table.
// Sampling fills the active buffer while the other waits for the host; ProfileSetRate must give
// the record its divider first, and either sampling or hand-over switches buffers, whichever first
// finds one full and the other free.
uint32_t AgentPercent(uint32_t total, uint32_t part, uint32_t* decimals) {
  if (total == 0 || part > total) {
    if (decimals) *decimals = 0;
    return 0;
  }
  uint64_t hundred = uint64_t(part) * 100;
  uint64_t q = hundred / total, r = hundred - q * total;
  if (decimals) {
    *decimals = uint32_t(r * 100 / total);
    return uint32_t(q);
  }
  return uint32_t(q + (r > total / 2 ? 1 : 0));
}

uint32_t ProfileTakeSample(ProfileRecord* p, uint32_t pc) {
  // With a divider of 4, three ticks return here and the fourth samples.
  if (++p->Counter < p->Divider) return 0;
  p->Counter = 0;
  uint8_t& fill = p->ActiveB ? p->IndexB : p->IndexA;
  uint32_t* buffer = p->ActiveB ? p->BufferB : p->BufferA;
  if (fill >= kAgentProfileEntries) return 0;  // both full: the host has not read yet
  buffer[fill++] = pc;
  if (fill < kAgentProfileEntries) return 0;
  // If the other buffer is full too, this one stays active and samples are dropped until
  // ProfileHandOver switches.
  uint8_t other = p->ActiveB ? p->IndexA : p->IndexB;
  if (other < kAgentProfileEntries) p->ActiveB = !p->ActiveB;
  return 1;
}

uint32_t ProfileSetRate(ProfileRecord* p, uint32_t hz, uint32_t tick_rate) {
  p->IndexA = p->IndexB = 0;
  p->Counter = 0;
  p->ActiveB = 0;
  p->Rate = 0;
  if (hz == 0 || tick_rate == 0) return 0;
  // The division truncates: 1000 ticks at 300 Hz give divider 3, an achieved rate of 333.
  uint32_t divider = hz == 1 ? 1 : tick_rate / hz;
  if (divider < 1 || divider > 255) return 0;
  p->Divider = uint8_t(divider);
  p->Rate = tick_rate / divider;
  return p->Rate;
}

uint32_t ProfileHandOver(ProfileRecord* p, uint32_t* pcs) {
  uint8_t& fill = p->ActiveB ? p->IndexA : p->IndexB;
  const uint32_t* buffer = p->ActiveB ? p->BufferA : p->BufferB;
  uint32_t count = fill;
  memcpy(pcs, buffer, count * sizeof *pcs);
  fill = 0;
  uint8_t active = p->ActiveB ? p->IndexB : p->IndexA;
  if (active >= kAgentProfileEntries) p->ActiveB = !p->ActiveB;
  return count;
}

void UsageTableAdd(uint8_t* table, uint32_t max, uint32_t* count, uint32_t id, uint32_t percent) {
  uint8_t* entry = nullptr;
  if (*count < max) {
    entry = table + kUsageEntryBytes * (*count)++;
  } else {
    // Takes the first lower entry, which need not be the lowest.
    for (uint32_t i = 0; i < *count && !entry; i++)
      if (table[kUsageEntryBytes * i + 4] < percent) entry = table + kUsageEntryBytes * i;
  }
  if (!entry) return;
  entry[0] = uint8_t(id >> 24);
  entry[1] = uint8_t(id >> 16);
  entry[2] = uint8_t(id >> 8);
  entry[3] = uint8_t(id);
  entry[4] = uint8_t(percent);
}
