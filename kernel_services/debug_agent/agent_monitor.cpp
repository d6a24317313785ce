// The monitor's rows, its own handlers, the access mode and the notifications (agent_monitor.h).
#include "kernel_services/debug_agent/agent_monitor.h"

#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/resource_manager/password_digest.h"

// Answers the host debugger's commands and sends it notifications. BuildMonitorTable copies a
// table of target operations, points AgentActiveOperations at the copy and fills MonitorTable with
// rows that pair a text template with a handler. A handler gets the task and an array of slot
// pointers, one per template field in order; it reads the request from the fields before '|',
// stores the reply through those after it and returns 0 for failure. AccessMode, LinkKey and the
// challenge govern access. No handler may run before a table is built, since Ops() dereferences
// the active pointer.
MonitorCommand MonitorTable[kMonitorRows];
// Starts restricted and with password checks on; a type 1 request to MonitorSetAccess changes it
// later.
uint32_t AccessMode = kAccessRestricted | kAccessChecking;
const AgentOperations* AgentActiveOperations;
AgentOperations AgentBuiltinOperations;
TraceEngineInterface AgentTraceInterface;
// MonitorReadBlock replies with a pointer to this buffer rather than a copy, so its bytes must
// stay put until the reply has been formatted.
uint8_t AgentReplyBuffer[kAgentReplyBufferSize];

namespace {

// Entries of the table may be null, so test an entry before calling through it.
const AgentOperations& Ops() { return *AgentActiveOperations; }

// Parsed fields are stored at their natural size, so the accessor must match the template: U1 for
// a %1 field, U4 for a four-byte one.
uint32_t U1(void* p) { return *static_cast<uint8_t*>(p); }
uint32_t U4(void* p) { return *static_cast<uint32_t*>(p); }
uint32_t* W(void* p) { return static_cast<uint32_t*>(p); }
// A reply array is returned by storing its address in the slot, while a request array lies in the
// slot itself.
const void** A(void* p) { return static_cast<const void**>(p); }

// Replies to the host hold at most the link's payload: the status byte and the fields.
constexpr uint32_t kReadBlockLimit = kLinkMaxPayload - 2;
// 32 registers of 4 bytes make 128 bytes, which fits one packet's payload along with the status
// and count bytes.
constexpr uint32_t kRegisterLimit = 32;
constexpr uint32_t kStringLimit = 0x10000;

uint32_t RegisterBuffer[kRegisterLimit];

// While restricted, memory and registers of tasks that reach kernel space stay closed.
bool KernelClosed(uint32_t task) {
  return (AccessMode & kAccessRestricted) && AgentTaskReachesKernel(task);
}

// Callers mask the result with 0xFF and so rely on the low byte alone.
uint32_t ReadByte(uint32_t task, uint32_t address, uint32_t* value) {
  return Ops().ReadMemory ? Ops().ReadMemory(task, 0, address, value, 1) : 0;
}

uint32_t MonitorReadMemory(uint32_t task, void* const* s) {
  uint32_t size = U1(s[0]), address = U4(s[1]);
  if (KernelClosed(task) || !Ops().ReadMemory) return 0;
  // Rejecting other sizes here also keeps a size of 0 away from the remainder below.
  if (size != 1 && size != 2 && size != 4) return 0;
  // An aligned value is fetched in a single access of its full size. A 4-byte read at 0x1002
  // leaves remainder 2 and goes on to four byte reads, 0x1002 to 0x1005.
  if (address % size == 0) return Ops().ReadMemory(task, 0, address, W(s[2]), size);
  // Byte by byte, assembled in the target's byte order as an aligned read would give them.
  uint32_t value = 0;
  for (uint32_t i = 0; i < size; i++) {
    uint32_t b;
    if (!ReadByte(task, address + i, &b)) return 0;
    // The lowest address gives the lowest byte: 78 56 34 12 in memory becomes 0x12345678.
    value |= (b & 0xFF) << (8 * i);
  }
  *W(s[2]) = value;
  return 1;
}

uint32_t MonitorWriteMemory(uint32_t task, void* const* s) {
  uint32_t size = U1(s[0]), address = U4(s[1]);
  if (!Ops().WriteMemory || !Ops().WriteMemory(task, 0, address, U4(s[2]), size)) return 0;
  // The optional MemoryWritten hook is told of a write only after it has succeeded.
  if (Ops().MemoryWritten) Ops().MemoryWritten(task, address, size);
  return 1;
}

uint32_t MonitorReadBlock(uint32_t task, void* const* s) {
  uint32_t address = U4(s[0]), length = U1(s[1]);
  // The limit is 220 - 2 = 218 bytes, though the one-byte length field could ask for 255.
  if (KernelClosed(task) || length > kReadBlockLimit) return 0;
  // Runs from the last byte down to the first. The test comes before the decrement, so the
  // unsigned index stops at 0, and a length of 0 reads nothing and succeeds with a count of 0.
  for (uint32_t i = length; i-- > 0;) {
    uint32_t b;
    if (!ReadByte(task, address + i, &b)) return 0;
    AgentReplyBuffer[i] = uint8_t(b);
  }
  *W(s[2]) = length;
  *A(s[3]) = AgentReplyBuffer;
  return 1;
}

uint32_t MonitorWriteBlock(uint32_t task, void* const* s) {
  uint32_t address = U4(s[0]), length = U1(s[1]);
  const uint8_t* bytes = static_cast<const uint8_t*>(s[2]);
  if (!Ops().WriteMemory) return 0;
  for (uint32_t i = 0; i < length; i++)
    if (!Ops().WriteMemory(task, 0, address + i, bytes[i], 1)) return 0;
  if (Ops().MemoryWritten) Ops().MemoryWritten(task, address, length);
  return 1;
}

// Copies count units of size bytes in ascending order, each read and then written through
// WriteVerified before the next is read.
uint32_t MonitorCopyMemory(uint32_t task, void* const* s) {
  uint32_t size = U1(s[0]), destination = U4(s[1]), source = U4(s[2]), count = U4(s[3]);
  if (KernelClosed(task) || !Ops().ReadMemory || !Ops().WriteVerified) return 0;
  // The loop advances destination, so the start is kept for the MemoryWritten call, which takes
  // bytes: size 4 and count 3 report 12.
  uint32_t start = destination;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t value;
    if (!Ops().ReadMemory(task, 0, source, &value, size)) return 0;
    if (!Ops().WriteVerified(task, 0, destination, value, size)) return 0;
    source += size;
    destination += size;
  }
  if (Ops().MemoryWritten) Ops().MemoryWritten(task, start, count * size);
  return 1;
}

