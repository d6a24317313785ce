// The link's transports: the serial line shared with the console (a receiver fed byte by byte
// from the receive interrupt, output byte by byte from the transmit interrupt) and UDP
// datagrams on port 2220 (from the network mini-stack's frames or the TCP/IP server's
// DebugSnoop device), with the polls that hand the service step a ready channel.
#include "kernel_services/debug_agent/agent_link.h"

#include "kernel_services/debug_agent/agent_operations.h"

uint32_t AgentTransport;
uint32_t AgentSerialSwitch;
UdpSession AgentUdpSession;

namespace {

// The receive and tick routines of a transport exclude each other: a tick that finds the
// receive running is owed and run at the receive's end; a nested entry of either is noted
// and reported once by the poll.
struct Exclusion {
  uint32_t InReceive, InTick, ReceiveReentered, TickReentered;
};

void EnterReceive(Exclusion& e) {
  if (e.InReceive) e.ReceiveReentered = 1;
  e.InReceive = 1;
}

void LeaveReceive(Exclusion& e, void (*tick)()) {
  e.InReceive = 0;
  if (e.InTick) {
    e.InTick = 0;
    tick();
  }
}

// False when the tick is not to run now (nested, or owed to the receive).
bool EnterTick(Exclusion& e) {
  if (e.InTick) {
    e.TickReentered = 1;
    return false;
  }
  e.InTick = 1;
  return !e.InReceive;
}

struct SerialReceiver {
  LinkChannel* Receiving;
  uint8_t* WritePointer;
  int32_t Remaining;  // -2 between messages, -3 the length is next, -1 error state
  uint32_t Discard;
  int32_t Timeout;    // ticks of silence left; -1 off; 0 before the first reset
  Exclusion Guard;
  uint32_t FlowControlSeen;
  // Beyond the receiver's own words: whether the message started in the text flag's console
  // form, whether it is being stored, and a console line that outgrew the payload (its bytes
  // are dropped until its end).
  uint32_t Text, Storing, Overlong, LineOverrun;
};

struct UdpFlags {
  Exclusion Guard;
  uint32_t PacketOverrun, InTransmit;
};

// Console bytes typed ahead: a line that starts while the command channel still serves the last
// one (the command runs, its reply is not queued yet) has nowhere to go, so its bytes wait here
// and are taken, echo and editing included, as if they arrived once the channel is armed again.
// The receive interrupt is the only producer (Put), the service step the only consumer (Take);
// while the consumer takes, the interrupt queues behind it, so the order holds.  Bytes beyond
// what fits are dropped until the queue has drained; the line they cut is refused as an overrun.
struct TypedAhead {
  static constexpr uint32_t kBytes = 256;
  uint8_t Bytes[kBytes];
  volatile uint32_t Put, Take;
  volatile uint32_t Taking, Overflowed;
};

SerialReceiver Serial;
TypedAhead Ahead;
UdpFlags Udp;
uint32_t SerialPollCounter, UdpPollCounter;

constexpr uint8_t kXon = 0x11, kXoff = 0x13, kCr = 0x0D, kLf = 0x0A;

LinkChannel& Channel(uint32_t n) { return LinkChannels[n]; }
uint32_t NumberOf(LinkChannel* c) { return c == &LinkChannels[1] ? 1 : 0; }

bool Armed(LinkChannel* c) { return c->State == kChannelWaiting && c->Incoming.Flag; }

// The transmitting channel's packet has left: the next pending one takes the line.
void FinishTransmission(LinkChannel* c) {
  c->Outgoing.Flag = 0;
  c->Outgoing.CursorCount = -1;
  // No host acknowledges console text.
  if (c == &LinkChannels[1] && LinkTextFlag) {
    c->State = kChannelReceived;
    c->Incoming.Flag = 0;
  }
}

void SerialError(const char* text) {
  LinkTrace(text);
  Serial.Remaining = -1;
  Serial.Timeout = int32_t(AgentTickRate());
  Serial.Discard = 0;
}

// A console line ends: its CR or LF becomes the NUL, Length counts the characters before it.
void FinishLine(LinkChannel* c) {
  uint8_t* payload = c->Incoming.Packet + kLinkHeader;
  uint32_t stored = uint32_t(Serial.WritePointer - payload);
  if (stored) payload[stored - 1] = 0;
  c->Incoming.Packet[kPacketLength] = uint8_t(stored ? stored - 1 : 0);
  c->Incoming.Index = 0;
  LinkTextFlag = 1;
}

void AbandonLine() {
  LinkArmReceive(&Channel(0));
  AgentSerialReset();
}

void StartMessage(uint8_t byte) {
  if (byte <= 1) {
    LinkTextFlag = 0;
    Serial.Text = 0;
    Serial.Receiving = &Channel(byte);
    Serial.WritePointer = Serial.Receiving->Incoming.Packet;
    Serial.Remaining = -2;
    if (Channel(1).State == kChannelAbandoned) LinkResetChannel(&Channel(1), 1);
  } else {
    LinkTextFlag = 1;
    Serial.Text = 1;
    Serial.Receiving = &Channel(0);
    Serial.WritePointer = Serial.Receiving->Incoming.Packet + kLinkHeader;
    Serial.Remaining = int32_t(kLinkMaxPayload);
  }
  Serial.Discard = Armed(Serial.Receiving) ? 0 : 1;
  Serial.Storing = !Serial.Discard;
}

void ReceiveByte(uint8_t byte) {
  if (Serial.Overlong) {
    if (byte == kCr || byte == kLf) {
      Serial.Overlong = 0;
      Serial.LineOverrun = 1;
      AbandonLine();
    }
    return;
  }
  if ((LinkTextFlag || !Serial.Receiving) && (byte == kXon || byte == kXoff)) {
    Serial.FlowControlSeen = 1;
    return;
  }
  if (!Serial.Receiving) {
    if (byte > 1 && LinkTextFlag && Channel(0).State == kChannelReceived &&
        (byte == kCr || byte == kLf))
      return;  // the second half of a CR LF pair while the line waits
    StartMessage(byte);
  } else if (Serial.Remaining == -3) {
    if (byte > kLinkMaxPayload) {
      SerialError("Message too long");
      return;
    }
    Serial.Remaining = byte + 4;
  } else if (Serial.Remaining == -1) {
    return;
  }
  if (Serial.Text) {
    Serial.Timeout = -1;
    uint8_t* start = Serial.Receiving->Incoming.Packet + kLinkHeader;
    if ((byte >= 0x20 && byte != 0x7F) || byte == '\t') {
      if (Serial.Remaining <= 1) {
        // The line would fill the payload without its end: refused as an overrun.
        Serial.Overlong = 1;
        return;
      }
      AgentLinePutChar(byte);
    } else if (byte == kCr || byte == kLf) {
      Serial.Remaining = 1;
    } else if (byte == 0x08 || byte == 0x7F) {
      if (!Serial.Discard && Serial.WritePointer > start) {
        AgentLinePutChar(0x08);
        Serial.WritePointer--;
        Serial.Remaining++;
      } else {
        AbandonLine();
      }
      return;
    } else if (byte == 0x15) {
      AgentLinePutChar(kCr);
      AbandonLine();
      return;
    } else if (byte == kXon || byte == kXoff) {
      return;
    } else {
      SerialError("Bin Char");
      return;
    }
  }
  if (!Serial.Discard) *Serial.WritePointer++ = byte;
  if (--Serial.Remaining == 0) {
    LinkChannel* c = Serial.Receiving;
    Serial.Timeout = -1;
    if (!Serial.Discard) {
      if (Serial.Text) FinishLine(c);
      c->State = kChannelReceived;
      c->Incoming.Flag = 0;
    } else {
      Serial.Discard = 0;
    }
    Serial.Receiving = nullptr;
    Serial.Remaining = -2;
    AgentWakeUp(1);
  }
}

// Whether a byte would start a console line while the command channel is not armed for one
// (it would be discarded).  A line end that ReceiveByte drops while a line waits is not held.
bool StartsLineTooEarly(uint8_t byte) {
  if (Serial.Receiving || Serial.Overlong || byte <= 1 || byte == kXon || byte == kXoff)
    return false;
  if (LinkTextFlag && Channel(0).State == kChannelReceived && (byte == kCr || byte == kLf))
    return false;
  return !Armed(&Channel(0));
}

// From the receive interrupt: true when the byte waits in Ahead (or is dropped as an overrun).
bool HoldTypedAhead(uint8_t byte) {
  if (Ahead.Overflowed) return true;
  if (!Ahead.Taking && Ahead.Put == Ahead.Take && !StartsLineTooEarly(byte)) return false;
  if (Ahead.Put - Ahead.Take >= TypedAhead::kBytes) {
    Ahead.Overflowed = 1;
    return true;
  }
  Ahead.Bytes[Ahead.Put % TypedAhead::kBytes] = byte;
  Ahead.Put = Ahead.Put + 1;
  return true;
}

// A byte from the serial line takes the line from the console, except the host's late
// acknowledgement of a notification once its session is over: nothing would hand it back.
void ClaimLine(uint32_t c) {
  bool late_ack = !DebugSessionWord && (Serial.Receiving ? Serial.Receiving == &Channel(1) : c == 1);
  if (!late_ack) AgentTransport = kAgentTransportSerial;
}

void TakeByte(uint8_t c) {
  EnterReceive(Serial.Guard);
  Serial.Timeout = int32_t(AgentTickRate());
  ReceiveByte(c);
  LeaveReceive(Serial.Guard, AgentSerialTick);
}

// The service step's side: the bytes typed ahead go to the receiver for as long as the command
// channel can take them (a line they complete waits to be served, and the rest waits behind it).
void TakeTypedAhead() {
  if (Ahead.Taking) return;
  Ahead.Taking = 1;
  while (Ahead.Take != Ahead.Put && !StartsLineTooEarly(Ahead.Bytes[Ahead.Take % TypedAhead::kBytes])) {
    uint8_t byte = Ahead.Bytes[Ahead.Take % TypedAhead::kBytes];
    Ahead.Take = Ahead.Take + 1;
    ClaimLine(byte);
    TakeByte(byte);
  }
  if (Ahead.Take == Ahead.Put && Ahead.Overflowed) {
    // The line the overflow cut is refused whole, not run in part.
    if (Serial.Receiving && Serial.Text) AbandonLine();
    Serial.LineOverrun = 1;
    Ahead.Overflowed = 0;
  }
  Ahead.Taking = 0;
}

int32_t PickReady(uint32_t* counter) {
  (*counter)++;
  uint32_t order[2] = {0, 1};
  if (!(*counter & 1)) {
    order[0] = 1;
    order[1] = 0;
  }
  for (uint32_t n : order) {
    if (AgentChannelReady(&Channel(n))) {
      LinkRetries = LinkCountdown = 0;
      return int32_t(n);
    }
  }
  return -1;
}

void Report(uint32_t* flag, const char* text) {
  if (!*flag) return;
  *flag = 0;
  AgentPrintLine(text);
}

bool LineWaiting() {
  return LinkTextFlag && Channel(0).State == kChannelReceived && !Channel(0).Incoming.Flag;
}

int32_t SerialPoll() {
  Report(&Serial.FlowControlSeen, "Reduce BAUD rate: flow control was used!");
  Report(&Serial.Guard.ReceiveReentered, "Reduce BAUD rate: reentrant overrun!");
  Report(&Serial.Guard.TickReentered, "BSP ERROR: Timer Tick Re-entered!");
  Report(&Serial.LineOverrun, "Protocol Error: Channel packet overrun!");
  if (LineWaiting()) {
    Channel(0).Incoming.Index = 0;
    return 0;
  }
  return PickReady(&SerialPollCounter);
}

int32_t UdpPoll() {
  Report(&Udp.PacketOverrun, "Protocol Error: Channel packet overrun!");
  Report(&Udp.Guard.ReceiveReentered, "BSP ERROR: DriverPacketReceived() re-entered!");
  Report(&Udp.Guard.TickReentered, "BSP ERROR: DriverTimerTick() re-entered!");
  if (LineWaiting()) {
    Channel(0).Incoming.Index = 0;
    return 0;
  }
  return PickReady(&UdpPollCounter);
}

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }

