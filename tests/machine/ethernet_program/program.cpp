// The Ethernet test program: an AddressSpace (the TCP/IP server's place in a test image) that
// drives "EtherDev" the way the TCP/IP glue does.  It procures the device and the packet-buffer
// region (the image's access rows give both to this space), maps the pool, reads the device's registers, returns 15 receive buffers, may install
// an external event ring, starts the port, and then serves frames: it echoes each one back
// unchanged (the default), or only counts them, and answers commands sent to it in frames of
// its own type (ethtest_protocol.h):
//   hello              "hello MAC" (any program answers, so a peer learns the address)
//   regs               the register values a user reads at start
//   promisc N          register 0x55 with N: the answer gives its result
//   mode echo|count    what received frames are for
//   stats              its counters beside the device's statistics registers
//   zero               the statistics registers (0x1a-0x1d) and its own counters to 0
//   script             sends the scripted table (gathered Writes among it) to the asker
//   reset              a user reset (an unmap of the pool, which resets the space's devices)
//   reset-on-down      the same, once register 0x18 reads the link down (answered at once)
// Its options are built in (ETHTEST_OPTIONS, words after dots): "late" (start only after the
// device has counted 3 received frames: those before belong to the kernel's mini-stack),
// "ring" (an external event ring), "count" (count from the start), "script" (send the table to
// the broadcast address once started, then check that each row comes back byte-exact: a second
// board echoing it).  Console lines start with "ethtest: ".
#include <stdint.h>
#include <string.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/services/resource_client.h"
#include "oslib/startup/startup.h"
#include "oslib/time/waiting.h"
#include "tests/machine/ethernet_program/ethtest_protocol.h"

#ifndef ETHTEST_OPTIONS
#define ETHTEST_OPTIONS ""
#endif

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x980000, kTcpipServerHeapRegions.First, kTcpipServerHeapRegions.Count,
    kStartupPriorityOption, 5};

namespace {

constexpr uint32_t kPoolBuffers = 16, kCredits = 15;
// Event types and the registers the program uses.
constexpr uint32_t kReadBlockComplete = 1, kWriteBlockComplete = 2, kRegisterWriteComplete = 4,
                   kReadAborted = 0xD, kWriteAborted = 0xE, kDeviceReset = 0x13;
constexpr uint32_t kRegStart = 5, kRegLink = 0x18, kRegReceivedFrames = 0x1c,
                   kRegPoolOffset = 0x2a, kRegBufferSize = 0x52, kRegPromiscuous = 0x55,
                   kRegReceiveOffset = 0x56, kRegTransmitOffset = 0x57;
constexpr uint32_t kRingEntries = 64;
// Cookies of the program's gathered Writes (pool writes use the buffer's index).
constexpr uint32_t kGatherCookie = 0x100;

struct Event {
  uint32_t Type, A, B, C;
};

// ---- console lines ----

struct Line {
  char text[320];
  uint32_t used = 0;
  Line& operator<<(const char* t) {
    while (*t && used + 2 < sizeof text) text[used++] = *t++;
    text[used] = 0;
    return *this;
  }
  Line& operator<<(int32_t n) {
    char digits[kDecimalTextSize];
    return *this << FormatDecimalInto(digits, n);
  }
  Line& Hex(uint32_t n) {
    char digits[kHexTextSize];
    return *this << FormatHexInto(digits, n);
  }
  Line& Mac(const uint8_t* m) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 6; i++) {
      char b[4] = {kDigits[m[i] >> 4], kDigits[m[i] & 15], char(i < 5 ? ':' : 0), 0};
      *this << b;
    }
    return *this;
  }
  void Console() {
    Line out;
    out << "ethtest: " << text << "\n";
    WriteConsoleString(out.text);
  }
};

// ---- the device ----

Object device, pool_region, pool_mapping;
uint32_t pool_va, buffer_size, pool_offset, rx_offset, tx_offset;
uint8_t own_mac[6];
char host_name[256];
bool option_late, option_ring, option_script;
bool counting;

// Counters the program keeps (stats).
uint32_t frames_seen, bytes_seen, echoes, commands, write_completes, write_aborts, read_aborts,
    device_resets, events_read, send_failures;
// Completions per cookie of the gathered Writes of the current script run.
uint8_t gather_completions[kEthtestScriptRows];
uint32_t gather_aborts;

