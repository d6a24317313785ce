// The event log and the tracepoint engine (agent_event_log.h).
//
// The log is written a byte at a time at the write pointer and never overwrites what the host
// has not consumed: a full ring stops the log and drops the record being written, and the next
// record after the host made room is preceded by a "records lost" record.  A tracepoint's
// action program runs against a budget of two agent ticks; every operand it reads must lie
// inside the program, and a memory item is at most one 32-bit word, so a program can never
// make the log announce more bytes than it holds.
#include "kernel_services/debug_agent/agent_event_log.h"

#include <string.h>

namespace {

// Keeps a ring of tagged records about tracepoints and runs the byte programs that fill it.
// TracepointHit logs the hit, then RunTracepointActions interprets the record's action copy,
// reading registers and memory through Engine and adding records with LogPutRecord. A record stays
// pending until the next one begins or the reader asks for size or data; then its bytes count as
// committed. LogRead copies committed bytes and LogConsume releases them, which also restarts a
// stopped log. LogInitialize comes first, since Engine and Log are null until then.
TraceEngineInterface* Engine;
EventLogHeader* Log;
alignas(4) uint8_t LogBuffer[kEventLogBufferSize];

TracepointRecord* ListHead;
TracepointRecord* ListTail;
TracepointRecord* ListCursor;
// Points into the action copy of the running program, not at a copy of the text; LogPutRecord
// writes it ahead of the next record and clears it.
const char* PendingLabel;

struct ActionCopy {
  uint8_t Used;
  uint8_t Bytes[kActionCopyBytes];
};
ActionCopy ActionPool[kActionCopies];

uint8_t* At(uint32_t pointer) { return reinterpret_cast<uint8_t*>(uintptr_t(pointer)); }

// DataEnd is exclusive: from DataEnd - 1 a step of 1 has left = 1, so it lands on DataStart.
uint32_t Advance(uint32_t pointer, uint32_t n) {
  // n never exceeds the data size, so one wrap is enough.
  uint32_t left = Log->DataEnd - pointer;
  return n < left ? pointer + n : Log->DataStart + (n - left);
}

// The bytes written since the last commit become part of the committed log.
void Bookkeeping() {
  if (Log->Stopped) return;
  Log->RecordStart = Log->WritePointer;
  Log->Committed += Log->Pending;
  Log->Pending = 0;
}

void DropUnfinishedRecord() {
  Log->Pending = 0;
  Log->WritePointer = Log->RecordStart;
}

// A header left in memory is accepted if it describes this same buffer and its pointers lie inside
// the data, because the byte routines follow them without checking again.
bool HeaderValid(EventLogHeader* h, uint32_t start, uint32_t size) {
  uint32_t first = start + sizeof(EventLogHeader), end = first + size;
  return h->Magic == kEventLogMagic && h->Stopped <= 1 && h->Overflowed <= 1 &&
         h->DataSize == size && h->Committed <= size && h->Pending <= size &&
         h->DataStart == first && h->DataEnd == end && h->WritePointer >= first &&
         h->WritePointer < end && h->ReadPointer >= first && h->ReadPointer < end &&
         h->RecordStart >= first && h->RecordStart < end;
}

uint32_t Budget() { return AgentActionBudget; }

// A big-endian operand of n bytes at *pc, if the program holds it.
bool Operand(const TracepointRecord* r, uint32_t* pc, uint32_t n, uint32_t* value) {
  // Compares what is left instead of adding to *pc; this cannot wrap because the opcode loop keeps
  // *pc at most ActionLength. On failure *pc and *value stay as they were.
  if (r->ActionLength - *pc < n) return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; i++) v = (v << 8) | r->Actions[*pc + i];
  *pc += n;
  *value = v;
  return true;
}