// The session rule: before a host's "in" any host is heard and replied to; once locked only
// the locked host (same path, same address) is, and nobody else can restart its session.
bool AcceptHost(uint32_t source, uint32_t address, uint32_t port, const uint8_t* mac) {
  UdpSession& s = AgentUdpSession;
  if (s.Locked && (s.Source != source || s.HostAddress != address)) return false;
  if (!s.Locked) {
    s.Source = source;
    s.HostAddress = address;
    for (uint32_t i = 0; i < 6; i++) s.HostMac[i] = mac ? mac[i] : 0;
  }
  s.HostPort = uint16_t(port);
  s.LastHeard = AgentTickCount();
  return true;
}

}  // namespace

// --- Transmission ---------------------------------------------------------------------------

void LinkArmReceive(LinkChannel* channel) {
  channel->State = kChannelWaiting;
  channel->Incoming.Flag = 1;
  channel->Incoming.Timer =
      !channel->CommandChannel && !LinkTextFlag ? int32_t(AgentTickRate()) : -1;
}

void LinkQueueTransmit(LinkChannel* channel, uint8_t* bytes, int32_t count) {
  // A packet of this channel still to go is not replaced by the next one (a repeated
  // request's stored reply, a control packet): the one queued goes out whole, whether it is
  // under way or still waits behind the other channel's.  A notification queued behind a long
  // reply must not give way to the nudge that asks for its own acknowledgement.
  if (channel->Outgoing.Flag && channel->Outgoing.CursorCount > 0) {
    LinkArmReceive(channel);
    return;
  }
  channel->Outgoing.Cursor = bytes;
  channel->Outgoing.CursorCount = count;
  LinkArmReceive(channel);
  AgentStartTransmit(channel);
}