// Counts the bytes before the terminating zero, so an empty string answers 0.
uint32_t MonitorStringLength(uint32_t task, void* const* s) {
  uint32_t address = U4(s[0]);
  if (KernelClosed(task)) return 0;
  for (uint32_t n = 0; n < kStringLimit; n++) {
    uint32_t b;
    if (!ReadByte(task, address + n, &b)) return 0;
    if ((b & 0xFF) == 0) {
      *W(s[1]) = n;
      return 1;
    }
  }
  // No zero among the first 65536 bytes counts as failure, which bounds the scan.
  return 0;
}

// The query's answer goes out in the bufbits field alone; the count stays 0 and the data pointer
// null. A kind other than 0 or 1, or an absent query, fails.
uint32_t MonitorGetBuffer(uint32_t task, void* const* s) {
  uint32_t kind = U1(s[0]), bits = U1(s[1]);
  *W(s[2]) = *W(s[3]) = 0;
  *A(s[4]) = nullptr;
  auto query = kind == 0 ? Ops().BufferQuery0 : kind == 1 ? Ops().BufferQuery1 : nullptr;
  if (!query) return 0;
  *W(s[2]) = query(task, bits);
  return 1;
}

uint32_t MonitorGetRegisters(uint32_t task, void* const* s) {
  uint32_t first = U4(s[0]), count = U1(s[1]);
  if (KernelClosed(task) || !Ops().ReadRegister) return 0;
  // A larger request is cut rather than refused: asking for 40 returns 32, and the reply's count
  // says so.
  if (count > kRegisterLimit) count = kRegisterLimit;
  bool any = false;
  for (uint32_t i = 0; i < count; i++) {
    RegisterBuffer[i] = 0;
    // An unreadable register is sent as 0 and keeps its place, so the host can still match values
    // to numbers. The command fails only if not one register could be read, which includes a count
    // of 0.
    if (Ops().ReadRegister(task, first + i, &RegisterBuffer[i])) any = true;
    else RegisterBuffer[i] = 0;
  }
  *W(s[2]) = count;
  *A(s[3]) = RegisterBuffer;
  return any ? 1 : 0;
}