// The external ring: its header and entries, each inside one page.
alignas(4096) uint32_t ring_header[2];
alignas(4096) Event ring_entries[kRingEntries];
uint32_t ring_read;
bool ring_installed;

// Received frames not yet served: buffer index and length.
struct Pending {
  uint32_t index, length;
};
Pending pending[kPoolBuffers];
uint32_t pending_first, pending_count;

uint8_t* RxFrame(uint32_t index) {
  return reinterpret_cast<uint8_t*>(uintptr_t(pool_va + pool_offset + index * buffer_size +
                                              rx_offset));
}
uint8_t* TxBuffer(uint32_t index) {
  return reinterpret_cast<uint8_t*>(uintptr_t(pool_va + pool_offset +
                                              (kPoolBuffers + index) * buffer_size + tx_offset));
}

Error ReturnBuffer(uint32_t index) {
  return ReadIODeviceToMemoryRegion(device, 0, index, pool_region, 0, buffer_size);
}

bool InstallRing() {
  MessageBuffer list[2] = {
      {kBufferData, uint32_t(uintptr_t(ring_header)), sizeof ring_header, 0},
      {kBufferData | kBufferLast, uint32_t(uintptr_t(ring_entries)), sizeof ring_entries, 0}};
  Error e = ReadIODevice(device, 0x80000001u, kRingEntries, uint32_t(uintptr_t(list)));
  ring_read = 0;
  ring_installed = e == Success;
  if (e != Success) (Line() << "external ring refused, error " << e).Console();
  return ring_installed;
}

// The next event, from the external ring while it is installed (the kernel detaches it at a
// reset by writing 1 into the header's first word), else from status 2.
bool NextEvent(Event* e) {
  if (ring_installed && ring_header[0] == 0) {
    if (ring_read == static_cast<volatile uint32_t*>(ring_header)[1]) return false;
    *e = ring_entries[ring_read % kRingEntries];
    ++ring_read;
    ++events_read;
    return true;
  }
  if (ring_installed) {
    // Detached: what is left in the ring is still ours to read; then status reads take over.
    if (ring_read != ring_header[1]) {
      *e = ring_entries[ring_read++ % kRingEntries];
      ++events_read;
      return true;
    }
    ring_installed = false;
  }
  Error r = ReadIODeviceStatus(device, 2, uint32_t(uintptr_t(e)), sizeof *e);
  if (r != Success || e->Type == 0) return false;
  ++events_read;
  return true;
}

// Returns the 15 receive buffers a user hands over at start (they only spend credits) and
// starts the port.
bool HandOverAndStart() {
  for (uint32_t n = 0; n < kCredits; n++) {
    Error e = ReturnBuffer(n);
    if (e != Success) {
      (Line() << "receive buffer " << int32_t(n) << " refused, error " << e).Console();
      return false;
    }
  }
  if (option_ring) InstallRing();
  Error e = WriteIODeviceRegister(device, kRegStart, 0);
  if (e != Success) {
    (Line() << "start refused, error " << e).Console();
    return false;
  }
  pending_first = pending_count = 0;
  return true;
}

void HandleEvent(const Event& e) {
  switch (e.Type) {
    case kReadBlockComplete:
      if (e.C < kPoolBuffers && pending_count < kPoolBuffers) {
        pending[(pending_first + pending_count++) % kPoolBuffers] = {e.C, e.B};
      }
      break;
    case kWriteBlockComplete:
      ++write_completes;
      if (e.C >= kGatherCookie && e.C < kGatherCookie + kEthtestScriptRows)
        ++gather_completions[e.C - kGatherCookie];
      break;
    case kWriteAborted:
      ++write_aborts;
      if (e.C >= kGatherCookie && e.C < kGatherCookie + kEthtestScriptRows) ++gather_aborts;
      (Line() << "write aborted, status " << int32_t(e.A) << " cookie " << int32_t(e.C)).Console();
      break;
    case kReadAborted:
      ++read_aborts;
      break;
    case kDeviceReset:
      ++device_resets;
      (Line() << "device reset").Console();
      // The layer took every receive buffer back: what was pending is void.
      pending_first = pending_count = 0;
      if (HandOverAndStart()) (Line() << "started again after reset " << int32_t(device_resets)).Console();
      break;
    case kRegisterWriteComplete:
    default: break;
  }
}