void AgentStartTransmit(LinkChannel* channel) {
  channel->Outgoing.Flag = 1;
  if (LinkTransmitting) return;
  LinkTransmitting = channel;
  if (AgentTransport != kAgentTransportUdp) AgentSerialTransmitNext();
  else AgentUdpTransmitNext();
}

uint32_t AgentSerialTransmitNext() {
  LinkChannel* c = LinkTransmitting;
  while (c && c->Outgoing.Flag && c->Outgoing.CursorCount <= 0) {
    FinishTransmission(c);
    c = Channel(1).Outgoing.Flag ? &Channel(1) : Channel(0).Outgoing.Flag ? &Channel(0) : nullptr;
    LinkTransmitting = c;
    if (!c && AgentTransport == kAgentTransportHandBack) {
      AgentTransport = kAgentTransportUdp;
      AgentLineReleased();
    }
  }
  if (!c || c->Outgoing.CursorCount <= 0) return 0;
  uint8_t byte = *c->Outgoing.Cursor++;
  c->Outgoing.CursorCount--;
  AgentLinePutChar(byte);
  return 1;
}

uint32_t AgentUdpTransmitNext() {
  if (Udp.InTransmit) return 0;
  Udp.InTransmit = 1;
  // Every pending packet leaves now, channel 0 first, one datagram each: the mini-stack's
  // send is synchronous, so nothing waits for a completion that may never come.
  uint32_t sent = 0;
  while (LinkTransmitting && LinkTransmitting->Outgoing.Flag) {
    LinkChannel* c = LinkTransmitting;
    if (c->Outgoing.CursorCount > 0 && AgentUdpSession.Send)
      AgentUdpSession.Send(c->Outgoing.Cursor, uint32_t(c->Outgoing.CursorCount));
    FinishTransmission(c);
    sent++;
    LinkTransmitting =
        Channel(0).Outgoing.Flag ? &Channel(0) : Channel(1).Outgoing.Flag ? &Channel(1) : nullptr;
  }
  Udp.InTransmit = 0;
  return 0;
}

