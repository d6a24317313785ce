// The kernel console's ring and its print routines.
//
// Writers claim slots with a compare-and-swap that carries the full test, so that two writers
// can never both take the last free slot, and publish their characters in claim order: a
// writer that stored its slot counts it in StoredCount, and WriteIndex moves up to the claims
// only when every claimed slot has been stored.  A writer interrupted between its claim and its
// store thus holds back the later writers' characters (they go out with its own) and never lets
// the drain read a slot that holds nothing yet.  Nothing waits: an interrupt-level writer never
// spins on a task it interrupted.
//
// A held line is kept in a buffer of its own with the same claim-then-store protocol (an
// interrupt-level writer may add to it while the holding task is current) and queued as one
// claim when the hold ends; text that does not fit releases what is held first.
//
// The counts run freely modulo 2^32; ReadIndex is the masked read position that the drain and
// the panic's dump look at.  Keeping the counts free-running (instead of pulling WriteIndex back
// by the ring size when the read side wraps) means that a writer racing the wrap can never see
// a read position from one side of it and a write count from the other.
#include "kernel_services/console/console.h"

#include <string.h>

#include "bsp/board/network_settings.h"
#include "kernel/clocks/clock.h"
#include "kernel/hooks/agent_hooks.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/callback.h"
#include "kernel/hooks/console_hooks.h"
#include "kernel/hooks/serial_hooks.h"
#include "kernel/hooks/board_hooks.h"

// The console line and the boot banner's sources, bound weakly so that an image without them
// (or a host test) still links: a missing line queues only, a missing source leaves its line
// out or shows its placeholder.
const char* GetKernelVersionString() __attribute__((weak));
extern NetInterfaceConfig NetInterfaceConfigs[kNetInterfaceCount] __attribute__((weak));

// The writer's identity for held lines: the task the processor runs (none in a host test).
struct TaskRecord;
extern TaskRecord* CurrentTaskRecord __attribute__((weak));

ConsoleBufferRecord ConsoleBuffer;

// The ring storage: its own section, so that the board's dump and the debugger find it at a
// known place and its size is the section's.
__attribute__((section(".debugbuffer"), aligned(64))) uint8_t ConsoleRingData[kConsoleRingBytes];