uint32_t MonitorAttach(uint32_t task, void* const* s) {
  uint32_t halt = U1(s[0]);
  // While access is restricted a host may attach only without halting the task.
  if ((AccessMode & kAccessRestricted) && halt) return 0;
  return Ops().AttachTask ? Ops().AttachTask(task, halt) : 0;
}

uint32_t MonitorLoaderCommand(uint32_t task, void* const* s) {
  if (!Ops().LoaderCommand) return 0;
  // Slots 0 and 2 are the one-byte fields ahead of the strings; only the two strings are passed
  // on.
  return Ops().LoaderCommand(task, static_cast<const char*>(s[1]),
                             static_cast<const char*>(s[3]));
}

uint32_t MonitorHelp(uint32_t, void* const*) {
  AgentPrintLine("");
  AgentPrintLine("Monitor Commands:");
  AgentPrintLine("");
  // The templates double as help text, and are listed only if TextHelp exists and answers nonzero.
  if (Ops().TextHelp && Ops().TextHelp()) {
    for (const MonitorCommand& row : MonitorTable)
      if (row.Format) AgentPrintLine(row.Format);
  }
  return 1;
}

// Keeps the "lg" row in the table but answers each request with failure.
uint32_t MonitorNoLog(uint32_t, void* const*) { return 0; }

// --- Access ---------------------------------------------------------------------------------

uint8_t LinkKey[kLinkKeyBytes];
// Needed beside the key because LinkKey is filled even from a password of length 0.
bool LinkKeySet;
uint8_t Challenge[4];
// Set when a challenge is issued and cleared by the first checked request, whether or not that
// request passes.
bool ChallengeOpen;

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The response to the open challenge for a request of this type and flags: the first 16 bytes
// of HMAC-SHA-256(K, challenge, type, flags), each word big-endian.
void Response(uint32_t type, uint32_t flags, uint8_t digest[kDigestBytes]) {
  uint8_t message[12];
  for (uint32_t i = 0; i < 4; i++) message[i] = Challenge[i];
  // Type and flags are part of the digest, so a response computed for one request does not fit
  // another.
  Put32(message + 4, type);
  Put32(message + 8, flags);
  KeyedDigest(LinkKey, kLinkKeyBytes, message, sizeof message, digest);
}

// The current password check: a response to a challenge that is good once.
bool CheckResponse(uint32_t type, uint32_t flags, uint32_t length, const uint8_t* response) {
  // With checking off the request passes at once and an open challenge stays open.
  if (!(AccessMode & kAccessChecking)) return true;
  bool open = ChallengeOpen;
  // Closed before anything is tested, so a failed attempt uses the challenge up too and the host
  // must ask for a new one.
  ChallengeOpen = false;
  if (!LinkKeySet || !open || length != kLinkPasswordMax) return false;
  uint8_t digest[kDigestBytes];
  Response(type, flags, digest);
  // DigestsEqual takes whole digests, so both sides are padded with zeros and only the first
  // kLinkPasswordMax bytes can differ.
  uint8_t wanted[kDigestBytes] = {};
  uint8_t given[kDigestBytes] = {};
  for (uint32_t i = 0; i < kLinkPasswordMax; i++) {
    wanted[i] = digest[i];
    given[i] = response[i];
  }
  return DigestsEqual(wanted, given);
}

