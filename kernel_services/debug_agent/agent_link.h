// The agent's link to the host debugger: packets on two stop-and-wait channels (0 commands and
// their replies, 1 notifications and their acknowledgements), the 16-bit check and how the one
// in force is agreed, console text lines in place of packets, the field codec of the monitor's
// templates, and the service step that answers one request.  The link and its transports are
// plain code over their records; what they need of the board and the kernel is the short list
// of platform routines at the end, which the agent's start provides in the firmware.
#pragma once

#include <stdint.h>

#include "kernel/hooks/agent_hooks.h"

constexpr uint32_t kLinkMaxPayload = 220;
constexpr uint32_t kLinkHeader = 5;
constexpr uint32_t kLinkPacketBytes = kLinkHeader + kLinkMaxPayload;
constexpr uint32_t kLinkRowNone = 47;
constexpr uint32_t kLinkSlots = 16;
constexpr uint32_t kLinkArgumentStorage = 1024;

// Packet bytes.
constexpr uint32_t kPacketChannel = 0, kPacketLength = 1, kPacketSequence = 2,
                   kPacketCheckHigh = 3, kPacketCheckLow = 4;

struct LinkDirection {
  int32_t Timer;        // incoming: retransmission timer in ticks, -1 off
  uint8_t* Cursor;      // outgoing: next byte to transmit
  int32_t CursorCount;  // outgoing: bytes left, -1 idle
  uint8_t Sequence;
  uint8_t Index;        // incoming: read index into the payload
  uint8_t MaxLength;
  uint8_t Flag;         // outgoing: transmission pending; incoming: receive armed
  uint8_t Packet[kLinkPacketBytes];
};

enum ChannelState : uint32_t {
  kChannelWaiting = 1, kChannelReceived = 2, kChannelAcknowledged = 3, kChannelAbandoned = 4
};

struct LinkChannel {
  LinkDirection Outgoing;
  LinkDirection Incoming;
  uint32_t CommandChannel;
  uint32_t State;
  uint8_t Control[kLinkHeader];
};
static_assert(sizeof(LinkChannel) == 504, "a link channel is 504 bytes");

extern LinkChannel LinkChannels[2];
extern uint32_t LinkTextFlag;
extern int32_t LinkCheckMode;     // 0 undecided, 1 CRC-16, -1 additive
extern LinkChannel* LinkTransmitting;  // the channel on the way to the host, 0 for none
extern uint32_t LinkRetries, LinkCountdown;

// Checks.
uint16_t Crc16Update(const uint8_t* buffer, uint32_t length, uint16_t polynomial, uint16_t start);
void BuildCrc16Table(uint16_t polynomial);
void LinkComputeCrc(uint8_t* packet);
void LinkComputeSum(uint8_t* packet);
uint32_t LinkVerifyCheck(uint32_t channel, uint8_t high, uint8_t low);

// Building and sending.
void LinkBeginPacket(uint32_t channel);
bool LinkAppendByte(uint32_t channel, uint8_t byte);
bool LinkAppendString(uint32_t channel, const char* text);
void LinkSendPacket(LinkChannel* channel);
void LinkSendReply(uint32_t channel);
void LinkResend(uint32_t channel);
void LinkSendControl(uint32_t channel);

// Reading the command channel's payload.
uint8_t LinkPeekByte();
uint32_t LinkReadByte(uint8_t* store);
uint8_t LinkNextByte();
void LinkRewind();
uint32_t LinkRemaining();

// Channel control.
uint32_t LinkIsAcknowledged(uint32_t channel);
void LinkSetAcknowledged(uint32_t channel);
void LinkResetChannel(LinkChannel* channel, uint32_t number);
void LinkInitChannels(uint32_t command);
uint32_t LinkCheckPacket(uint32_t channel);
void LinkTrace(const char* text);

