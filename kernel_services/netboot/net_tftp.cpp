// The TFTP client of the Dynamic Loader: one read at a time from port 2221, the server's
// transfer port fixed by its first DATA, every block acknowledged (a duplicate again, without
// copying it), 5 s for the first answer and 30 s between blocks.  Nothing is retransmitted
// from here: a lost ACK comes back as the server's duplicate.
#include <string.h>

#include "kernel/clocks/clock.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel_services/console/console.h"
#include "kernel_services/loader/loader.h"
#include "kernel_services/netboot/netboot_internal.h"

namespace netboot {
namespace {

constexpr uint16_t kRrq = 1, kData = 3, kAck = 4;
constexpr uint32_t kTftpHeader = 4;
constexpr char kMode[] = "octet";
// What one DebugSnoop slot carries: a longer request cannot go the remote way.
constexpr uint32_t kRemoteDatagramLimit = 1000;

bool RemotePath() { return AgentUdpSessionIsRemote && AgentUdpSessionIsRemote(); }

uint32_t Now() { return TicksProcessed ? TicksProcessed : 1; }

void EndTransfer(uint32_t present) {
  Tftp.StartTick = 0;
  Tftp.RrqPending = false;
  CompleteDownload(present);
}

}  // namespace

void SendTftpPacket(uint32_t server) {
  NetSendUdp(Tftp.Packet, Tftp.PacketLength, kNetTftpClientPort, Tftp.ServerPort, server,
             Tftp.PeerMac);
}

}  // namespace netboot

using namespace netboot;

void NetSetTftpServer(uint32_t address) { Tftp.Server = address; }

uint32_t NetTftpServer() { return Tftp.Server; }

uint32_t TftpStartRead(uint32_t server, const char* name, uint32_t destination,
                       uint32_t capacity) {
  if (NoNetworkLoad || !name || Tftp.StartTick != 0) return 1;
  uint32_t length = uint32_t(strlen(name));
  uint32_t rrq = 2 + length + 1 + sizeof kMode;
  bool remote = RemotePath();
  if (rrq > sizeof Tftp.Packet || (remote && rrq > kRemoteDatagramLimit)) return 1;
  // Without an address of our own no request can go out on the wire: the loader may as well
  // fall back now.
  const NetInterfaceConfig& c = Current();
  if (!remote && c.IpAddress == 0) return 1;
  Tftp.Write = destination;
  Tftp.End = destination + capacity;
  Tftp.TimeoutSeconds = kTftpFirstTimeout;
  Tftp.ServerPort = kNetTftpServerPort;
  Tftp.LastBlock = 0;
  pb_be16_store(Tftp.Packet, kRrq);
  memcpy(Tftp.Packet + 2, name, length + 1);
  memcpy(Tftp.Packet + 2 + length + 1, kMode, sizeof kMode);
  Tftp.PacketLength = rrq;
  Tftp.Server = server;
  Tftp.StartTick = Now();
  if (remote) {
    if (DebugSnoopQueueDatagram)
      DebugSnoopQueueDatagram(Tftp.Packet, rrq, kNetTftpClientPort, kNetTftpServerPort, server);
    return 0;
  }
  bool outside = c.Netmask && c.DefaultGateway &&
                 ((server ^ c.IpAddress) & c.Netmask) != 0;
  Tftp.NextHop = outside ? c.DefaultGateway : server;
  memset(Tftp.PeerMac, 0, 6);
  Tftp.RrqPending = true;
  NetSendArpRequest(CurrentInterface, Tftp.NextHop);
  return 0;
}

void TftpReceiveData(uint32_t source_port, const uint8_t* payload, uint32_t length) {
  if (!LoaderBusy || Tftp.StartTick == 0) return;
  // Shorter than an opcode and a block number: no datagram of the protocol.
  if (length < kTftpHeader) return;
  if (Tftp.ServerPort == kNetTftpServerPort)
    Tftp.ServerPort = uint16_t(source_port);
  else if (source_port != Tftp.ServerPort)
    return;
  if (pb_be16_load(payload) != kData) {
    EndTransfer(0);
    return;
  }
  uint16_t block = pb_be16_load(payload + 2);
  bool duplicate = block == Tftp.LastBlock;
  if (!duplicate && block != uint16_t(Tftp.LastBlock + 1)) {
    EndTransfer(0);
    return;
  }
  uint32_t data = length - kTftpHeader;
  // A duplicate was measured when it first came; only new data can overrun the area.
  if (!duplicate && (data > Tftp.End - Tftp.Write)) {
    KernelPrintf("File too large for download area\r\n");
    EndTransfer(0);
    return;
  }
  Tftp.TimeoutSeconds = kTftpBlockTimeout;
  pb_be16_store(Tftp.Packet, kAck);
  pb_be16_store(Tftp.Packet + 2, block);
  Tftp.PacketLength = kTftpHeader;
  PostKernelCallback(&TftpPacketCallback, Tftp.Server);
  if (duplicate) return;
  Tftp.LastBlock = block;
  memcpy(reinterpret_cast<uint8_t*>(uintptr_t(Tftp.Write)), payload + kTftpHeader, data);
  FlushDataCacheRange(Tftp.Write, data);
  SynchronizeCodeRange(Tftp.Write, data);
  Tftp.Write += data;
  if (data < kTftpBlockBytes)
    EndTransfer(1);
  else
    Tftp.StartTick = Now();
}

void TftpDownloadTimeout() {
  if (Tftp.StartTick == 0) return;
  if (TicksProcessed - Tftp.StartTick > Tftp.TimeoutSeconds * GetTickRate()) EndTransfer(0);
}
