// The DebugSnoop device: the outgoing ring (one producer, the kernel; one consumer, the TCP/IP
// server), the incoming datagrams for the agent and the TFTP client, and shell requests.
#include "kernel_services/debug_snoop/debug_snoop.h"

#include <string.h>

#include "kernel_services/console/console.h"
#include "probe/lib/pb_byteorder.h"

// The neighbours: the debug agent's relayed input and shell, the mini-stack's TFTP client.
// Bound weakly: without them the device takes the datagrams and does nothing with them.
uint32_t AgentUdpDatagramInput(uint32_t address, uint32_t port, const uint8_t* payload,
                               uint32_t length) __attribute__((weak));
uint32_t DebugShellCommand(const char* line, uint32_t size, void (*print)(const char* text))
    __attribute__((weak));
uint32_t NetTftpServer() __attribute__((weak));
void TftpReceiveData(uint32_t source_port, const uint8_t* payload, uint32_t length)
    __attribute__((weak));

IODeviceRecord DebugSnoopRecord;

namespace {

constexpr uint32_t kAgentPort = 2220, kTftpPort = 2221;

struct Ring {
  SnoopDatagram Slots[kSnoopSlots];
  volatile uint32_t Write, Read;
};
Ring Outgoing;

struct ShellRequest {
  char* Buffer;
  uint32_t Length;
  uint32_t Used;
  bool Overflow;
  char Text[kSnoopShellBytes];
};
ShellRequest Shell;

uint8_t* At(uint32_t address) { return reinterpret_cast<uint8_t*>(uintptr_t(address)); }
uint32_t SlotLength(const SnoopDatagram& s) { return pb_be32_load(s.Length); }

Error RunShellRequest(uint32_t buffer, uint32_t length) {
  Shell.Buffer = reinterpret_cast<char*>(At(buffer));
  Shell.Length = length;
  Shell.Used = 0;
  Shell.Overflow = false;
  // The request is the buffer's text up to its NUL or its end, at most 255 characters.
  uint32_t n = 0;
  while (n < length && n < kSnoopShellBytes - 1 && Shell.Buffer[n]) {
    Shell.Text[n] = Shell.Buffer[n];
    n++;
  }
  Shell.Text[n] = 0;
  // The output replaces the request: with none, or none that fits, the buffer is empty.
  if (length > 0) Shell.Buffer[0] = 0;
  uint32_t recognised =
      DebugShellCommand ? DebugShellCommand(Shell.Text, kSnoopShellBytes, DebugSnoopCollectOutput)
                        : 0;
  if (Shell.Overflow) KernelPrintf("DebugSnoop request too large, truncating... \r\n");
  // The buffer is the caller's only while its request runs: a queued command's message, which
  // the worker prints later, must not be written into memory the caller may have reused.
  Shell.Buffer = nullptr;
  return recognised ? Success : Failure;
}

Error FetchDatagram(uint32_t block, uint32_t buffer, uint32_t length) {
  if (block >= kSnoopSlots) return ReadFailed;
  SnoopDatagram& slot = Outgoing.Slots[block];
  uint32_t payload = SlotLength(slot);
  if (payload == 0 || length <= kSnoopHeaderBytes + payload) return ReadFailed;
  memcpy(At(buffer), &slot, kSnoopHeaderBytes + payload);
  pb_be32_store(slot.Length, 0);
  // Only the slot the status named moves the ring on: a fetch out of turn must not leave the
  // read index on a slot that is free while later ones wait.
  if (block == Outgoing.Read) Outgoing.Read = (Outgoing.Read + 1) % kSnoopSlots;
  return Success;
}

}  // namespace

void DebugSnoopStart() {
  DebugSnoopInitRing();
  CreateDebugSnoopDevice();
}

void CreateDebugSnoopDevice() {
  IODeviceRecord& r = DebugSnoopRecord;
  r = {};
  r.Open = DebugSnoopOpen;
  r.ReadMemoryRegion = DebugSnoopRead;
  r.WriteMemoryRegion = DebugSnoopWrite;
  r.ReadRegister = DebugSnoopStatus;
  r.Reset = DebugSnoopReset;
  // The slots take plain kernel addresses.
  r.IOCoherentNotRequired = 1;
  RegisterIODevice(&r, "DebugSnoopDev");
}