bool DrainEvents() {
  bool any = false;
  Event e;
  while (NextEvent(&e)) {
    HandleEvent(e);
    any = true;
  }
  return any;
}

void WaitForDevice() { SynchronousReceive(device, nullptr); }

// Sends one frame from a transmit pool buffer, waiting for a buffer when all are in flight.
bool SendPool(const uint8_t* frame, uint32_t length) {
  uint32_t index = 0;
  for (;;) {
    Error e = ReadIODeviceStatus(device, 4, uint32_t(uintptr_t(&index)), sizeof index);
    if (e == Success) break;
    if (!DrainEvents()) WaitForDevice();
  }
  memcpy(TxBuffer(index), frame, length);
  Error e = WriteIODeviceFromMemoryRegion(device, length, index, pool_region, 0, length);
  if (e != Success) {
    ++send_failures;
    (Line() << "pool write of " << int32_t(length) << " bytes refused, error " << e).Console();
    return false;
  }
  return true;
}

void Header(uint8_t* frame, const uint8_t* to, uint16_t type) {
  memcpy(frame, to, 6);
  memcpy(frame + 6, own_mac, 6);
  frame[12] = uint8_t(type >> 8);
  frame[13] = uint8_t(type);
}

void Answer(const uint8_t* to, const Line& text) {
  uint8_t frame[14 + sizeof text.text];
  memset(frame, 0, sizeof frame);
  Header(frame, to, kEthtestCommandType);
  memcpy(frame + 14, text.text, text.used);
  // Every answer has the one length, so that the byte counts of a run do not depend on which
  // answers it held.
  SendPool(frame, sizeof frame);
}

// ---- the scripted table ----

alignas(16384) uint8_t gather_slots[8][2048];  // each slot inside one 16 KB page

void ScriptRow(uint32_t row, const uint8_t* to, uint8_t* frame) {
  const EthtestScriptRow& r = kEthtestScript[row];
  Header(frame, to, kEthtestScriptType);
  for (uint32_t j = 14; j < r.Length; j++) frame[j] = uint8_t(7 * row + (j - 14));
}

// Sends the table; answers false when a row could not go out.  Each gathered Write waits for
// its completion before the next, since its pieces are the program's own memory.
bool SendScript(const uint8_t* to, uint32_t* gathered) {
  memset(gather_completions, 0, sizeof gather_completions);
  gather_aborts = 0;
  *gathered = 0;
  uint8_t frame[1514];
  for (uint32_t row = 0; row < kEthtestScriptRows; row++) {
    const EthtestScriptRow& r = kEthtestScript[row];
    ScriptRow(row, to, frame);
    if (r.Pieces == 1) {
      if (!SendPool(frame, r.Length)) return false;
      continue;
    }
    MessageBuffer list[8];
    uint32_t part = r.Length / r.Pieces, at = 0;
    for (uint32_t p = 0; p < r.Pieces; p++) {
      uint32_t n = p + 1 == r.Pieces ? r.Length - at : part;
      memcpy(gather_slots[p], frame + at, n);
      list[p] = {kBufferData | (p + 1 == r.Pieces ? kBufferLast : 0u),
                 uint32_t(uintptr_t(gather_slots[p])), n, 0};
      at += n;
    }
    Error e = WriteIODevice(device, 0, kGatherCookie + row, uint32_t(uintptr_t(list)));
    if (e != Success) {
      (Line() << "gathered write of row " << int32_t(row) << " refused, error " << e).Console();
      return false;
    }
    ++*gathered;
    while (gather_completions[row] == 0 && gather_aborts == 0)
      if (!DrainEvents()) WaitForDevice();
  }
  return true;
}

// For the second board: rows seen back, byte-exact, counted once each.
uint8_t script_seen[kEthtestScriptRows];
uint32_t script_matched, script_mismatched;

void CheckScriptEcho(const uint8_t* f, uint32_t length) {
  static const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  uint8_t want[1514];
  for (uint32_t row = 0; row < kEthtestScriptRows; row++) {
    uint32_t wanted = kEthtestScript[row].Length;
    uint32_t on_wire = wanted < 60 ? 60 : wanted;
    if (length != on_wire || script_seen[row]) continue;
    ScriptRow(row, kBroadcast, want);
    memset(want + wanted, 0, on_wire - wanted);
    if (memcmp(want, f, on_wire) != 0) continue;
    script_seen[row] = 1;
    ++script_matched;
    if (script_matched == kEthtestScriptRows)
      (Line() << "all " << int32_t(kEthtestScriptRows) << " script rows came back byte-exact")
          .Console();
    return;
  }
  ++script_mismatched;
  (Line() << "a frame of " << int32_t(length) << " bytes matches no script row").Console();
}