void AgentReleaseSerialAfterReply() { AgentTransport = kAgentTransportHandBack; }

void AgentWaitTransmitted() {
  while (LinkTransmitting) {
    if (AgentTransportIdle()) continue;
    // The line stands still: what was on its way is given up.
    for (LinkChannel& c : LinkChannels)
      if (c.Outgoing.Flag) FinishTransmission(&c);
    LinkTransmitting = nullptr;
    if (AgentTransport == kAgentTransportHandBack) {
      AgentTransport = kAgentTransportUdp;
      AgentLineReleased();
    }
  }
}

// --- Polls ----------------------------------------------------------------------------------

int32_t AgentPollTransport() {
  // Bytes typed ahead are taken whichever transport the last reply left in force: the hand-back
  // after that reply may have given the line to the console meanwhile.
  if (Ahead.Take != Ahead.Put || Ahead.Overflowed) TakeTypedAhead();
  return AgentTransport != kAgentTransportUdp ? SerialPoll() : UdpPoll();
}

uint32_t AgentChannelReady(LinkChannel* channel) {
  return channel->State == kChannelReceived && !channel->Incoming.Flag &&
         LinkCheckPacket(NumberOf(channel)) == 1;
}

// --- Serial receiver ------------------------------------------------------------------------

void AgentSerialReset() {
  Serial.Receiving = nullptr;
  Serial.Remaining = -2;
  Serial.Timeout = -1;
  Serial.Discard = 0;
  Serial.Overlong = 0;
}