void DebugSnoopInitRing() {
  Outgoing.Write = 0;
  Outgoing.Read = 0;
  for (SnoopDatagram& s : Outgoing.Slots) pb_be32_store(s.Length, 0);
}

void DebugSnoopQueueDatagram(const uint8_t* data, uint32_t length, uint32_t local_port,
                             uint32_t remote_port, uint32_t remote_address) {
  // A slot's Length 0 means free, so an empty datagram cannot be queued; the kernel never sends
  // one longer than a slot (its TFTP requests are refused before they would be).
  if (length == 0 || length > kSnoopPayloadLimit) return;
  SnoopDatagram& slot = Outgoing.Slots[Outgoing.Write];
  if (SlotLength(slot) != 0) return;
  memcpy(slot.Data, data, length);
  pb_be32_store(slot.RemoteAddress, remote_address);
  pb_be32_store(slot.RemotePort, remote_port);
  pb_be32_store(slot.LocalPort, local_port);
  pb_be32_store(slot.Length, length);
  SignalIODeviceInterrupt(&DebugSnoopRecord);
  Outgoing.Write = (Outgoing.Write + 1) % kSnoopSlots;
}

void DebugSnoopCollectOutput(const char* text) {
  // A line that comes after its request has returned (a queued command's message) goes to the
  // kernel console instead.
  if (!Shell.Buffer) {
    KernelPrintf("%s\r\n", text);
    return;
  }
  if (Shell.Overflow) return;
  uint32_t n = uint32_t(strlen(text)) + 1;
  // The line, its newline in place of the NUL, and the final NUL.
  if (Shell.Used + n + 1 > Shell.Length) {
    Shell.Used = Shell.Length;
    Shell.Overflow = true;
    return;
  }
  memcpy(Shell.Buffer + Shell.Used, text, n - 1);
  Shell.Buffer[Shell.Used + n - 1] = '\n';
  Shell.Used += n;
  Shell.Buffer[Shell.Used] = 0;
}

Error DebugSnoopOpen(IODeviceRecord*) { return Success; }

Error DebugSnoopRead(IODeviceRecord*, uint32_t type, uint32_t block, uint32_t buffer,
                     uint32_t length) {
  switch (type) {
    case kSnoopShellRequest: return RunShellRequest(buffer, length);
    case kSnoopFetch: return FetchDatagram(block, buffer, length);
    default: return Failure;
  }
}

Error DebugSnoopWrite(IODeviceRecord*, uint32_t, uint32_t, uint32_t buffer, uint32_t length) {
  // A record that does not hold its header, or whose Length runs past what was written, is
  // no datagram: it is answered like any other and taken by nobody.
  if (length < kSnoopHeaderBytes) return Success;
  const SnoopDatagram& d = *reinterpret_cast<const SnoopDatagram*>(At(buffer));
  uint32_t payload = pb_be32_load(d.Length);
  if (payload > length - kSnoopHeaderBytes) return Success;
  uint32_t remote = pb_be32_load(d.RemoteAddress);
  uint32_t port = pb_be32_load(d.RemotePort) & 0xFFFF;
  switch (pb_be32_load(d.LocalPort)) {
    case kAgentPort:
      if (AgentUdpDatagramInput) AgentUdpDatagramInput(remote, port, d.Data, payload);
      break;
    case kTftpPort:
      // Only the server the request went to may answer it: its address is never taken from
      // the record.
      if (payload > 0xFFFF || !NetTftpServer || !TftpReceiveData) break;
      if (remote != 0 && remote == NetTftpServer()) TftpReceiveData(port, d.Data, payload);
      break;
    default:
      break;
  }
  return Success;
}

Error DebugSnoopStatus(IODeviceRecord*, uint32_t, uint32_t* value) {
  uint32_t read = Outgoing.Read;
  *value = SlotLength(Outgoing.Slots[read]) != 0 ? read : 0xFFFFFFFFu;
  return Success;
}

Error DebugSnoopReset(IODeviceRecord*) { return Success; }