// A NUL-terminated text at *pc, if it ends inside the program.
const char* Text(const TracepointRecord* r, uint32_t* pc) {
  // The text is not copied: the pointer is good as long as the program's action copy. A NUL
  // straight at *pc gives an empty text, not a failure.
  for (uint32_t i = *pc; i < r->ActionLength; i++) {
    if (r->Actions[i] == 0) {
      const char* text = reinterpret_cast<const char*>(r->Actions + *pc);
      *pc = i + 1;
      return text;
    }
  }
  return nullptr;
}

// The budget ran out: the record being written is dropped and the program stops.
uint32_t BudgetExpired(TracepointRecord* r) {
  // Drop first: LogStopTracepoint starts a new record, and that would commit the partial one.
  DropUnfinishedRecord();
  return LogStopTracepoint(r, kTraceBudgetExpired);
}

// Opcode 0x02: a memory block or string.
uint32_t LogMemory(TracepointRecord* r, uint32_t* pc) {
  uint32_t flags, reg = 0, offset, space, size, count;
  // The operands come in this order, the register number being present when flag bit 0 is set. For
  // example flags 3, register 1, offset 8, size 4 and count 2, with register 1 holding 0x1000,
  // read a pointer at 0x1008 and log eight bytes from where it points.
  if (!Operand(r, pc, 1, &flags) || ((flags & 1) && !Operand(r, pc, 2, &reg)) ||
      !Operand(r, pc, 4, &offset) || !Operand(r, pc, 1, &space) || !Operand(r, pc, 1, &size) ||
      !Operand(r, pc, 4, &count))
    return LogStopTracepoint(r, kTraceBadOpcode);
  // A memory item is one read of at most a word: a larger size would log fewer bytes than its
  // record announces.
  if (size > 4) return LogStopTracepoint(r, kTraceBadOpcode);
  uint32_t address = offset;
  if (flags & 1) {
    uint32_t value;
    if (Engine->ReadRegister(r->Task, reg, &value) != 0) return LogStopTracepoint(r, kTraceReadFailed);
    address += value;
  }
  if (flags & 2) {
    uint32_t pointer;
    if (Engine->ReadMemory(r->Task, address, space, 4, &pointer) != 0)
      return LogStopTracepoint(r, kTraceReadFailed);
    address = pointer;
  }
  if (size == 0) {
    LogPutRecord(kLogMemoryString, 0, 0);
    for (uint32_t n = 0;; n++) {
      if (Budget() == 0) return BudgetExpired(r);
      // With count 4 at most three bytes are read; at n = 3 the record is closed with a NUL and
      // the program stops. A count of 0 or 1 logs an empty string without a read.
      if (n + 1 >= count) {
        LogPutByte(0);
        return LogStopTracepoint(r, kTraceStringTooLong);
      }
      uint32_t byte;
      if (Engine->ReadMemory(r->Task, address + n, space, 1, &byte) != 0)
        return LogStopTracepoint(r, kTraceReadFailed);
      LogPutByte(uint8_t(byte));
      if (uint8_t(byte) == 0) return kTraceOk;
    }
  }
  LogPutRecord(kLogMemoryBlock, size * count, 4);
  for (uint32_t i = 0; i < count; i++) {
    if (Budget() == 0) return BudgetExpired(r);
    uint32_t value;
    if (Engine->ReadMemory(r->Task, address, space, size, &value) != 0)
      return LogStopTracepoint(r, kTraceReadFailed);
    LogPutValue(value, size);
    address += size;
  }
  return kTraceOk;
}

}  // namespace

EventLogHeader* EventLog() { return Log; }