namespace {

KernelCallback drain_tick;

inline uint32_t Size() { return 1u << ConsoleBuffer.SizeShift; }
inline uint32_t Mask() { return Size() - 1; }

inline uint32_t Load(const volatile uint32_t* word) {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

// Moves WriteIndex up to target unless a later publish already did (counts compare modulo
// 2^32).
void PublishUpTo(uint32_t target) {
  for (;;) {
    uint32_t w = Load(&ConsoleBuffer.WriteIndex);
    if (int32_t(target - w) <= 0) return;
    if (CompareAndSwap(&ConsoleBuffer.WriteIndex, w, target) == 0) return;
  }
}

// Queues count raw characters as one claim: all of them, or none when the ring lacks room.
bool QueueRaw(const char* chars, uint32_t count) {
  uint32_t claim;
  for (;;) {
    uint32_t read = Load(&ConsoleBuffer.ReadCount);
    claim = Load(&ConsoleBuffer.ReserveIndex);
    if (claim - read + count > Size() - 1) return false;
    if (CompareAndSwap(&ConsoleBuffer.ReserveIndex, claim, claim + count) == 0) break;
  }
  for (uint32_t i = 0; i < count; i++) ConsoleBuffer.Data[(claim + i) & Mask()] = uint8_t(chars[i]);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  uint32_t stored = AtomicUpdate(&ConsoleBuffer.StoredCount, 0, count) + count;
  // Every claim up to here has been stored when the claims have not moved past the stores.
  if (Load(&ConsoleBuffer.ReserveIndex) == stored) PublishUpTo(stored);
  return true;
}

// The held line.  Depth counts the holder's nested holds; Claimed and Stored are the bytes of
// Text claimed and written.
struct HeldLineRecord {
  volatile uint32_t Depth;
  const TaskRecord* Holder;
  volatile uint32_t Claimed;
  volatile uint32_t Stored;
  uint8_t LastChar;
  char Text[kHeldLineBytes];
};
HeldLineRecord held;

inline const TaskRecord* Writer() { return &CurrentTaskRecord ? CurrentTaskRecord : nullptr; }
inline bool Holding() { return Load(&held.Depth) != 0 && held.Holder == Writer(); }

// Queues the held text as one piece (cut to the ring's room when it lacks room for all of it,
// as a full ring cuts any text) and empties the buffer; only when every claimed byte is
// stored.  Interrupts stay off meanwhile, so that no interrupt-level writer adds to the buffer
// while it is being emptied.
void PublishHeld() {
  uint32_t state = GetInterruptState();
  DisableInterrupts();
  uint32_t n = held.Claimed;
  if (n && !QueueRaw(held.Text, n))
    for (uint32_t i = 0; i < n && QueueRaw(&held.Text[i], 1); i++) {
    }
  if (n) ConsoleBuffer.LastChar = held.LastChar;
  held.Stored = 0;
  held.Claimed = 0;
  SetInterruptState(state);
}

// Adds count raw characters to the held line; false when they must go to the ring instead
// (no room even after a release, or a writer this one interrupted is between its claim and its
// store, so that what is held cannot be released yet).
bool HoldRaw(const char* chars, uint32_t count) {
  if (count > kHeldLineBytes) return false;
  uint32_t at;
  for (;;) {
    at = Load(&held.Claimed);
    if (at + count > kHeldLineBytes) {
      if (Load(&held.Stored) != at) return false;
      PublishHeld();
      continue;
    }
    if (CompareAndSwap(&held.Claimed, at, at + count) == 0) break;
  }
  for (uint32_t i = 0; i < count; i++) held.Text[at + i] = chars[i];
  __atomic_thread_fence(__ATOMIC_RELEASE);
  AtomicUpdate(&held.Stored, 0, count);
  held.LastChar = uint8_t(chars[count - 1]);
  return true;
}

inline bool Queued() { return Load(&ConsoleBuffer.ReadCount) != Load(&ConsoleBuffer.WriteIndex); }

void SendAtRead() {
  if (SerialConsolePutChar)
    SerialConsolePutChar(ConsoleBuffer.Data[ConsoleBuffer.ReadCount & Mask()]);
}

// Starts a burst when characters wait and none is running.
void StartBurst() {
  if (Queued() && CompareAndSwap(&ConsoleBuffer.Busy, 0, 1) == 0) SendAtRead();
}

uint32_t Length(const char* text) { return text ? uint32_t(strlen(text)) : 0; }

void PutDots(uint32_t used) {
  for (; used < kBannerColumns; used++) ConsolePutChar('.');
}

}  // namespace

void InitializeConsoleBuffer() {
  ConsoleBuffer.Data = ConsoleRingData;
  uint32_t shift = 0;
  while ((2u << shift) <= sizeof ConsoleRingData) shift++;
  ConsoleBuffer.SizeShift = shift;
  ConsoleBuffer.ReserveIndex = 0;
  ConsoleBuffer.StoredCount = 0;
  ConsoleBuffer.WriteIndex = 0;
  ConsoleBuffer.ReadCount = 0;
  ConsoleBuffer.ReadIndex = 0;
  ConsoleBuffer.LastChar = 0;
  ConsoleBuffer.Busy = 0;
  ConsoleBuffer.TickCount = 0;
  held.Depth = 0;
  held.Holder = nullptr;
  held.Claimed = 0;
  held.Stored = 0;
  held.LastChar = 0;
}

void ConsolePutChar(char ch) {
  if (Holding()) {
    const char crlf[] = "\r\n";
    bool repair = ch == '\n' && held.LastChar != '\r';
    if (repair ? HoldRaw(crlf, 2) : HoldRaw(&ch, 1)) return;
  }
  if (ch == '\n' && ConsoleBuffer.LastChar != '\r') {
    // The line feed goes with its carriage return or not at all.
    if (QueueRaw("\r\n", 2)) ConsoleBuffer.LastChar = '\n';
    return;
  }
  if (QueueRaw(&ch, 1)) ConsoleBuffer.LastChar = uint8_t(ch);
}

void ConsolePutString(const char* text) {
  if (!text) return;
  for (const char* p = text; *p; p++) ConsolePutChar(*p);
}

void KernelConsoleWrite(const char* text) { ConsolePutString(text); }
// The kernel form of the library's console write (the AddressSpace form is the library's).
void WriteConsoleString(const char* text);
void WriteConsoleString(const char* text) { ConsolePutString(text); }

void ConsolePutDecimal(int32_t value) {
  char text[12];
  uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
  int at = 11;
  text[at] = 0;
  do {
    text[--at] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) text[--at] = '-';
  ConsolePutString(text + at);
}

void ConsolePutHex(uint32_t value) {
  char text[11];
  int at = 10;
  text[at] = 0;
  do {
    text[--at] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value);
  text[--at] = 'x';
  text[--at] = '0';
  ConsolePutString(text + at);
}

void ConsolePutNamedHex(const char* name, uint32_t value) {
  ConsolePutChar(' ');
  ConsolePutString(name);
  ConsolePutChar('=');
  ConsolePutHex(value);
  ConsolePutChar('\n');
}

uint32_t ConsoleFreeSpace() {
  return Size() - 1 - (Load(&ConsoleBuffer.WriteIndex) - Load(&ConsoleBuffer.ReadCount));
}

void ConsolePutLine(const char* text) {
  uint32_t count = 0;
  char last = char(ConsoleBuffer.LastChar);
  for (const char* p = text; p && *p; p++) {
    count += (*p == '\n' && last != '\r') ? 2 : 1;
    last = *p;
  }
  uint32_t room = ConsoleFreeSpace();
  if (count > room) count = room;
  ConsoleHoldLine();
  for (uint32_t i = 0; i < count && text[i]; i++) ConsolePutChar(text[i]);
  ConsolePutChar('\r');
  ConsolePutChar('\n');
  ConsoleReleaseLine();
}

void ConsolePutBannerLine(const char* name, const char* value, const char* suffix) {
  ConsoleHoldLine();
  ConsolePutString(name);
  PutDots(Length(name) + Length(value) + Length(suffix));
  ConsolePutString(value);
  if (suffix) ConsolePutLine(suffix);
  else ConsolePutChar('\n');
  ConsoleReleaseLine();
}

void ConsoleHoldLine() {
  const TaskRecord* writer = Writer();
  if (Load(&held.Depth) == 0) {
    held.Holder = writer;
    held.LastChar = ConsoleBuffer.LastChar;
  } else if (held.Holder != writer) {
    return;  // another task's line is held: this one is written as it comes
  }
  AtomicUpdate(&held.Depth, 0, 1);
}

void ConsoleReleaseLine() {
  if (!Holding()) return;
  if (AtomicUpdate(&held.Depth, 0, uint32_t(-1)) != 1) return;
  // Depth is 0: from here on every writer goes to the ring, and nothing is between its claim
  // and its store in the buffer (interrupt-level writers run to their end before the holder
  // goes on).
  PublishHeld();
}

int ConsolePrintf(const char* format, va_list arguments) {
  int conversions = 0;
  for (const char* p = format; p && *p; p++) {
    if (*p != '%') {
      ConsolePutChar(*p);
      continue;
    }
    char kind = *++p;
    if (kind == 0) {
      ConsolePutChar('%');
      break;
    }
    switch (kind) {
      case 'x':
      case 'X': {
        uint32_t v = va_arg(arguments, uint32_t);
        for (int shift = 28; shift >= 0; shift -= 4) ConsolePutChar("0123456789abcdef"[(v >> shift) & 15]);
        conversions++;
        break;
      }
      case 'd':
        ConsolePutDecimal(va_arg(arguments, int32_t));
        conversions++;
        break;
      case 's':
        ConsolePutString(va_arg(arguments, const char*));
        break;
      default:
        ConsolePutChar('%');
        ConsolePutChar(kind);
        break;
    }
  }
  return conversions;
}

void KernelPrintf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ConsolePrintf(format, arguments);
  va_end(arguments);
}