// ---- commands ----

bool Is(const char* text, const char* word) { return strcmp(text, word) == 0; }

void Registers(Line& l) {
  static const uint32_t kNumbers[] = {0x16, 0x17, 0x18, 0x19, 0x36, 0x39, 0x3f, 0x52, 0x2a, 0x99};
  l << "regs";
  for (uint32_t n : kNumbers) {
    uint32_t value = 0;
    Error e = ReadIODeviceRegister(device, n, &value);
    l << " ";
    l.Hex(n) << "=";
    if (e == Success)
      l.Hex(value);
    else
      l << "error" << e;
  }
  // What the kernel tells AddressSpaces of its maximum transfer unit: the layer's stride.
  uint32_t mtu = 0;
  Error e = GetKernelMaximumTransferUnit(OwnAddressSpace(), &mtu);
  l << " mtu=";
  if (e == Success)
    l.Hex(mtu);
  else
    l << "error" << e;
}

void UserReset() {
  Error e = UnmapMemory(LibraryMemoryPool, pool_mapping);
  if (e == Success) e = MapMemory(LibraryMemoryPool, pool_region, &pool_mapping, &pool_va, nullptr);
  (Line() << "user reset, error " << e).Console();
}

void Command(const uint8_t* frame, uint32_t length) {
  char text[64];
  uint32_t n = length - 14 < sizeof text - 1 ? length - 14 : sizeof text - 1;
  memcpy(text, frame + 14, n);
  text[n] = 0;
  ++commands;
  const uint8_t* from = frame + 6;
  Line a;
  if (Is(text, "hello")) {
    a << "hello ";
    a.Mac(own_mac);
  } else if (Is(text, "regs")) {
    Registers(a);
  } else if (strncmp(text, "promisc ", 8) == 0) {
    uint32_t value = text[8] == '1' ? 1 : 0;
    a << "promisc " << int32_t(value) << " " << WriteIODeviceRegister(device, kRegPromiscuous, value);
  } else if (Is(text, "mode echo") || Is(text, "mode count")) {
    counting = Is(text, "mode count");
    a << text;
  } else if (Is(text, "stats")) {
    uint32_t reg[4] = {};
    for (uint32_t i = 0; i < 4; i++) ReadIODeviceRegister(device, 0x1a + i, &reg[i]);
    a << "stats frames=" << int32_t(frames_seen) << " bytes=" << int32_t(bytes_seen)
      << " echoes=" << int32_t(echoes) << " commands=" << int32_t(commands)
      << " completes=" << int32_t(write_completes) << " aborts=" << int32_t(write_aborts)
      << " read_aborts=" << int32_t(read_aborts) << " resets=" << int32_t(device_resets)
      << " send_failures=" << int32_t(send_failures) << " rx_bytes=" << int32_t(reg[0])
      << " tx_bytes=" << int32_t(reg[1]) << " rx_frames=" << int32_t(reg[2])
      << " tx_frames=" << int32_t(reg[3]);
  } else if (Is(text, "zero")) {
    for (uint32_t i = 0; i < 4; i++) WriteIODeviceRegister(device, 0x1a + i, 0);
    frames_seen = bytes_seen = echoes = 0;
    a << "zero";
  } else if (Is(text, "script")) {
    uint32_t gathered = 0;
    bool sent = SendScript(from, &gathered);
    uint32_t completed_once = 0;
    for (uint8_t c : gather_completions) completed_once += c == 1;
    a << "script " << (sent ? "sent" : "failed") << " rows=" << int32_t(kEthtestScriptRows)
      << " gathered=" << int32_t(gathered) << " completed_once=" << int32_t(completed_once)
      << " aborted=" << int32_t(gather_aborts);
  } else if (Is(text, "reset")) {
    UserReset();
    return;  // the answer is the "device reset" line and the new start
  } else if (Is(text, "reset-on-down")) {
    // Said first, so that the asker knows the command came in before it takes the link down.
    a << "reset-on-down armed";
    Answer(from, a);
    uint32_t link = 1;
    while (ReadIODeviceRegister(device, kRegLink, &link) == Success && link != 0) {
      Time pause = {0, 42949673};  // 10 ms
      Sleep(&pause);
    }
    (Line() << "link down seen").Console();
    UserReset();
    return;
  } else {
    a << "unknown " << text;
  }
  Answer(from, a);
}