// Flag bit 0 forces an empty log, bit 1 empties the tracepoint list. The result is the flags with
// bit 0 also set when no valid log was found, so the caller can tell a fresh log from a kept one.
uint32_t LogInitialize(TraceEngineInterface* engine, uint32_t flags) {
  Engine = engine;
  if (!engine->Buffer) {
    engine->Buffer = LogBuffer;
    engine->BufferSize = kEventLogBufferSize;
  }
  uint32_t base = uint32_t(uintptr_t(engine->Buffer));
  uint32_t start = (base + 3) & ~3u;
  uint32_t size = engine->BufferSize - (start - base) - sizeof(EventLogHeader);
  Log = reinterpret_cast<EventLogHeader*>(uintptr_t(start));
  uint32_t result = flags;
  // A log that survived a restart with its memory is kept unless asked to start afresh.
  if ((flags & 1) || !HeaderValid(Log, start, size)) {
    uint32_t first = start + sizeof(EventLogHeader);
    *Log = {kEventLogMagic, 0, 0, size, 0, 0, first, first + size, first, first, first};
    result |= 1;
  }
  if (flags & 2) EmptyTracepointList();
  PendingLabel = nullptr;
  return result;
}

void LogPutByte(uint8_t byte) {
  if (!Log || Log->Stopped) return;
  *At(Log->WritePointer) = byte;
  Log->WritePointer = Advance(Log->WritePointer, 1);
  // Equal pointers mean empty when a record starts, so the ring holds one byte less than DataSize:
  // the byte that makes them meet counts as the overflow.
  if (Log->WritePointer == Log->ReadPointer) {
    // Full: what the host has not read is kept, the record being written is lost.
    Log->Stopped = 1;
    Log->Overflowed = 1;
    DropUnfinishedRecord();
  } else {
    Log->Pending++;
  }
}

void LogPutValue(uint32_t value, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) LogPutByte(uint8_t(value >> (8 * i)));
}

uint32_t LogCommit() {
  if (!Log || Log->Stopped) return 0;
  Bookkeeping();
  if (!Log->Overflowed) return 0;
  Log->Overflowed = 0;
  return 1;
}

void LogPutRecord(uint8_t tag, uint32_t value, uint32_t n) {
  if (!Log || Log->Stopped) return;
  // Starting a record is what commits the one before it. The lost mark, the label and the tag form
  // one pending stretch, so another overflow drops them together and sets Overflowed anew.
  if (LogCommit()) LogPutByte(kLogLost);
  if (PendingLabel) {
    LogPutByte(kLogLabel);
    for (const char* p = PendingLabel; *p; p++) LogPutByte(uint8_t(*p));
    LogPutByte(0);
    PendingLabel = nullptr;
  }
  LogPutByte(tag);
  LogPutValue(value, n);
}

uint32_t LogSize() {
  if (!Log) return 0;
  // Asking for the size commits the last record, which would otherwise stay uncounted until
  // another one starts.
  Bookkeeping();
  return Log->Committed;
}

uint32_t LogRead(uint8_t* buffer, uint32_t offset, uint32_t n) {
  if (!Log) return 0;
  Bookkeeping();
  if (Log->Committed <= offset) return 0;
  uint32_t available = Log->Committed - offset;
  if (n > available) n = available;
  uint32_t from = Advance(Log->ReadPointer, offset);
  for (uint32_t i = 0; i < n; i++) {
    buffer[i] = *At(from);
    from = Advance(from, 1);
  }
  return n;
}

void LogConsume(uint32_t n) {
  if (!Log) return;
  Bookkeeping();
  // 0 means everything, and so does a count beyond the committed bytes.
  if (n == 0 || n > Log->Committed) n = Log->Committed;
  Log->Committed -= n;
  Log->ReadPointer = Advance(Log->ReadPointer, n);
  Log->Stopped = 0;
}

// --- Tracepoints ----------------------------------------------------------------------------