void PrintIpAddressLine() {
  uint32_t address = &NetInterfaceConfigs ? NetInterfaceConfigs[0].IpAddress : 0;
  if (!address) {
    ConsolePutBannerLine("IP Address", "unknown", nullptr);
    return;
  }
  char text[16];
  int at = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint32_t octet = (address >> shift) & 0xFF;
    if (octet >= 100) text[at++] = char('0' + octet / 100);
    if (octet >= 10) text[at++] = char('0' + octet / 10 % 10);
    text[at++] = char('0' + octet % 10);
    if (shift) text[at++] = '.';
  }
  text[at] = 0;
  ConsolePutBannerLine("IP Address", text, nullptr);
}

void PrintBootBanner() {
  ConsolePutChar('\n');
  ConsolePutChar('\n');
  const char* version = GetKernelVersionString ? GetKernelVersionString() : nullptr;
  if (version) ConsolePutBannerLine("Kernel", version, nullptr);
  const char* board = BSP_GetBoardName ? BSP_GetBoardName() : nullptr;
  if (board) ConsolePutBannerLine("BSP", board, nullptr);
  const char* agent = AgentBannerText ? AgentBannerText() : nullptr;
  ConsolePutBannerLine("Debug Agent", agent ? agent : "Not Present", nullptr);
  PrintIpAddressLine();
  if (&KernelRamSizeMb && KernelRamSizeMb == 0 && BSP_GetMemoryMap) {
    uint32_t count, index;
    BSP_GetMemoryMap(&count, &index);  // the map's build records the RAM size
  }
  uint32_t ram = &KernelRamSizeMb ? KernelRamSizeMb : 0;
  if (ram) {
    char text[12];
    int at = 11;
    text[at] = 0;
    do {
      text[--at] = char('0' + ram % 10);
      ram /= 10;
    } while (ram);
    ConsolePutBannerLine("RAM", text + at, " MB");
  }
  // The drain's node joins the tick list once, however often the banner is printed.  No burst
  // has gone out before it, so the first tick may start one: the banner shows at once and the
  // once-a-second cadence holds from there.
  if (!drain_tick.Routine) {
    uint32_t rate = GetTickRate();
    ConsoleBuffer.TickCount = rate ? rate - 1 : 0;
    AddTickRoutine(&drain_tick, ConsoleDrainTick, 0, "ConsoleDrainTick");
  }
}

