// "SerialDev1" against a host peer on a pty: the register and line-setting cases first, then a
// character-mode exchange, a block-mode exchange with a read of three buffers, a full chip
// queue, a burst larger than the character ring, 1 MB echoed back in 4 KB blocks, and the
// console's output resuming once the port is handed back.  The peer (serial_peer.py) checks
// every byte.
#include <stdint.h>
#include <string.h>

#include "bsp/board/board_info.h"
#include "bsp/board/board_startup.h"
#include "bsp/board/soc.h"
#include "kernel/board/bsp.h"
#include "bsp/serial/serial_device.h"
#include "bsp/serial/uart16550.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "tests/machine/bsp_serial/serial_console.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bsp_serial";

namespace {

constexpr uint32_t kUart1 = 0xE0000300;
SerialDevice* dev;
IODeviceRecord* rec;

Error W(uint32_t reg, uint32_t value) { return rec->WriteRegister(rec, reg, value); }
Error R(uint32_t reg, uint32_t* value) { return rec->ReadRegister(rec, reg, value); }

SerialEvent NextEvent() {
  SerialEvent e = {0, 0, 0, 0};
  for (uint32_t i = 0; i < 2000000; i++) {
    rec->ReadStatus(rec, 2, &e, sizeof e);
    if (e.Type) return e;
    BSP_Idle();
  }
  return e;
}

void SendText(const char* text) {
  for (const char* p = text; *p; p++) {
    while (W(kSerialCharacter, uint8_t(*p)) == TooManyOutstandingRequests) BSP_Idle();
  }
}

// Reads characters up to a newline (the newline included) in character mode.
uint32_t ReadLine(char* buffer, uint32_t size) {
  uint32_t n = 0;
  for (uint32_t spins = 0; n + 1 < size && spins < 4000000; spins++) {
    uint32_t c;
    if (R(kSerialCharacter, &c) != Success) {
      BSP_Idle();
      continue;
    }
    buffer[n++] = char(c);
    if (c == '\n') break;
  }
  buffer[n] = 0;
  return n;
}

void Registers() {
  static SerialDevice scratch;
  SerialChipOps ops = dev->Ops;
  Check(SerialDevCreate(&scratch, &ops, 1, "16550") == ArgumentError,
        "a second device for port 1 is refused");
  Check(uart16550Init(2, 34, 0xE0000400, BSP_BaudTable, BSP_BaudRows) ==
            MaximumNumberOfResourcesExceeded,
        "a third 16550 port is refused");
  uint32_t v = 0;
  // Idle with the FIFOs on, IIR reads 0xC1: the service routine must stop on bit 0 alone.
  DisableInterrupts();
  uint8_t iir = BSP_ReadByte(kUart1 + 2);
  EnableInterrupts();
  Check(iir == 0xC1, "an idle port with FIFOs reads IIR 0xC1", iir);
  Check(R(kSerialModemStatus, &v) == Failure, "register 0x18 answers Failure on a 16550");
  Check(R(0x34, &v) == IllegalRegisterNumber && W(0x50, 1) == IllegalRegisterNumber,
        "unknown registers answer IllegalRegisterNumber");
  Check(W(kSerialReceiveMode, 2) == Failure, "the unclaimed mode cannot be chosen");
  uint32_t status = 0;
  Check(rec->ReadStatus(rec, 1, &status, 4) == IllegalStatusBuffer &&
            rec->WriteStatus(rec, 2, &status, 4) == OperationNotImplemented,
        "status 2 only; no status writes");
}

void LineSettings() {
  struct {
    uint32_t data, stop, parity;
    Error answer;
    uint32_t lcr;
  } const cases[] = {
      {8, 0, 0, Success, 0x03}, {7, 2, 2, Success, 0x1E}, {5, 1, 0, Success, 0x04},
      {8, 1, 0, Failure, 0},    {5, 2, 0, Failure, 0},    {9, 0, 0, Failure, 0},
      {6, 0, 1, Success, 0x09}, {8, 0, 3, Failure, 0},    {8, 3, 0, Failure, 0},
  };
  for (const auto& c : cases) {
    W(kSerialDataBits, 8);
    W(kSerialStopBits, 0);
    W(kSerialParity, 0);
    uint8_t before = BSP_ReadByte(kUart1 + 3);
    SerialLineSettings s = {115200, c.data, c.stop, c.parity};
    Error e = dev->Ops.SetLine(dev, &s);
    uint8_t lcr = BSP_ReadByte(kUart1 + 3), ier = BSP_ReadByte(kUart1 + 1);
    bool ok = e == c.answer && (e == Success ? lcr == c.lcr : lcr == before) && (ier & 0x01);
    Check(ok, "line settings give their LCR or are refused with receive interrupts on", lcr, e);
  }
  W(kSerialDataBits, 8);
  W(kSerialStopBits, 0);
  W(kSerialParity, 0);
  uint32_t baud = 0;
  Check(W(kSerialBaud, 12345) == Failure && R(kSerialBaud, &baud) == Success && baud == 115200,
        "an unsupported baud is refused and the old rate reads back", baud);
  Check(W(kSerialBaud, 9600) == Success && R(kSerialBaud, &baud) == Success && baud == 9600,
        "a rate of the table is taken");
  W(kSerialBaud, 115200);
}

void CharacterMode() {
  Check(W(kSerialBothModes, 0) == Success, "character mode on both sides");
  SendText("HELLO\n");
  char line[64];
  ReadLine(line, sizeof line);
  Check(strcmp(line, "ping\n") == 0, "the peer's line arrives in character mode", line[0]);
  char reply[64];
  uint32_t n = 0;
  for (const char* p = line; *p; p++) reply[n++] = (*p >= 'a' && *p <= 'z') ? char(*p - 32) : *p;
  reply[n] = 0;
  SendText(reply);
  // Drain the character events of the exchange.
  SerialEvent e;
  for (uint32_t i = 0; i < 16; i++) {
    rec->ReadStatus(rec, 2, &e, sizeof e);
    if (!e.Type) break;
  }
}

uint8_t block_in[16];
uint8_t cue[] = "BLOCK\n";

void BlockMode() {
  // Leaving character mode waits for the ring to drain.
  for (uint32_t i = 0; i < 100000 && W(kSerialBothModes, 1) != Success; i++) BSP_Idle();
  uint32_t mode = 0;
  Check(R(kSerialReceiveMode, &mode) == Success && mode == 1, "block mode");
  MessageBuffer reads[3] = {{kBufferData, uint32_t(uintptr_t(block_in)), 4, 0},
                            {kBufferData, uint32_t(uintptr_t(block_in + 4)), 4, 0},
                            {kBufferData | kBufferLast, uint32_t(uintptr_t(block_in + 8)), 8, 0}};
  Check(rec->Read(rec, 0, 77, reads) == Success, "a read of three buffers is queued");
  MessageBuffer w = {kBufferData | kBufferLast, uint32_t(uintptr_t(cue)), 6, 0};
  Check(rec->Write(rec, 0, 5, &w) == Success, "the cue is written");
  SerialEvent a = NextEvent();
  SerialEvent b = NextEvent();
  SerialEvent read = a.Type == 1 ? a : b, wrote = a.Type == 2 ? a : b;
  Check(read.Type == 1 && read.B == 16 && read.C == 77,
        "the read of three buffers gives one event with the summed bytes", read.Type, read.B);
  Check(wrote.Type == 2 && wrote.B == 6 && wrote.C == 5, "the write gives its event", wrote.Type);
  static uint8_t reversed[16];
  for (int i = 0; i < 16; i++) reversed[i] = block_in[15 - i];
  MessageBuffer two[2] = {{kBufferData, uint32_t(uintptr_t(reversed)), 10, 0},
                          {kBufferData | kBufferLast, uint32_t(uintptr_t(reversed + 10)), 6, 0}};
  rec->Write(rec, 0, 9, two);
  SerialEvent e = NextEvent();
  Check(e.Type == 2 && e.B == 16 && e.C == 9, "a write of two buffers gives one event", e.Type, e.B);
}

void QueueFull() {
  for (uint32_t i = 0; i < 100000 && W(kSerialTransmitMode, 0) != Success; i++) BSP_Idle();
  DisableInterrupts();
  uint32_t accepted = 0;
  Error e = Success;
  for (uint32_t i = 0; i < 600 && e == Success; i++) {
    e = W(kSerialCharacter, 'r');
    if (e == Success) accepted++;
  }
  EnableInterrupts();
  Check(e == TooManyOutstandingRequests && accepted >= 1 && accepted <= 512,
        "a full transmit queue answers TooManyOutstandingRequests", e, accepted);
  SendText("\n");
  // Switching to block mode with remember: refused while characters are queued, then done.
  Error m = W(kSerialTransmitModeNotify, 1);
  bool notified = false;
  if (m == TooManyOutstandingRequests) {
    for (uint32_t i = 0; i < 32; i++) {
      SerialEvent ev = NextEvent();
      if (ev.Type == kEventRegisterWriteComplete && ev.C == 0x54) {
        notified = true;
        break;
      }
    }
  } else {
    notified = m == Success;
  }
  uint32_t mode = 0;
  Check(notified && R(kSerialTransmitMode, &mode) == Success && mode == 1,
        "a remembered mode switch is done once the ring drained, with its event", m);
  W(kSerialReceiveMode, 1);
}

// The peer's burst: more than the character ring and the chip's FIFO hold, sent at once.
constexpr uint32_t kBurst = 2000;
uint8_t BurstByte(uint32_t n) { return uint8_t(n * 131 + (n >> 8)); }
const uint8_t burst_cue[] = "BURST\n";

// Bytes beyond what the character ring holds stay on the line (the chip is not read while no
// request is queued for them) and arrive, in order, as the ring is read.
void Burst() {
  Check(W(kSerialReceiveMode, 0) == Success, "character reception for the burst");
  MessageBuffer w = {kBufferData | kBufferLast, uint32_t(uintptr_t(burst_cue)), 6, 0};
  Check(rec->Write(rec, 0, 6, &w) == Success, "the burst cue is written");
  for (uint32_t i = 0; i < 2000000 && !dev->ReceiveOverflow; i++) BSP_Idle();
  Check(dev->ReceiveOverflow != 0, "the burst fills the character ring");
  uint32_t n = 0, wrong = 0;
  for (uint32_t idle = 0; n < kBurst && idle < 100000;) {
    uint32_t c = 0;
    if (R(kSerialCharacter, &c) != Success) {
      idle++;
      BSP_Idle();
      continue;
    }
    if (uint8_t(c) != BurstByte(n)) wrong++;
    n++;
  }
  Check(n == kBurst && wrong == 0, "a burst of 2000 bytes arrives whole through the 512-byte ring",
        n, wrong);
  W(kSerialReceiveMode, 1);
}

constexpr uint32_t kChunk = 4096, kBulk = 1024 * 1024;
uint8_t bulk[2][kChunk], echo[2][kChunk];

// Each filled read buffer is copied out and queued again before its echo is written, so that a
// read is always queued when the peer's next chunk comes (bytes with no read queued wait on the
// line meanwhile).
void Bulk() {
  MessageBuffer w = {kBufferData | kBufferLast, uint32_t(uintptr_t("BULK\n")), 5, 0};
  MessageBuffer r[2];
  for (uint32_t i = 0; i < 2; i++) {
    r[i] = {kBufferData | kBufferLast, uint32_t(uintptr_t(bulk[i])), kChunk, 0};
    rec->Read(rec, 0, 100 + i, &r[i]);
  }
  rec->Write(rec, 0, 1, &w);
  uint32_t received = 0, sent = 0, bad = 0, next_echo = 0;
  for (uint32_t guard = 0; sent < kBulk && guard < 4 * kBulk / kChunk + 8; guard++) {
    SerialEvent e = NextEvent();
    if (e.Type == kEventReadBlockComplete && (e.C == 100 || e.C == 101) && e.B == kChunk) {
      received += e.B;
      uint32_t i = e.C - 100;
      memcpy(echo[next_echo], bulk[i], kChunk);
      MessageBuffer again = {kBufferData | kBufferLast, uint32_t(uintptr_t(bulk[i])), kChunk, 0};
      if (received < kBulk && rec->Read(rec, 0, 100 + i, &again) != Success) bad++;
      MessageBuffer out = {kBufferData | kBufferLast, uint32_t(uintptr_t(echo[next_echo])), kChunk, 0};
      if (rec->Write(rec, 0, 200, &out) != Success) bad++;
      next_echo ^= 1;
    } else if (e.Type == kEventWriteBlockComplete && e.C == 200) {
      sent += e.B;
    } else if (e.Type == 0 || e.Type == kEventReadAborted || e.Type == kEventWriteAborted) {
      bad++;  // nothing came, or a transfer failed; character events of earlier steps pass
    }
  }
  Check(received == kBulk && sent == kBulk && bad == 0, "1 MB each way in 4 KB blocks",
        received, sent);
}

// Handing the port back (the user's reset) lets the console's output resume on the console's
// own port and leaves a burst on another port alone.
void HandBack() {
  uint32_t* console_port = SerialConsolePort;
  struct {
    uint32_t console;
    uint32_t busy_after;
    const char* what;
  } const rows[] = {
      {1, 0, "handing the console's port back clears the console's Busy"},
      {0, 1, "handing another port back leaves the console's Busy alone"},
  };
  for (const auto& row : rows) {
    uint32_t port = row.console;
    SerialConsolePort = &port;
    Check(W(kSerialBothModes, 1) == Success, "the port is claimed in block mode");
    ConsoleBusy = 1;
    if (row.console == 1)
      Check(ConsoleText(dev, "x") == 0,
            "the console's character is refused while the port is claimed");
    Check(W(kSerialReset, 1) == Success, "the port is handed back");
    Check(ConsoleBusy == row.busy_after, row.what, ConsoleBusy);
  }
  SerialConsolePort = console_port;
}

void Driver(uint32_t) {
  dev = SerialDevices[1];
  rec = &dev->Record;
  Registers();
  LineSettings();
  CharacterMode();
  BlockMode();
  QueueFull();
  Burst();
  Bulk();
  HandBack();
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  BSP_EarlyInit();
  BSP_FirstStageHook();
  BSP_InitDevices();
  CreateScenarioTask("Serial", Driver, 0, 100, 1, 1000);
}