void LogTracepointEvent(TracepointRecord* r, uint8_t kind) {
  uint32_t now[2] = {0, 0};
  if (Engine && Engine->Timestamp) Engine->Timestamp(now);
  LogPutRecord(kind, 0, 0);
  if (r->Task) LogPutRecord(kLogTask, r->Task, 4);
  if (r->Address) LogPutRecord(kLogAddress, r->Address, 4);
  // LogPutRecord carries one word, so the low half is appended to the same record. The short form
  // serves a time whose high word is 0; a time of 0, as without a Timestamp, gets no record.
  if (now[0]) {
    LogPutRecord(kLogTimeLong, now[0], 4);
    LogPutValue(now[1], 4);
  } else if (now[1]) {
    LogPutRecord(kLogTimeShort, now[1], 4);
  }
  if (kind == kLogHit) {
    r->Hits++;
    if (r->Window) {
      uint64_t t = (uint64_t(now[0]) << 32) | now[1];
      uint64_t start = (uint64_t(r->WindowStart[0]) << 32) | r->WindowStart[1];
      // With Window 1000 and a start of 5000, a hit at 5600 adds to the count, while one at 6000
      // starts a new window and counts as its first.
      if (t - start >= r->Window) {
        r->WindowStart[0] = now[0];
        r->WindowStart[1] = now[1];
        r->Hits = 1;
      }
    }
  }
}

uint32_t LogStopTracepoint(TracepointRecord* r, uint32_t reason) {
  LogPutRecord(kLogStopReason, reason, 4);
  // Read failures and too long strings log their reason but leave the state alone; StateChanged
  // runs when a bit is newly set. The reason is returned so that a caller can end with this call.
  uint32_t state = r->State;
  if (reason == kTraceBudgetExpired) state |= kTracepointBudgetStop;
  else if (reason == kTraceBadOpcode) state |= kTracepointBadOpcode;
  else if (reason == kTraceCountReached) state |= kTracepointCountReached;
  if (state != r->State) {
    r->State = state;
    LogPutRecord(kLogNewState, state, 4);
    if (Engine && Engine->StateChanged) Engine->StateChanged(r, state);
  }
  return reason;
}

uint32_t RunTracepointActions(TracepointRecord* r) {
  if (Engine->SetBudget) Engine->SetBudget(r, 2);
  PendingLabel = nullptr;
  uint32_t pc = 0;
  while (pc < r->ActionLength) {
    if (Budget() == 0) return BudgetExpired(r);
    uint8_t op = r->Actions[pc++];
    uint32_t result = kTraceOk;
    switch (op) {
      case 0x00:
        break;
      case 0x01: {
        uint32_t reg, value;
        if (!Operand(r, &pc, 2, &reg)) return LogStopTracepoint(r, kTraceBadOpcode);
        if (Engine->ReadRegister(r->Task, reg, &value) != 0)
          return LogStopTracepoint(r, kTraceReadFailed);
        LogPutRecord(kLogRegister, value, 4);
        break;
      }
      case 0x02:
        result = LogMemory(r, &pc);
        break;
      case 0x03: {
        const char* label = Text(r, &pc);
        if (!label) return LogStopTracepoint(r, kTraceBadOpcode);
        PendingLabel = label;
        break;
      }
      case 0x04:
        // Log-control words: accepted, nothing in this system changes.
        if (!Text(r, &pc)) return LogStopTracepoint(r, kTraceBadOpcode);
        break;
      case 0xFF:
        // Ends the loop rather than returning, so the count limit below is still checked.
        pc = r->ActionLength;
        break;
      default:
        return LogStopTracepoint(r, kTraceBadOpcode);
    }
    if (result != kTraceOk) return result;
  }
  if (r->CountLimit && r->Hits >= r->CountLimit) return LogStopTracepoint(r, kTraceCountReached);
  return kTraceOk;
}

uint32_t AddTracepointRecord(TracepointRecord* r, uint32_t task, uint32_t address, uint32_t type,
                             uint32_t window, uint32_t count_limit, uint32_t action_length,
                             const uint8_t* actions) {
  // Allocated before r is touched: without a copy the record stays unlinked and unchanged. r must
  // not be in the list already, as its links are cleared below.
  void* copy = Engine && Engine->Allocate ? Engine->Allocate(action_length, actions) : nullptr;
  if (!copy) return kTraceNoRoom;
  *r = {};
  r->Task = task;
  r->Address = address;
  r->Type = type;
  r->ActionLength = action_length;
  r->Actions = static_cast<uint8_t*>(copy);
  r->Window = window;
  r->CountLimit = count_limit;
  r->Previous = ListTail;
  if (ListTail) ListTail->Next = r;
  else ListHead = r;
  ListTail = r;
  LogTracepointEvent(r, kLogCreated);
  return kTraceOk;
}