// Type 3 issues a challenge, type 1 sets the access mode and type 2 changes the password; other
// types just report the mode. With checking on, a type 1 or 2 request must follow a type 3 and
// carry the response to its challenge.
uint32_t MonitorSetAccess(uint32_t, void* const* s) {
  uint32_t type = U4(s[0]), flags = U4(s[1]), length1 = U1(s[2]), length2 = U1(s[4]);
  const uint8_t* password1 = static_cast<const uint8_t*>(s[3]);
  const uint8_t* password2 = static_cast<const uint8_t*>(s[5]);
  // Filled before any change, so a type 1 reply carries the previous mode. For type 3 the same
  // field carries the challenge, first byte highest.
  uint32_t* mode = W(s[6]);
  *mode = AccessMode;
  if (type == 3) {
    if (!AgentRandomBytes) return 0;
    AgentRandomBytes(Challenge, sizeof Challenge);
    ChallengeOpen = true;
    *mode = uint32_t(Challenge[0]) << 24 | uint32_t(Challenge[1]) << 16 |
            uint32_t(Challenge[2]) << 8 | Challenge[3];
    return 1;
  }
  if (type != 1 && type != 2) return 1;
  uint8_t challenge[4] = {Challenge[0], Challenge[1], Challenge[2], Challenge[3]};
  if (!CheckResponse(type, flags, length1, password1)) return 0;
  if (type == 1) {
    // The checking bit is carried over from the current mode: flags can turn it on but cannot turn
    // it off.
    AccessMode = flags | (AccessMode & kAccessChecking);
    return 1;
  }
  // Bounds the copy into password below, which holds kLinkPasswordMax bytes.
  if (length2 > kLinkPasswordMax) return 0;
  // The new password travels masked with HMAC-SHA-256(K, challenge, "new").
  uint8_t message[7] = {challenge[0], challenge[1], challenge[2], challenge[3], 'n', 'e', 'w'};
  uint8_t mask[kDigestBytes];
  // The mask comes from the key still in force, so it must be computed before
  // MonitorSetLinkPassword replaces LinkKey.
  KeyedDigest(LinkKey, kLinkKeyBytes, message, sizeof message, mask);
  uint8_t password[kLinkPasswordMax];
  // XOR with the same mask restores the byte: 0x41 masked with 0x0F travels as 0x4E, and 0x4E ^
  // 0x0F is 0x41 again.
  for (uint32_t i = 0; i < length2; i++) password[i] = password2[i] ^ mask[i];
  MonitorSetLinkPassword(password, length2);
  return 1;
}

// --- Notifications --------------------------------------------------------------------------

uint32_t SendNotification(uint32_t code, const char* format, const void* const* values) {
  // Notifications are not queued. In text mode, or while the previous one is unacknowledged, this
  // one is dropped and the caller gets 0.
  if (LinkTextFlag || !LinkIsAcknowledged(1)) return 0;
  LinkBeginPacket(1);
  LinkAppendByte(1, uint8_t(code));
  // last is handed from field to field, so an array field can see the value formatted just before
  // it, such as its count.
  uint32_t last = 0, n = 0;
  for (const char* p = format; *p;) {
    // The template's literal text is skipped, not sent; the packet carries the code byte and the
    // field values.
    if (*p != '%') {
      p++;
      continue;
    }
    bool array;
    char kind;
    // Moves p past the field, so the loop does not advance it here.
    LinkReadFieldSpec(&p, &array, &kind);
    LinkFormatField(1, static_cast<const uint8_t*>(values[n++]), kind, array, &last);
  }
  LinkSendReply(1);
  return 1;
}

// --- The table ------------------------------------------------------------------------------

// A row whose operation is an entry of the table: the adapter reads the slots.
#define OP(entry, ...) [](uint32_t task, void* const* s) -> uint32_t { \
    (void)s; return Ops().entry ? Ops().entry(task __VA_OPT__(,) __VA_ARGS__) : 0; }

struct RowSpec {
  MonitorHandler Handler;
  const char* Format;
  uint8_t Flag;
};

}  // namespace

