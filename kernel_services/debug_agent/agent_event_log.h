// The agent's event log and its tracepoint engine: a byte ring of typed records that the host
// reads ("gf") and consumes ("cf"), the list of tracepoints, and the small action language a
// tracepoint runs when it is hit.  The engine reaches the target only through the
// TraceEngineInterface it was set up with, so it builds and is tested on the host too; the
// slots of the tasks, the hit callback and the monitor rows are agent_event_log_target.cpp.
#pragma once

#include <stdint.h>

#include "kernel_services/debug_agent/agent_operations.h"

// The log's buffer: 0x4096 bytes (16,534), its header at the first 4-byte boundary.
constexpr uint32_t kEventLogBufferSize = 0x4096;
constexpr uint32_t kEventLogMagic = 0x72181994;

struct EventLogHeader {
  uint32_t Magic;
  uint32_t Stopped;      // 1: no more records are written (after an overflow)
  uint32_t Overflowed;   // 1: an overflow not yet reported
  uint32_t DataSize;
  uint32_t Committed;    // bytes of complete records the host has not consumed
  uint32_t Pending;      // bytes of the record being written
  uint32_t DataStart;
  uint32_t DataEnd;
  uint32_t WritePointer;
  uint32_t ReadPointer;
  uint32_t RecordStart;  // the write pointer when the last record was committed
};
static_assert(sizeof(EventLogHeader) == 44, "the log's header is eleven words");

// Record tags.
enum EventLogTag : uint8_t {
  kLogLost = 0x01,
  kLogCreated = 0x02, kLogDeleted = 0x03, kLogEnabled = 0x04, kLogDisabled = 0x05,
  kLogHit = 0x06, kLogCountersReset = 0x08,
  kLogRegister = 0x48, kLogMemoryBlock = 0x42, kLogMemoryString = 0x43, kLogTimeShort = 0x44,
  kLogTimeLong = 0x45, kLogTask = 0x46, kLogAddress = 0x47, kLogStopReason = 0x40,
  kLogNewState = 0x41, kLogLabel = 0x4A,
};

// The engine's results.
enum TraceResult : uint32_t {
  kTraceOk = 0, kTraceBudgetExpired = 1, kTraceBadOpcode = 2, kTraceReadFailed = 5,
  kTraceUnknownControl = 6, kTraceStringTooLong = 7, kTraceCountReached = 8, kTraceNoRoom = 9,
};

// Tracepoint controls ("tc").
enum TraceControl : uint32_t {
  kTraceEnable = 0, kTraceDisable = 1, kTraceResetCounters = 2, kTraceDelete = 3,
};

// Action copies: a fixed pool.
constexpr uint32_t kActionCopies = 16, kActionCopyBytes = 100;

// The header the log was set up in (0 before LogInitialize).
EventLogHeader* EventLog();

void LogPutByte(uint8_t byte);
// The n low bytes of value, most significant first.
void LogPutValue(uint32_t value, uint32_t n);
// Answers 1 when an overflow is to be reported (once).
uint32_t LogCommit();
void LogPutRecord(uint8_t tag, uint32_t value, uint32_t n);
uint32_t LogSize();
uint32_t LogRead(uint8_t* buffer, uint32_t offset, uint32_t n);
void LogConsume(uint32_t n);

uint32_t AddTracepointRecord(TracepointRecord* record, uint32_t task, uint32_t address,
                             uint32_t type, uint32_t window, uint32_t count_limit,
                             uint32_t action_length, const uint8_t* actions);
uint32_t ControlTracepoint(TracepointRecord* record, uint32_t operation);
uint32_t TracepointHit(TracepointRecord* record);
uint32_t RunTracepointActions(TracepointRecord* record);
void LogTracepointEvent(TracepointRecord* record, uint8_t kind);
uint32_t LogStopTracepoint(TracepointRecord* record, uint32_t reason);
TracepointRecord* NextTracepointRecord(uint32_t restart);
void RemoveTracepointRecord(TracepointRecord* record);
// Drops every tracepoint from the list (their slots are their owners').
void EmptyTracepointList();

// The target side (agent_event_log_target.cpp): the routine of the "Tracepoint callback", run
// for the task that stopped at address.
void AgentTracepointCallback(uint32_t address);