uint32_t ControlTracepoint(TracepointRecord* r, uint32_t operation) {
  switch (operation) {
    case kTraceEnable:
      LogTracepointEvent(r, kLogEnabled);
      r->State = 0;
      return kTraceOk;
    case kTraceDisable:
      LogTracepointEvent(r, kLogDisabled);
      r->State |= kTracepointDisabled;
      return kTraceOk;
    case kTraceResetCounters:
      LogTracepointEvent(r, kLogCountersReset);
      r->State &= ~kTracepointCountReached;
      LogPutRecord(kLogNewState, r->State, 4);
      r->Hits = 0;
      r->WindowStart[0] = r->WindowStart[1] = 0;
      return kTraceOk;
    case kTraceDelete:
      // Logged before the removal. Actions is cleared after the free so that AgentAllocTracepoint
      // does not give the copy back a second time; the slot itself is left to the caller.
      LogTracepointEvent(r, kLogDeleted);
      RemoveTracepointRecord(r);
      if (r->Actions && Engine && Engine->Free) Engine->Free(r->Actions);
      r->Actions = nullptr;
      return kTraceOk;
    default:
      return kTraceUnknownControl;
  }
}

uint32_t TracepointHit(TracepointRecord* r) {
  // A stopped log lets the hit pass without actions or counting, and the answer is still kTraceOk,
  // on which AgentTracepointCallback steps the task.
  if (Log && !Log->Stopped) {
    LogTracepointEvent(r, kLogHit);
    uint32_t result = RunTracepointActions(r);
    if (result != kTraceOk) return result;
  }
  r->State |= kTracepointWasHit;
  return kTraceOk;
}

TracepointRecord* NextTracepointRecord(uint32_t restart) {
  if (restart) ListCursor = ListHead;
  TracepointRecord* r = ListCursor;
  ListCursor = r ? r->Next : nullptr;
  return r;
}

void RemoveTracepointRecord(TracepointRecord* r) {
  // A lone record has no neighbours, hence the test of ListHead. AgentAllocTracepoint passes
  // records that may not be linked, and removing one twice does nothing.
  bool linked = r->Previous || r->Next || ListHead == r;
  if (!linked) return;
  if (ListCursor == r) ListCursor = r->Next;
  if (r->Previous) r->Previous->Next = r->Next;
  else ListHead = r->Next;
  if (r->Next) r->Next->Previous = r->Previous;
  else ListTail = r->Previous;
  r->Next = r->Previous = nullptr;
}

void EmptyTracepointList() {
  while (ListHead) RemoveTracepointRecord(ListHead);
  ListCursor = nullptr;
}

// --- Action copies --------------------------------------------------------------------------

void* AgentAllocActions(uint32_t length, const uint8_t* bytes) {
  // Length 0 still takes a copy, because AddTracepointRecord reads null as no room.
  if (length > kActionCopyBytes || (length && !bytes)) return nullptr;
  for (ActionCopy& c : ActionPool) {
    if (c.Used) continue;
    c.Used = 1;
    if (length) memcpy(c.Bytes, bytes, length);
    return c.Bytes;
  }
  return nullptr;
}

void AgentFreeActions(void* copy) {
  for (ActionCopy& c : ActionPool)
    if (copy == c.Bytes) c.Used = 0;
}

// One budget serves all tracepoints, so the record is ignored.
void AgentSetActionBudget(TracepointRecord*, uint32_t budget) { AgentActionBudget = budget; }