namespace {

// Needs its own adapter because AgentFlushProfile is a separate function, not an entry of the
// operations table; it too may be absent.
uint32_t FlushProfileRow(uint32_t task, void* const* s) {
  return AgentFlushProfile ? AgentFlushProfile(task, W(s[0]), A(s[1])) : 0;
}

// Slot numbers follow the template's fields from left to right: in "rr %ID|=%4X" slot 0 is the
// register number and slot 1 the reply. Adding or removing a field shifts the slots after it, so
// handler and template must change together. OP rows look up their entry at each call, so they
// follow the active table.
void FillRows() {
  const RowSpec rows[kMonitorRows] = {
      {OP(ReadRegister, U4(s[0]), W(s[1])), "rr %ID|=%4X", 1},
      {OP(WriteRegister, U4(s[0]), U4(s[1])), "wr %ID=%4X| OK", 0},
      {MonitorReadMemory, "rm %1D %AX|=%4X", 1},
      {MonitorWriteMemory, "wm %1D %AX=%4X| OK", 0},
      {OP(StepTask, U1(s[0])), "ss type=%1D| OK", 0},
      {OP(GoTask, U1(s[0]), U1(s[1])), "go fInStep=%1D type=%1D| OK", 1},
      {MonitorReadBlock, "rb %AX Length=%1D | Count=%1D Data=%S1X", 1},
      {MonitorWriteBlock, "wb %AX Length=%1D =%S1X| OK", 0},
      {OP(SetBreakpoint, U4(s[0]), U1(s[1]), U1(s[2]), U4(s[3])),
       "sb adr=%AX type=%1D action=%1D cnt=%4D| OK", 0},
      {OP(ClearBreakpoint, U4(s[0]), U1(s[1])), "cb adr=%AX type=%1D| OK", 1},
      {OP(SetWatchpoint, U4(s[0]), U4(s[1]), U4(s[2]), U4(s[3]), U4(s[4]), W(s[5])),
       "sh type=%4D start=%AX size=%AX mask=%AX count=%4D |id=%4D", 0},
      {OP(ClearWatchpoint, U4(s[0])), "ch %4D| OK", 1},
      {OP(Quit), "qu| OK", 1},
      {OP(TerminateTask), "te| OK", 0},
      {OP(HaltTask, U1(s[0]), W(s[1]), W(s[2]), A(s[3])),
       "ha type=%1D | Halted at %AX changed=%1D regs=%SID", 0},
      {OP(DetachTask, U1(s[0])), "de fRes=%1D| OK", 1},
      {MonitorAttach, "at fHalt=%1D| OK", 1},
      {OP(Unsupported2), "re| OK", 0},
      {OP(Connect, W(s[0]), W(s[1]), W(s[2]), W(s[3]), W(s[4]), A(s[5]), W(s[6])),
       "in| tid=%4D Flags=%4X Id=%4X VER=%4D cnt=%1D name=%SC size=%4D", 1},
      {OP(ProcessInfo, W(s[0]), W(s[1]), W(s[2]), W(s[3]), W(s[4]), W(s[5]), W(s[6]),
          W(s[7]), W(s[8]), W(s[9]), A(s[10]), W(s[11]), A(s[12])),
       "pi| Big=%1D Type=%1D Flags=%4X GId=%4X Id=%4X PC=%ID SP=%ID PIC=%ID PID=%ID "
       "cnt=%4D name=%SC execLen=%4D execName=%SC",
       1},
      {OP(Unsupported), "cp|=%4D", 0},
      {MonitorHelp, "he|", 0},
      {OP(AnswerSystemCall, U1(s[0]), U4(s[1])), "sc return err=%1X ret=%4X | OK", 1},
      {OP(FillMemory, U1(s[0]), U4(s[1]), U4(s[2]), U4(s[3])),
       "fm %1D %AX=%4X count=%4D| OK", 0},
      {MonitorCopyMemory, "cm %1D %AX=%AX count=%4D| OK", 0},
      {MonitorNoLog, "lg %ID|=%ID", 1},
      {MonitorStringLength, "sl(%AX)|=%4D", 1},
      {OP(ProfileRate, int32_t(U4(s[0])), W(s[1])), "pr hz=%4D| hz=%4D", 1},
      {FlushProfileRow, "fp| count=%4D PCs=%SAX", 1},
      {MonitorGetBuffer, "gb %1D bufbits=%1X | bufbits=%1X cnt=%2D data=%S1X", 1},
      {MonitorGetRegisters, "gr %ID Length=%1D | Count=%1D Regs=%S4X", 1},
      {MonitorLoaderCommand, "sp %1D %SC %1D %SC| OK", 0},
      {nullptr, "am adr=%AX align=%4D size=%4D|=%AX", 0},
      {nullptr, "fm adr=%AX| OK", 0},
      {nullptr, "cm adr=%AX size=%4D|=%AX", 1},
      {OP(SetAttribute, U1(s[0]), U1(s[1]), U4(s[2]), U4(s[3])),
       "sa type=%1D att=%1D adrVal=%AX uintVal=%4D| OK", 1},
      {nullptr, nullptr, 1},
      {MonitorSetTracepoint, "st addr=%AX type=%4D time=%4D count=%4D len=%4D cmd=%S1X| OK", 1},
      {MonitorGetTracepoint,
       "gt restart=%4D | status=%4D addr=%4X type=%4D time=%4D count=%4D len=%4D cmd=%S1X", 1},
      {MonitorControlTracepoint, "tc addr=%4X ctl=%4X | OK", 1},
      {MonitorReadLog, "gf offset=%4D bytes=%4D | cnt=%4D data=%S1X", 1},
      {MonitorControlLog, "cf ctl=%4X flags=%4X arg1=%4X arg2=%4X | size=%4D", 1},
      {MonitorSetAccess,
       "cs type=%4X flags=%4X len1=%1D pswd1=%S1X len2=%1D pswd2=%S1X | mode=%4X", 1},
      {MonitorTraceVersion, "tv | version=%4X flags=%4X", 1},
      {MonitorUsage, "gp bytes=%4D | cnt=%4D data=%S1X", 1},
      {[](uint32_t task, void* const* s) -> uint32_t {
         // Slot 3 is passed as it stands because the parsed task numbers lie in it.
         return AgentGroupMembership(task, U1(s[0]), U4(s[1]), U1(s[2]),
                                     static_cast<const uint32_t*>(s[3]));
       },
       "gm operation=%1D grp=%4D ntasks=%1D tids=%S4X | OK", 0},
      {[](uint32_t task, void* const* s) -> uint32_t {
         return AgentGroupAction(task, U1(s[0]), U4(s[1]), U4(s[2]), U4(s[3]));
       },
       "ga operation=%1D grp=%4D haltgrp=%4D bpaddr=%AX | OK", 0},
  };
  for (uint32_t i = 0; i < kMonitorRows; i++)
    MonitorTable[i] = {rows[i].Handler, rows[i].Format, rows[i].Flag};
}

// Turns the agent's nonzero-for-success answer into the trace interface's convention, 0 for
// success and 5 for failure.
uint32_t TraceReadRegister(uint32_t task, uint32_t number, uint32_t* value) {
  return AgentReadRegister(task, number, value) ? 0 : 5;
}

uint32_t TraceReadMemory(uint32_t task, uint32_t address, uint32_t space, uint32_t size,
                         uint32_t* value) {
  // The two interfaces order their arguments differently: space and address change places here.
  return AgentReadMemory(task, space, address, value, size) ? 0 : 5;
}

}  // namespace