// Fields of the monitor's templates.  Parsing stores each value at its natural size and
// answers false when the payload or the storage cannot hold what the field announces.
bool LinkParseField(uint8_t** store, uint8_t* store_end, char kind, bool array,
                    uint32_t* last_value);
void LinkFormatField(uint32_t channel, const uint8_t* value, char kind, bool array,
                     uint32_t* last_value);
// The field at a template's '%' (*at moves past it): array or not, and its kind.
void LinkReadFieldSpec(const char** at, bool* array, char* kind);

// The service step, the reset after a build or a quit, and the console lines.
void AgentServiceLink();
// The agent's tick: every StandardTick (and at once after a wake-up).
void AgentTick(uint32_t argument);
void AgentResetLink();
void AgentPrintBanner();
void AgentPrintLine(const char* text);
const uint8_t* AgentTextLine(uint32_t* length);

// --- Transports (agent_transport) ----------------------------------------------------------

void LinkQueueTransmit(LinkChannel* channel, uint8_t* bytes, int32_t count);
void LinkArmReceive(LinkChannel* channel);
void AgentStartTransmit(LinkChannel* channel);
int32_t AgentPollTransport();
uint32_t AgentChannelReady(LinkChannel* channel);
void AgentSerialReset();
void AgentSerialResetState();
// Whether a message has come in on the command channel since it was last armed: one the serial
// receiver is storing, or one whole and waiting for the service step.
bool AgentCommandArrived();
void AgentSerialTick();
void AgentRetransmitStep();
uint32_t AgentSerialTransmitNext();
void AgentSerialReceiveChar(uint32_t c);
uint32_t AgentUdpTransmitNext();
void DriverPacketReceived(const uint8_t* bytes, uint32_t length);
void DriverTimerTick();
uint32_t AgentUdpFrameInput(const uint8_t* frame, uint32_t length);
uint32_t AgentUdpDatagramInput(uint32_t address, uint32_t port, const uint8_t* payload,
                               uint32_t length);
uint32_t AgentUdpInput(const uint8_t* frame, uint32_t length, uint32_t source);
void AgentUdpUnlock();
// A successful "in" over UDP locks the session to its host.
void AgentUdpSessionOpened();
// The locked host's silence: a host silent for the idle limit is let go as by "qu".
void AgentUdpIdleCheck();
uint32_t AgentUdpHostAddress();
const uint8_t* AgentUdpHostMac();
bool AgentUdpSessionIsRemote();
// The transport flags the release of the serial line after the reply to a console line.
void AgentReleaseSerialAfterReply();
// Waits until nothing is being transmitted.
void AgentWaitTransmitted();

struct UdpSession {
  uint16_t HostPort;
  uint32_t HostAddress;
  uint8_t HostMac[6];
  uint8_t Locked;
  uint32_t Source;  // 0 the mini-stack, 1 the TCP/IP server
  uint32_t LastHeard;  // tick of the locked host's last accepted datagram
  void (*Send)(const uint8_t* bytes, uint32_t count);
};
extern UdpSession AgentUdpSession;
extern uint32_t AgentSerialSwitch;
constexpr uint16_t kAgentUdpPort = 2220;
// A locked host that has been silent this long is let go, as if it had quit.
constexpr uint32_t kAgentUdpIdleSeconds = 600;

// --- Platform (the firmware's in agent_start; the host tests give their own) ---------------

uint32_t AgentTickRate();            // ticks per second
uint32_t AgentTickCount();           // the kernel's tick count
void AgentLinePutChar(uint8_t c);    // one byte to the agent's serial port
void AgentLineReleased();            // console output may use the shared line again
void AgentUdpSend(const uint8_t* bytes, uint32_t count);
// Lets the port's completions in while the link waits; false once the line has not moved
// for a second (the wait then gives the transmission up).
bool AgentTransportIdle();
void AgentWakeUp(uint32_t mode);
void AgentFlushDataCache(const void* address, uint32_t length);