bool AgentCommandArrived() {
  LinkChannel& c = Channel(0);
  return (Serial.Receiving == &c && Serial.Storing) ||
         (c.State == kChannelReceived && !c.Incoming.Flag) || Ahead.Take != Ahead.Put;
}

void AgentSerialResetState() {
  AgentSerialReset();
  Ahead.Take = Ahead.Put;
  Ahead.Overflowed = 0;
  Serial.FlowControlSeen = Serial.Guard.ReceiveReentered = Serial.Guard.TickReentered = 0;
  Serial.LineOverrun = 0;
}

void AgentSerialReceiveChar(uint32_t c) {
  if (AgentSerialSwitch) return;
  ClaimLine(c);
  if (Serial.Timeout == 0) return;
  if (HoldTypedAhead(uint8_t(c))) return;
  TakeByte(uint8_t(c));
}

void AgentSerialTick() {
  if (!EnterTick(Serial.Guard)) return;
  if (Serial.Timeout > 0 && --Serial.Timeout == 0) {
    LinkChannel* c = Serial.Receiving;
    if (c && Serial.Storing) {
      LinkArmReceive(c);
      if (!Serial.Text) LinkSendControl(NumberOf(c));
    }
    AgentSerialReset();
  }
  // The retransmission step runs once a tick, by the transport in use.
  if (AgentTransport != kAgentTransportUdp) AgentRetransmitStep();
  Serial.Guard.InTick = 0;
}

void AgentRetransmitStep() {
  LinkChannel& c = Channel(1);
  if (c.Incoming.Timer <= 0) {
    LinkRetries = LinkCountdown = 0;
    return;
  }
  if (LinkCountdown == 0) LinkCountdown = uint32_t(c.Incoming.Timer) << (LinkRetries > 1 ? 1 : 0);
  if (--LinkCountdown != 0) return;
  LinkRetries++;
  if (LinkRetries >= 120) {
    c.State = kChannelAbandoned;
    c.Incoming.Timer = 0;
    return;
  }
  LinkSendControl(1);
}

// --- UDP ------------------------------------------------------------------------------------