void ConsoleDrainTick(uint32_t) {
  if (++ConsoleBuffer.TickCount < GetTickRate()) return;
  ConsoleBuffer.TickCount = 0;
  StartBurst();
}

extern "C" void ConsoleTransmitNext() {
  if (!Queued()) return;
  uint32_t read = ConsoleBuffer.ReadCount + 1;
  __atomic_store_n(&ConsoleBuffer.ReadCount, read, __ATOMIC_RELEASE);
  ConsoleBuffer.ReadIndex = read & Mask();
  if (Queued()) {
    SendAtRead();
    return;
  }
  // A writer that published between the test and the clear waits for the next second's
  // burst, as any text queued after a burst does: bursts start only on the drain tick.
  CompareAndSwap(&ConsoleBuffer.Busy, 1, 0);
}

void ConsoleClearOutputInProgress() { __atomic_store_n(&ConsoleBuffer.Busy, 0, __ATOMIC_RELEASE); }

void FlushConsoleSynchronously() {
  uint32_t state = GetInterruptState();
  DisableInterrupts();
  // The system is about to stop: a held line (the report of a boot module that stops start-up)
  // goes out with the rest.
  if (Load(&held.Depth) != 0) {
    __atomic_store_n(&held.Depth, 0, __ATOMIC_RELEASE);
    PublishHeld();
  }
  uint32_t was_polled = SerialSetPolledMode ? SerialSetPolledMode(1) : 0;
  if (SerialConsoleTxIdle) {
    // The line answers within a character time; a console port that never reports idle (none
    // set up yet) must not hold the halt path for ever, so each wait is bounded by polls.
    auto wait_idle = [] {
      for (uint32_t polls = 0; polls < kFlushPollLimit; polls++)
        if (SerialConsoleTxIdle()) return true;
      return false;
    };
    if (wait_idle()) {
      while (Queued()) {
        if (ConsoleBuffer.Busy == 0) {
          ConsoleBuffer.Busy = 1;
          SendAtRead();
        } else {
          // The line is idle with a character in flight: the line refused it, and it is
          // consumed all the same (the burst goes on with the next one).
          ConsoleTransmitNext();
        }
        if (!wait_idle()) break;
      }
    }
  }
  if (SerialSetPolledMode) SerialSetPolledMode(was_polled);
  SetInterruptState(state);
}

void ConsoleRingRange(uint32_t* address, uint32_t* length) {
  *address = uint32_t(uintptr_t(ConsoleRingData));
  *length = sizeof ConsoleRingData;
}

void DiscardDebugMessage(const char*) {}
void BindInitialTask() {}
void BindInitialObjects() {}