// --- Building -------------------------------------------------------------------------------

uint32_t BuildMonitorTable(const AgentOperations* table) {
  // A missing table or another version is refused before anything is touched, so a table built
  // earlier stays in force.
  if (!table || table->Version != kAgentOperationsVersion) return 0;
  // Static, because AgentActiveOperations keeps pointing at it after the return; the caller's own
  // table may then go away.
  static AgentOperations remembered;
  remembered = *table;
  // FillMemory is the one entry given a default, set in the copy so that the caller's table is
  // unchanged.
  if (!remembered.FillMemory) remembered.FillMemory = AgentFillMemory;
  AgentActiveOperations = &remembered;
  FillRows();
  AgentLoadLinkPassword();
  AgentResetLink();
  AgentTraceInterface = {TraceReadRegister, TraceReadMemory, remembered.Timestamp,
                         remembered.SetActionBudget, remembered.AllocActions,
                         remembered.FreeActions, remembered.StateChanged, nullptr, 0};
  // LogInitialize may be absent; the monitor is then built without it.
  if (LogInitialize) LogInitialize(&AgentTraceInterface, 0xFFFF);
  return 1;
}

void InitializeMonitor(const AgentOperations* table) {
  if (!table) {
    // With no table supplied, the built-in one is filled in and used.
    AgentFillOperations(&AgentBuiltinOperations);
    table = &AgentBuiltinOperations;
  }
  BuildMonitorTable(table);
}