// Serves received frames in order; stops at a frame that needs a transmit buffer none of which
// is free (it stays pending until a completion returns one).
void ServeReceived() {
  while (pending_count) {
    Pending p = pending[pending_first];
    uint8_t* f = RxFrame(p.index);
    uint16_t type = uint16_t(f[12] << 8 | f[13]);
    if (p.length >= 14 && type == kEthtestCommandType) {
      Command(f, p.length);
    } else if (option_script && type == kEthtestScriptType) {
      ++frames_seen;
      bytes_seen += p.length;
      CheckScriptEcho(f, p.length);
    } else if (counting) {
      ++frames_seen;
      bytes_seen += p.length;
    } else {
      ++frames_seen;
      bytes_seen += p.length;
      if (SendPool(f, p.length)) ++echoes;
    }
    // A command may have reset the device, which voids what was pending.
    if (pending_count == 0) return;
    pending_first = (pending_first + 1) % kPoolBuffers;
    --pending_count;
    ReturnBuffer(p.index);
  }
}

void ReadInterfaceRecord() {
  uint8_t record[320];
  for (uint32_t k = 0; k < sizeof record / 32; k++)
    ReadIODeviceStatus(device, (k << 16) | 1, uint32_t(uintptr_t(record + 32 * k)), 32);
  memcpy(own_mac, record, 6);
  memcpy(host_name, record + 0x1C, sizeof host_name - 1);
  host_name[sizeof host_name - 1] = 0;
}

void ReadOptions() {
  static char options[] = ETHTEST_OPTIONS;
  for (char* w = options; *w == '.';) {
    char* end = w + 1;
    while (*end && *end != '.') end++;
    uint32_t n = uint32_t(end - w - 1);
    auto word = [&](const char* s) { return strlen(s) == n && strncmp(w + 1, s, n) == 0; };
    if (word("late")) option_late = true;
    if (word("ring")) option_ring = true;
    if (word("count")) counting = true;
    if (word("script")) option_script = true;
    w = end;
  }
}

bool Open() {
  Error e = ProcureResource(&device, "EtherDev", nullptr);
  if (e != Success) {
    (Line() << "EtherDev not procured, error " << e).Console();
    return false;
  }
  e = ProcureResource(&pool_region, "__qrv_tcpip_buffers", nullptr);
  if (e == Success) e = MapMemory(LibraryMemoryPool, pool_region, &pool_mapping, &pool_va, nullptr);
  if (e != Success) {
    (Line() << "the packet buffers not mapped, error " << e).Console();
    return false;
  }
  ReadIODeviceRegister(device, kRegBufferSize, &buffer_size);
  ReadIODeviceRegister(device, kRegPoolOffset, &pool_offset);
  ReadIODeviceRegister(device, kRegReceiveOffset, &rx_offset);
  ReadIODeviceRegister(device, kRegTransmitOffset, &tx_offset);
  ReadInterfaceRecord();
  ReadOptions();
  return true;
}

}  // namespace

int main(int, char**, char**) {
  if (!Open()) return 1;
  Line regs;
  Registers(regs);
  regs.Console();
  if (option_late) {
    uint32_t received = 0;
    while (ReadIODeviceRegister(device, kRegReceivedFrames, &received) == Success && received < 3) {
      Time pause = {0, 42949673};  // 10 ms
      Sleep(&pause);
    }
  }
  if (!HandOverAndStart()) return 1;
  Line started;
  started << "started mac=";
  started.Mac(own_mac) << " host=" << host_name << (counting ? " counting" : " echoing")
                       << (ring_installed ? " ring" : "");
  started.Console();
  if (option_script) {
    static const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint32_t gathered = 0;
    bool sent = SendScript(kBroadcast, &gathered);
    (Line() << "script " << (sent ? "sent" : "failed") << " gathered=" << int32_t(gathered)).Console();
  }
  for (;;) {
    bool any = DrainEvents();
    uint32_t before = pending_count;
    ServeReceived();
    if (!any && pending_count == before) WaitForDevice();
  }
}
