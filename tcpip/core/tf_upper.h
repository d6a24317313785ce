#pragma once
// Entry points of the sockets, UDP, raw, IGMP and TCP layers that the lower half calls.  They
// are built with those layers; host programs of the lower half link stand-ins.
#include <stdint.h>

#include "tcpip/core/tf_core.h"

struct StackSocket;

// Transport input: each takes one IPv4 datagram (data at the IP header) and consumes it.
void tfUdpInput(NetPacket* packet);
void tfRawInput(NetPacket* packet);
void tfIgmpInput(NetPacket* packet);
void tfTcpSegmentIn(NetPacket* packet);

// Group membership: the groups of a newly configured address, and a joined group's slot.
void tfIgmpInit(void);
void tfIgmpInterfaceStart(NetInterface* interface, int32_t index);
int32_t tfIgmpGroupIndex(NetInterface* interface, uint32_t group, int32_t* index);

// TCP start and the ICMP errors quoting a connection's segment.
void tfTcpStartUp(void);
void tfTcpIcmpError(StackSocket* tcb, int32_t error, const uint8_t* tcp_header, uint8_t code);

// Socket table.
void tfSocketTableInit(uint32_t size);
StackSocket* tfSocketLookup(uint8_t protocol, uint32_t local_address, uint16_t local_port,
                            uint32_t remote_address, uint16_t remote_port, uint16_t flags);
void tfSocketNotify(StackSocket* socket, int32_t which, uint32_t events, int32_t error);
int32_t tfSocketQueueReceive(StackSocket* socket, NetPacket* packet);
int32_t tfSocketFinish(StackSocket* socket, int32_t descriptor, int32_t error, int32_t result);

// An ICMP error report for a socket found by tfSocketLookup: records the error (pending mark,
// type, code, sender) and, by the socket's kind, hands it to TCP or notifies the owner; an
// embedded echo request's message is queued first.  A UDP socket is notified only when it is
// connected to the quoted datagram's destination (`embedded_destination`, and the quoted
// destination port): an unconnected server's error about one client must not fail its reply
// to the next.  Takes over the lookup's reference and lock, and the message when `message` is
// not null (0: it was not queued).
int32_t tfSocketIcmpReport(StackSocket* socket, int32_t error, uint8_t type, uint8_t code,
                           uint32_t sender, uint32_t embedded_destination,
                           const uint8_t* embedded_transport, NetPacket* message);

// The socket side of freeing a data block counted for a socket (block flags 0x0020, 0x0800,
// 0x1000): send-buffer accounting, write-space events, the socket's reference, and the
// recycling of TCP send descriptors.  Answers 1 when the descriptor was kept for recycling.
int32_t tfSocketPacketFreed(NetPacket* segment, PacketDataBlock* block, int32_t lock_held);