// --- Access ---------------------------------------------------------------------------------

void MonitorSetLinkPassword(const uint8_t* password, uint32_t length) {
  // The password serves as the digest's key over the fixed text "link", and only the result is
  // kept. A length of 0 leaves LinkKeySet false, so CheckResponse refuses every request while
  // checking is on.
  KeyedDigest(password, length, "link", 4, LinkKey);
  LinkKeySet = length != 0;
}

bool MonitorHasLinkKey() { return LinkKeySet; }

// Tells whether the range touches the link key or one of the ranges AgentSecretRanges lists.
bool AgentProtectedRange(uint32_t address, uint32_t length) {
  uint32_t key = uint32_t(uintptr_t(LinkKey));
  uint32_t end = address + length;
  if (address < key + kLinkKeyBytes && key < end) return true;
  if (AgentSecretRanges) {
    for (uint32_t i = 0;; i++) {
      uint32_t first, size;
      // The ranges are numbered from 0, and a zero answer ends the list.
      if (!AgentSecretRanges(i, &first, &size)) break;
      // Both ranges exclude their end. For a secret of 0x10 bytes at 0x1000, 4 bytes from 0x0FFC
      // end at 0x1000 and do not overlap, while 5 bytes do.
      if (address < first + size && first < end) return true;
    }
  }
  return false;
}

// While access is restricted, a console line is judged by its first word, which ends at a space, a
// zero or the line's end. A word in neither list is refused, as is an empty line.
bool MonitorTextLineAllowed(const uint8_t* line, uint32_t length) {
  if (!(AccessMode & kAccessRestricted)) return true;
  uint32_t word = 0;
  while (word < length && line[word] != ' ' && line[word] != 0) word++;
  uint32_t rest = word;
  while (rest < length && line[rest] == ' ') rest++;
  // True if nothing but spaces follows the word.
  bool bare = rest >= length || line[rest] == 0;
  auto is = [&](const char* w) {
    uint32_t i = 0;
    while (w[i] && i < word && uint8_t(w[i]) == line[i]) i++;
    // Both must end together, so "lt" does not match the word "lt2" and a mere prefix is not
    // enough.
    return w[i] == 0 && i == word;
  };
  static const char* const kListings[] = {"lt", "lt2", "lp", "ti", "lo", "la", "lA",
                                          "lc", "oi", "map", "lm", "dbghelp"};
  // These pass only without arguments: "bl" is allowed, "bl 5" is not.
  static const char* const kBare[] = {"nc", "ncppp", "bl", "is"};
  for (const char* w : kListings)
    if (is(w)) return true;
  for (const char* w : kBare)
    if (is(w) && bare) return true;
  return false;
}

// --- Notifications --------------------------------------------------------------------------

uint32_t NotifySystemCall(uint32_t task, uint32_t count, const uint32_t* arguments) {
  // Each entry is the address of a value, in the template's order. For the array that is the
  // address of the pointer, not the pointer itself.
  const void* values[] = {&task, &count, &arguments};
  return SendNotification(13, "Process %ID count=%1D args=%SAX", values);
}

uint32_t NotifyProcessEvent(uint32_t task, uint32_t code, uint32_t xtra1, uint32_t xtra2,
                            uint32_t pc, uint32_t changed, const uint32_t* registers) {
  // code is missing here because SendNotification sends it as the packet's leading byte, not as a
  // template field.
  const void* values[] = {&task, &xtra1, &xtra2, &pc, &changed, &registers};
  return SendNotification(code, "Process %ID xtra1=%AX xtra2=%AX pc=%4X changed=%1D regs=%SID",
                          values);
}