void DriverPacketReceived(const uint8_t* bytes, uint32_t length) {
  if (length == 0) return;
  EnterReceive(Udp.Guard);
  bool binary = bytes[0] <= 1;
  LinkChannel* c = &Channel(binary ? bytes[0] : 0);
  uint32_t copy = length;
  if (binary) {
    if (Channel(1).State == kChannelAbandoned) LinkResetChannel(&Channel(1), 1);
    // A packet is exactly its header and the payload its Length names.
    if (length < kLinkHeader || bytes[kPacketLength] > kLinkMaxPayload ||
        length != kLinkHeader + bytes[kPacketLength])
      copy = 0;
  } else {
    while (copy && (bytes[copy - 1] == kCr || bytes[copy - 1] == kLf)) copy--;
    if (copy >= kLinkMaxPayload) copy = 0;  // no room for the line and its NUL
  }
  if (copy == 0 || !Armed(c)) {
    Udp.PacketOverrun = 1;
  } else {
    LinkTextFlag = binary ? 0 : 1;
    uint8_t* to = binary ? c->Incoming.Packet : c->Incoming.Packet + kLinkHeader;
    for (uint32_t i = 0; i < copy; i++) to[i] = bytes[i];
    if (!binary) {
      to[copy] = 0;
      c->Incoming.Packet[kPacketLength] = uint8_t(copy);
      c->Incoming.Index = 0;
    }
    c->State = kChannelReceived;
    c->Incoming.Flag = 0;
    AgentWakeUp(1);
  }
  LeaveReceive(Udp.Guard, DriverTimerTick);
}

void DriverTimerTick() {
  if (!EnterTick(Udp.Guard)) return;
  if (AgentTransport == kAgentTransportUdp) AgentRetransmitStep();
  Udp.Guard.InTick = 0;
}

uint32_t AgentUdpInput(const uint8_t* frame, uint32_t length, uint32_t source) {
  constexpr uint32_t kEthernet = 14, kIp = 20, kUdp = 8;
  if (length < kEthernet + kIp + kUdp) return 0;
  const uint8_t* ip = frame + kEthernet;
  const uint8_t* udp = ip + kIp;
  if (Be16(frame + 12) != 0x0800 || (ip[0] >> 4) != 4 || (Be16(ip + 6) & 0x1FFF) != 0 ||
      ip[9] != 17 || Be16(udp + 2) != kAgentUdpPort)
    return 0;
  uint32_t udp_length = Be16(udp + 4);
  // A length that does not cover its own header or runs past the frame: dropped.
  if (udp_length < kUdp || kEthernet + kIp + udp_length > length) return 1;
  if (!AcceptHost(source, Be32(ip + 12), Be16(udp), frame + 6)) return 0;
  AgentTransport = kAgentTransportUdp;
  AgentUdpSession.Send = AgentUdpSend;
  DriverPacketReceived(udp + kUdp, udp_length - kUdp);
  AgentFlushDataCache(frame, kEthernet + kIp + udp_length);
  return 1;
}

uint32_t AgentUdpFrameInput(const uint8_t* frame, uint32_t length) {
  return AgentUdpInput(frame, length, 0);
}

uint32_t AgentUdpDatagramInput(uint32_t address, uint32_t port, const uint8_t* payload,
                               uint32_t length) {
  if (!AcceptHost(1, address, port, nullptr)) return 0;
  AgentTransport = kAgentTransportUdp;
  DriverPacketReceived(payload, length);
  AgentUdpSession.Send = AgentUdpSend;
  return 1;
}

void AgentUdpSessionOpened() {
  if (AgentTransport == kAgentTransportUdp && AgentUdpSession.Send) {
    AgentUdpSession.Locked = 1;
    AgentUdpSession.LastHeard = AgentTickCount();
  }
}

void AgentUdpUnlock() { AgentUdpSession.Locked = 0; }

void AgentUdpIdleCheck() {
  UdpSession& s = AgentUdpSession;
  if (!s.Locked) return;
  uint32_t silent = AgentTickCount() - s.LastHeard;
  if (silent <= kAgentUdpIdleSeconds * AgentTickRate()) return;
  const AgentOperations* ops = AgentActiveOperations;
  if (ops && ops->Quit) ops->Quit(0);
  AgentUdpUnlock();
  DebugSessionWord = 0;
  AgentResetLink();
}

uint32_t AgentUdpHostAddress() { return AgentUdpSession.HostAddress; }
const uint8_t* AgentUdpHostMac() { return AgentUdpSession.HostMac; }
bool AgentUdpSessionIsRemote() { return AgentUdpSession.Source == 1; }
