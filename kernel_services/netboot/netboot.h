// The kernel's network-boot mini-stack: a small IPv4 stack on the raw Ethernet frames of the
// current interface, which answers ARP and ICMP echo, learns the board's address by RARP or
// from the first debug-agent datagram, announces it, answers discovery on port 2224, carries
// the debug agent's UDP (port 2220) and fetches files by TFTP (port 2221) for the Dynamic
// Loader.  While the TCP/IP server holds the Ethernet device, datagrams for 2220 and 2221 come
// back through the DebugSnoop device and this stack's UDP goes out through its ring.
#pragma once

#include <stdint.h>

#include "bsp/board/network_settings.h"

constexpr uint16_t kNetAgentPort = 2220, kNetTftpClientPort = 2221, kNetDiscoveryPort = 2224;
constexpr uint16_t kNetTftpServerPort = 69;

// Interfaces counted as configured at start-up; the "nc" and "ncppp devno" commands raise it.
extern uint32_t ConfiguredInterfaceCount;

// Start-up: settings, the count of configured interfaces, the deferred senders, the first
// announcement and the RARP tick.
void NetInit();
// The frame inputs of the Ethernet device layer: 1 when the mini-stack consumed the frame.
// length is what the device received; nothing beyond it is read.
uint32_t NetReceiveFrame(uint8_t* frame, uint32_t unit, uint32_t length);
uint32_t NetReceiveIcmpEcho(uint8_t* frame, uint32_t length, uint32_t unit);

// index 5 or more answers 1; otherwise, when apply is set, index becomes current; 0.
uint32_t NetSetCurrentInterface(uint32_t index, uint32_t apply);
uint32_t NetGetCurrentInterface();
// The TFTP server a relayed datagram is compared with (the DebugSnoop device's 2221 input).
void NetSetTftpServer(uint32_t address);
// The server the running read's request went to: the only source whose datagrams it takes.
uint32_t NetTftpServer();
// Sets the current interface's address when it has none and the address is a unicast one, and
// prints the banner's IP-address line.
void NetLearnOwnAddress(uint32_t address);
void NetSendArpRequest(uint32_t unit, uint32_t address);
// One datagram from source_port; mac is the caller's idea of the next hop's Ethernet address
// (null: none).
void NetSendUdp(const uint8_t* payload, uint32_t length, uint16_t source_port,
                uint16_t destination_port, uint32_t destination, const uint8_t* mac);
// The debug agent's UDP send to its host (remote: the session came through the TCP/IP server).
void NetSendAgentUdp(uint32_t address, uint32_t port, const uint8_t* bytes, uint32_t count,
                     bool remote);

// The TFTP client: a read of name into [destination, destination + capacity); 1 refused, 0
// started (its end calls CompleteDownload).
uint32_t TftpStartRead(uint32_t server, const char* name, uint32_t destination,
                       uint32_t capacity);
// One datagram from the server's source_port.
void TftpReceiveData(uint32_t source_port, const uint8_t* payload, uint32_t length);
// The agent's tick: ends a transfer whose server has been silent past its time-out.
void TftpDownloadTimeout();

// Ones'-complement sum of the 16-bit words, carries folded, complemented; 0 for an odd or zero
// length.
uint16_t InternetChecksum(const uint8_t* buffer, uint32_t length);

// The PPP device number of the "ncppp" settings, which counts as a configured interface
// (bound weakly: the network commands define it; without them there is none).
uint32_t NetPppDeviceNumber() __attribute__((weak));
