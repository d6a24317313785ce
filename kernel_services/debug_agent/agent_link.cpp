// The link protocol: checks, packet acceptance, building and sending, the template codec and
// the service step (agent_link.h).
#include "kernel_services/debug_agent/agent_link.h"

#include "kernel_services/debug_agent/agent_monitor.h"
#include "kernel_services/debug_agent/agent_operations.h"

// Turns packets on two channels into calls of monitor rows and their results into replies.
// AgentServiceLink drives one step: it polls the transport, and a request on channel 0 goes to
// ServeRequest, which decodes the fields of the row's template into Slots, calls the handler and
// encodes the slots behind the request's as the reply. LinkCheckPacket decides whether a packet is
// new, repeated or damaged; a repeated command gets the stored reply again. LinkTextFlag switches
// parsing, formatting and sending between packets and console lines, and LinkCheckMode picks the
// check.
LinkChannel LinkChannels[2];
// Nonzero while the exchange is a console line: no header, no check, no new sequence number, and
// numbers written as text.
uint32_t LinkTextFlag;
// 0: not settled yet, the sum is used; 1: the CRC; -1: the sum, settled. LinkVerifyCheck moves
// between them, and AgentServiceLink holds notifications back while it is 0.
int32_t LinkCheckMode;
LinkChannel* LinkTransmitting;
uint32_t LinkRetries, LinkCountdown;
uint32_t DebugSessionWord;

namespace {

uint16_t CrcTable[256];
bool CrcTableBuilt;
uint32_t ServiceBusy;

// The argument area of the service step: the slots and the storage they point into.
void* Slots[kLinkSlots];
alignas(4) uint8_t Storage[kLinkArgumentStorage];

// The console line buffer of AgentPrintLine: the stored reply of channel 0 stays intact for a
// repeated request.
uint8_t PrintBuffer[kLinkMaxPayload];

constexpr uint8_t kResetPacket[] = {0x00, 0x02, 0x00, 0xFF, 0xF0, 0x12, 0x00};

LinkChannel& Command() { return LinkChannels[0]; }

uint32_t NumberOf(LinkChannel* c) { return c == &LinkChannels[1] ? 1 : 0; }

void ComputeCheck(uint8_t* packet) {
  if (LinkCheckMode == 1) LinkComputeCrc(packet);
  else LinkComputeSum(packet);
}

}  // namespace

// --- Checks ---------------------------------------------------------------------------------

uint16_t Crc16Update(const uint8_t* buffer, uint32_t length, uint16_t polynomial,
                     uint16_t start) {
  uint16_t crc = start;
  for (uint32_t i = 0; i < length; i++) {
    // Bits enter from the top; the polynomial is applied when the bit shifted out differs from the
    // one coming in. Byte 0x01 from a start of 0 gives the polynomial itself, so with 0x1021
    // CrcTable[1] is 0x1021.
    for (int bit = 7; bit >= 0; bit--) {
      bool in = (buffer[i] >> bit) & 1;
      bool top = crc & 0x8000;
      crc = uint16_t(crc << 1);
      if (in != top) crc ^= polynomial;
    }
  }
  return crc;
}

void BuildCrc16Table(uint16_t polynomial) {
  if (CrcTableBuilt) return;
  for (uint32_t i = 0; i < 256; i++) {
    uint8_t b = uint8_t(i);
    CrcTable[i] = Crc16Update(&b, 1, polynomial, 0);
  }
  CrcTableBuilt = true;
}

void LinkComputeCrc(uint8_t* packet) {
  BuildCrc16Table(0x1021);
  uint16_t crc = 0xFFFF;
  // One table step does the work of eight rounds of Crc16Update. The check bytes are not fed, as
  // they are overwritten with the result.
  auto feed = [&](uint8_t b) { crc = uint16_t((crc << 8) ^ CrcTable[((crc >> 8) ^ b) & 0xFF]); };
  feed(packet[kPacketChannel]);
  feed(packet[kPacketLength]);
  feed(packet[kPacketSequence]);
  for (uint32_t i = 0; i < packet[kPacketLength]; i++) feed(packet[kLinkHeader + i]);
  packet[kPacketCheckHigh] = uint8_t(crc >> 8);
  packet[kPacketCheckLow] = uint8_t(crc);
}

void LinkComputeSum(uint8_t* packet) {
  uint32_t sum = packet[kPacketChannel] + packet[kPacketLength] + packet[kPacketSequence];
  // Header bytes are added and payload bytes subtracted, and the low 16 bits are kept: channel 0,
  // length 2, sequence 0 with payload 0x12, 0x00 give 2 - 18 = -16, stored as 0xFF, 0xF0.
  for (uint32_t i = 0; i < packet[kPacketLength]; i++) sum -= packet[kLinkHeader + i];
  packet[kPacketCheckHigh] = uint8_t(sum >> 8);
  packet[kPacketCheckLow] = uint8_t(sum);
}

// high and low are passed by value because ComputeCheck overwrites the packet's own check bytes.
uint32_t LinkVerifyCheck(uint32_t channel, uint8_t high, uint8_t low) {
  uint8_t* p = LinkChannels[channel].Incoming.Packet;
  if (LinkCheckMode != 0) {
    bool reset = true;
    for (uint32_t i = 0; i < sizeof kResetPacket; i++) reset = reset && p[i] == kResetPacket[i];
    if (reset) LinkCheckMode = 0;
  }
  ComputeCheck(p);
  if (p[kPacketCheckHigh] == high && p[kPacketCheckLow] == low) {
    // A matching sum on channel 0 beyond sequence 1 ends the choice: the CRC is not tried again
    // until the reset packet comes.
    if (LinkCheckMode == 0 && p[kPacketChannel] == 0 && p[kPacketSequence] > 1)
      LinkCheckMode = -1;
    return 1;
  }
  // Sequence 1 is the one place where the host can switch to the CRC. If that fails too, the mode
  // and the check bytes go back to the sum.
  if (LinkCheckMode == 0 && p[kPacketChannel] == 0 && p[kPacketSequence] == 1) {
    LinkCheckMode = 1;
    LinkComputeCrc(p);
    if (p[kPacketCheckHigh] == high && p[kPacketCheckLow] == low) return 1;
    LinkCheckMode = 0;
    LinkComputeSum(p);
  }
  return 0;
}

// --- Building and sending -------------------------------------------------------------------

void LinkBeginPacket(uint32_t channel) {
  LinkChannel& c = LinkChannels[channel];
  c.Outgoing.Packet[kPacketLength] = 0;
  if (!LinkTextFlag) {
    uint8_t sequence = uint8_t(c.Outgoing.Sequence + 1);
    // On the command channel the reply carries the number of the request it answers; the other
    // channel counts up, 0xFF going to 0.
    if (c.CommandChannel && sequence != c.Incoming.Sequence) sequence = c.Incoming.Sequence;
    c.Outgoing.Sequence = sequence;
  }
  c.Outgoing.Packet[kPacketChannel] = uint8_t(channel);
  c.Outgoing.Packet[kPacketSequence] = c.Outgoing.Sequence;
}

bool LinkAppendByte(uint32_t channel, uint8_t byte) {
  uint8_t* p = LinkChannels[channel].Outgoing.Packet;
  if (p[kPacketLength] >= kLinkMaxPayload) return false;
  p[kLinkHeader + p[kPacketLength]] = byte;
  p[kPacketLength]++;
  return true;
}

bool LinkAppendString(uint32_t channel, const char* text) {
  for (; *text; text++)
    if (!LinkAppendByte(channel, uint8_t(*text))) return false;
  return true;
}

void LinkSendPacket(LinkChannel* channel) {
  uint8_t* p = channel->Outgoing.Packet;
  uint32_t number = NumberOf(channel);
  if (LinkTextFlag) {
    LinkAppendByte(number, '\r');
    LinkAppendByte(number, '\n');
    LinkQueueTransmit(channel, p + kLinkHeader, p[kPacketLength]);
    return;
  }
  ComputeCheck(p);
  LinkQueueTransmit(channel, p, int32_t(kLinkHeader + p[kPacketLength]));
}

void LinkSendReply(uint32_t channel) { LinkSendPacket(&LinkChannels[channel]); }

void LinkResend(uint32_t channel) {
  LinkTextFlag = 0;
  LinkSendReply(channel);
}

void LinkSendControl(uint32_t channel) {
  LinkTextFlag = 0;
  LinkChannel& c = LinkChannels[channel];
  c.Control[kPacketChannel] = uint8_t(channel);
  c.Control[kPacketLength] = 0;
  // Names the packet wanted next: after accepting 4 it carries 5. It is built in a buffer of its
  // own so that the stored reply survives for LinkResend.
  c.Control[kPacketSequence] = uint8_t(c.Incoming.Sequence + 1);
  ComputeCheck(c.Control);
  LinkQueueTransmit(&c, c.Control, kLinkHeader);
}

// --- Reading the command payload ------------------------------------------------------------

uint8_t LinkPeekByte() {
  LinkDirection& in = Command().Incoming;
  return in.Index < in.Packet[kPacketLength] ? in.Packet[kLinkHeader + in.Index] : 0;
}

uint32_t LinkReadByte(uint8_t* store) {
  *store = LinkPeekByte();
  if (LinkRemaining()) Command().Incoming.Index++;
  return 1;
}

uint8_t LinkNextByte() {
  // Steps first, then peeks: in "ab" from index 0 it answers 'b'. LinkReadByte answers the current
  // byte instead.
  if (LinkRemaining()) Command().Incoming.Index++;
  return LinkPeekByte();
}

void LinkRewind() { Command().Incoming.Index = 0; }

uint32_t LinkRemaining() {
  LinkDirection& in = Command().Incoming;
  return in.Index < in.Packet[kPacketLength] ? in.Packet[kPacketLength] - in.Index : 0;
}

// --- Channel control ------------------------------------------------------------------------

uint32_t LinkIsAcknowledged(uint32_t channel) {
  return LinkChannels[channel].State == kChannelAcknowledged;
}

void LinkSetAcknowledged(uint32_t channel) {
  LinkChannels[channel].State = kChannelAcknowledged;
  LinkChannels[channel].Incoming.Timer = -1;
}

void LinkResetChannel(LinkChannel* channel, uint32_t number) {
  LinkDirection* directions[] = {&channel->Outgoing, &channel->Incoming};
  for (LinkDirection* d : directions) {
    d->Timer = -1;
    d->Cursor = nullptr;
    d->CursorCount = -1;
    // 0xFF stands before 0: the first packet built here gets number 0, and a first 0 from the host
    // is not taken for a restart.
    d->Sequence = 0xFF;
    d->Index = 0;
    d->MaxLength = kLinkMaxPayload;
    d->Flag = 0;
  }
  channel->State = kChannelAcknowledged;
  channel->Control[kPacketChannel] = uint8_t(number);
  channel->Control[kPacketLength] = 0;
}

void LinkInitChannels(uint32_t command) {
  LinkResetChannel(&LinkChannels[0], 0);
  LinkResetChannel(&LinkChannels[1], 1);
  LinkChannels[0].CommandChannel = command ? 1 : 0;
  LinkChannels[1].CommandChannel = command ? 0 : 1;
}

void LinkTrace(const char*) { LinkTextFlag = 0; }

namespace {

uint32_t RejectPacket(uint32_t channel, const char* text) {
  LinkTrace(text);
  LinkSendControl(channel);
  return 0;
}

}  // namespace

uint32_t LinkCheckPacket(uint32_t channel) {
  if (LinkTextFlag) return 1;
  if (channel >= 2) return 0;
  LinkChannel& c = LinkChannels[channel];
  uint8_t* p = c.Incoming.Packet;
  if (p[kPacketChannel] != channel) return RejectPacket(channel, "*** Illegal channel number ***\n");
  if (!LinkVerifyCheck(channel, p[kPacketCheckHigh], p[kPacketCheckLow]))
    return RejectPacket(channel, "*** Checksum error ***\n");
  uint8_t s = p[kPacketSequence];
  if (p[kPacketLength] == 0) {
    // An empty packet asks for something again. With the last number sent, that packet is
    // repeated; with another number s, both counters go to s - 1 so that the control packet names
    // s: for s = 7 they become 6 and it carries 7.
    if (s == c.Outgoing.Sequence) {
      LinkTrace("*** Retransmit ***\n");
      LinkResend(channel);
    } else {
      c.Incoming.Sequence = c.Outgoing.Sequence = uint8_t(s - 1);
      LinkTrace("*** Retry ***\n");
      LinkSendControl(channel);
    }
    return 0;
  }
  // Sequence 0 out of turn is a host starting over, so both channels forget their numbers and the
  // packet is accepted. After 0xFF a 0 is the ordinary wrap and leaves channel 1 alone. The test
  // stands before the one for repeats, so on the command channel a second 0 counts as a restart
  // too.
  if (s == 0 && c.Incoming.Sequence != 0xFF && c.CommandChannel) {
    for (LinkChannel& each : LinkChannels) each.Incoming.Sequence = each.Outgoing.Sequence = 0xFF;
  } else if (s == c.Incoming.Sequence) {
    // A repeated request is answered from the stored reply without running the command twice. On
    // the other channel a packet with the number last sent is the acknowledgement.
    if (c.CommandChannel) LinkSendReply(channel);
    else if (s == c.Outgoing.Sequence) LinkSetAcknowledged(channel);
    else LinkArmReceive(&c);
    return 0;
  }
  c.Incoming.Sequence = s;
  c.Incoming.Index = 0;
  c.State = kChannelReceived;
  return 1;
}

// --- Fields ---------------------------------------------------------------------------------

namespace {

uint32_t NaturalSize(char kind) {
  switch (kind) {
    case '1': case 'C': return 1;
    case '2': return 2;
    default: return 4;
  }
}

bool IsDigitOf(uint8_t c, uint32_t base, uint32_t* digit) {
  uint32_t d;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  else return false;
  if (d >= base) return false;
  *digit = d;
  return true;
}

// A number of a console line.
uint32_t ParseTextNumber() {
  while (LinkRemaining() && (LinkPeekByte() == ' ' || LinkPeekByte() == '\t' ||
                             LinkPeekByte() == '='))
    LinkNextByte();
  bool negative = false;
  if (LinkRemaining() && (LinkPeekByte() == '-' || LinkPeekByte() == '+')) {
    negative = LinkPeekByte() == '-';
    LinkNextByte();
  }
  uint32_t base = 10;
  // A leading 0 selects octal and 0x hexadecimal: "=-0x1F" gives 0 - 31 = 0xFFFFFFE1 and "010"
  // gives 8. Without digits the result is 0, and a value beyond 32 bits wraps.
  if (LinkRemaining() && LinkPeekByte() == '0') {
    base = 8;
    LinkNextByte();
    if (LinkRemaining() && (LinkPeekByte() == 'x' || LinkPeekByte() == 'X')) {
      base = 16;
      LinkNextByte();
    }
  }
  uint32_t value = 0, digit;
  while (LinkRemaining() && IsDigitOf(LinkPeekByte(), base, &digit)) {
    value = value * base + digit;
    LinkNextByte();
  }
  return negative ? 0u - value : value;
}

// One value of the request; false when the payload ends before it does.
bool ParseValue(char kind, uint32_t* value) {
  if (LinkTextFlag) {
    if (kind == 'C') {
      if (!LinkRemaining()) return false;
      *value = LinkNextByte();
      return true;
    }
    *value = ParseTextNumber();
    return true;
  }
  uint32_t n = NaturalSize(kind);
  // The compact form: a byte below 0x80 is the value itself, otherwise it is 0x80 plus the number
  // of bytes that follow, high byte first. 0x82 0x12 0x34 is 0x1234; 0x80 and 0x85 are refused.
  if (kind == 'A' || kind == 'I') {
    if (!LinkRemaining()) return false;
    uint8_t first;
    LinkReadByte(&first);
    if (first < 0x80) {
      *value = first;
      return true;
    }
    n = first - 0x80u;
    if (n < 1 || n > 4) return false;
  }
  if (LinkRemaining() < n) return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t b;
    LinkReadByte(&b);
    v = (v << 8) | b;
  }
  *value = v;
  return true;
}

void StoreValue(uint8_t* at, uint32_t size, uint32_t value) {
  if (size == 1) *at = uint8_t(value);
  else if (size == 2) *reinterpret_cast<uint16_t*>(at) = uint16_t(value);
  else *reinterpret_cast<uint32_t*>(at) = value;
}

uint32_t LoadValue(const uint8_t* at, uint32_t size) {
  if (size == 1) return *at;
  if (size == 2) return *reinterpret_cast<const uint16_t*>(at);
  return *reinterpret_cast<const uint32_t*>(at);
}

void FormatValue(uint32_t channel, char kind, uint32_t value) {
  if (kind == 'C') {
    LinkAppendByte(channel, uint8_t(value));
    return;
  }
  if (LinkTextFlag) {
    // Twelve bytes fit the longest case: 0x, eight digits, a space and the NUL. Leading zeros are
    // left out, yet the last digit is always written, so 0 gives "0x0 ".
    char text[12] = {'0', 'x'};
    uint32_t n = 2;
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
      uint32_t d = (value >> shift) & 15;
      if (d || started || shift == 0) {
        text[n++] = "0123456789abcdef"[d];
        started = true;
      }
    }
    text[n++] = ' ';
    text[n] = 0;
    LinkAppendString(channel, text);
    return;
  }
  uint32_t n = NaturalSize(kind);
  if (kind == 'A' || kind == 'I') {
    // The counterpart of ParseValue's compact form: 0x7F takes one byte, 0x80 goes out as 0x81
    // 0x80.
    if (value < 0x80) {
      LinkAppendByte(channel, uint8_t(value));
      return;
    }
    n = value > 0xFFFFFF ? 4 : value > 0xFFFF ? 3 : value > 0xFF ? 2 : 1;
    LinkAppendByte(channel, uint8_t(0x80 + n));
  }
  for (int i = int(n) - 1; i >= 0; i--) LinkAppendByte(channel, uint8_t(value >> (8 * i)));
}

}  // namespace

bool LinkParseField(uint8_t** store, uint8_t* store_end, char kind, bool array,
                    uint32_t* last_value) {
  uint32_t size = NaturalSize(kind);
  // An array's length is the value of the last scalar field before it; arrays do not change that
  // value, so two arrays in a row share one count.
  uint32_t count = array ? *last_value : 1;
  // Every element takes at least one byte of the payload: an array the payload cannot hold is
  // refused before anything is stored.
  if (!LinkTextFlag && count > LinkRemaining()) return false;
  uint32_t room = uint32_t(store_end - *store);
  uint32_t need = count * size + (array && kind == 'C' ? 1 : 0);
  // count is tested by itself because count * size can wrap: 0x40000001 words would need just 4
  // bytes by that product.
  if (count > room || need > room) return false;
  uint8_t* at = *store;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t value;
    if (!ParseValue(kind, &value)) return false;
    StoreValue(at, size, value);
    at += size;
    if (!array) *last_value = value;
  }
  if (array && kind == 'C') *at++ = 0;
  *store = at;
  return true;
}

void LinkFormatField(uint32_t channel, const uint8_t* value, char kind, bool array,
                     uint32_t* last_value) {
  uint32_t size = NaturalSize(kind);
  if (!array) {
    uint32_t v = LoadValue(value, size);
    FormatValue(channel, kind, v);
    *last_value = v;
    return;
  }
  // A reply array's slot holds the address of its elements, unlike a request array, whose elements
  // lie in the slot itself. A null address adds nothing to the reply.
  const uint8_t* elements =
      reinterpret_cast<const uint8_t*>(uintptr_t(*reinterpret_cast<const uint32_t*>(value)));
  uint32_t count = *last_value;
  if (!elements) return;
  for (uint32_t i = 0; i < count; i++) FormatValue(channel, kind, LoadValue(elements + i * size, size));
}

// --- The service step -----------------------------------------------------------------------

namespace {

struct FieldSpec {
  bool Array;
  char Kind;
};

// The field at a template's '%'; *at moves past it.
FieldSpec ReadSpec(const char** at) {
  // S marks an array, the next character is the kind, and a D or X behind it is skipped: "%S4X" is
  // an array of kind 4. A template that ends early gives kind 4 without passing the NUL.
  const char* p = *at + 1;
  FieldSpec f = {false, 0};
  if (*p == 'S') {
    f.Array = true;
    p++;
  }
  f.Kind = *p ? *p++ : '4';
  if (f.Kind != 'C' && (*p == 'D' || *p == 'X')) p++;
  *at = p;
  return f;
}

uint8_t* AlignUp(uint8_t* p) { return reinterpret_cast<uint8_t*>((uintptr_t(p) + 3) & ~uintptr_t(3)); }

// Decodes the request fields of a row's template into the slots; false when they do not fit.
bool DecodeRequest(const char* format, uint32_t* request_slots) {
  uint8_t* store = Storage;
  uint8_t* end = Storage + sizeof Storage;
  uint32_t n = 0, last = 0;
  // The first two characters are the row's command name, and the reply's part starts at the bar.
  const char* p = format + 2;
  while (*p && *p != '|') {
    if (*p != '%') {
      p++;
      continue;
    }
    FieldSpec f = ReadSpec(&p);
    store = AlignUp(store);
    if (n >= kLinkSlots || store > end) return false;
    Slots[n++] = store;
    if (!LinkParseField(&store, end, f.Kind, f.Array, &last)) return false;
  }
  *request_slots = n;
  // The slots left over become zeroed words where a handler can put its results; with two request
  // fields they start at index 2, which EncodeReply gets as first_slot.
  for (uint32_t i = n; i < kLinkSlots; i++) {
    store = AlignUp(store);
    if (store + 4 > end) return false;
    *reinterpret_cast<uint32_t*>(store) = 0;
    Slots[i] = store;
    store += 4;
  }
  return true;
}

void EncodeReply(const char* message, uint32_t first_slot) {
  uint32_t slot = first_slot, last = 0;
  for (const char* p = message; *p;) {
    if (*p != '%') {
      // The template's own text is sent in console mode; a packet carries the field values alone.
      if (LinkTextFlag) LinkAppendByte(0, uint8_t(*p));
      p++;
      continue;
    }
    FieldSpec f = ReadSpec(&p);
    if (slot >= kLinkSlots) break;
    LinkFormatField(0, static_cast<const uint8_t*>(Slots[slot++]), f.Kind, f.Array, &last);
  }
}

void ResetLink(bool keep_arrival);

bool IsSerialTransport() { return &AgentTransport && AgentTransport != kAgentTransportUdp; }

// After the reply left: the serial line goes back to the console, the channels start again.
void FinishExchange(bool quit) {
  AgentWaitTransmitted();
  if (quit) DebugSessionWord = 0;
  // A host that typed or sent its next message as soon as it saw the reply's end holds the
  // line again: it stays the agent's, and what came in on the command channel (under way or
  // whole) is the host's next message.  Only the exchange that ended is forgotten.
  bool arrived = AgentCommandArrived();
  if (&AgentTransport && !arrived) AgentTransport = kAgentTransportUdp;
  ResetLink(arrived);
}

void ServeRequest() {
  bool text = LinkTextFlag;
  uint32_t row = kLinkRowNone;
  uint8_t byte;
  if (!text) {
    LinkReadByte(&byte);
    row = byte;
  }
  uint32_t task = 0;
  bool decoded = true;
  if (text) {
    while (LinkRemaining() && LinkPeekByte() == ' ') LinkNextByte();
    if (LinkRemaining() && LinkPeekByte() >= '0' && LinkPeekByte() <= '9')
      task = ParseTextNumber();
    while (LinkRemaining() && LinkPeekByte() == ' ') LinkNextByte();
    if (LinkRemaining() >= 2) {
      uint8_t a, b;
      LinkReadByte(&a);
      LinkReadByte(&b);
      bool end = !LinkRemaining() || LinkPeekByte() == ' ';
      // Row 21 is the one row a console line can reach, by the first two characters of its
      // template; other lines are left to TextCommand.
      const char* help = MonitorTable[21].Format;
      if (end && help && a == uint8_t(help[0]) && b == uint8_t(help[1])) row = 21;
    }
  } else if (!ParseValue('I', &task)) {
    decoded = false;
  }
  uint32_t status = 8;
  const char* message = " Unrecognized Command";
  uint32_t request_slots = 0;
  const MonitorCommand* command = row < kMonitorRows ? &MonitorTable[row] : nullptr;
  if (command && command->Handler && command->Format) {
    message = " Failed";
    // The operands run left to right and the handler is called after them, so it does not see
    // slots that DecodeRequest failed to fill. Under restricted access, rows whose Flag is 0 are
    // refused.
    if (decoded && DecodeRequest(command->Format, &request_slots) &&
        !((AccessMode & kAccessRestricted) && command->Flag == 0)) {
      if (command->Handler(task, Slots)) {
        status = 0;
        const char* bar = command->Format;
        while (*bar && *bar != '|') bar++;
        message = *bar ? bar + 1 : "";
      }
    }
  } else if (text) {
    // Back to the start, since looking for a task and a command has moved the index.
    LinkRewind();
    uint32_t length;
    const uint8_t* line = AgentTextLine(&length);
    if (!MonitorTextLineAllowed(line, length)) message = " Failed";
    else if (AgentActiveOperations && AgentActiveOperations->TextCommand &&
             AgentActiveOperations->TextCommand())
      message = "";
  }
  LinkBeginPacket(0);
  if (!text) LinkAppendByte(0, uint8_t(status));
  if (status == 0) EncodeReply(message, request_slots);
  else if (text) LinkAppendString(0, message);
  bool serial = IsSerialTransport();
  if ((row == 12 || text) && serial) AgentReleaseSerialAfterReply();
  if (row == 18 && status == 0) AgentUdpSessionOpened();
  LinkSendReply(0);
  if (row == 12) FinishExchange(true);
  else if (text && serial) FinishExchange(false);
}

}  // namespace

void AgentServiceLink() {
  // A call made while a step is under way returns at once, because the slots and the packets are
  // shared.
  if (ServiceBusy) return;
  ServiceBusy = 1;
  const AgentOperations* ops = AgentActiveOperations;
  if (!DebugSessionWord && ops && ops->ProcessPendingEvent) ops->ProcessPendingEvent(nullptr);
  int32_t ready = AgentPollTransport();
  if (ready == 1) LinkSetAcknowledged(1);
  // 0 from the poll means a request is waiting. Another answer leaves time for a notification, one
  // at a time, since channel 1 must have been acknowledged.
  if (ready != 0) {
    if (DebugSessionWord && LinkCheckMode != 0 && LinkIsAcknowledged(1) && ops &&
        ops->ProduceNotification)
      ops->ProduceNotification();
  } else if (LinkTextFlag && LinkRemaining() == 0) {
    AgentPrintBanner();
    LinkBeginPacket(0);
    bool serial = IsSerialTransport();
    if (serial) AgentReleaseSerialAfterReply();
    LinkSendReply(0);
    if (serial) FinishExchange(false);
  } else {
    ServeRequest();
  }
  ServiceBusy = 0;
}

void AgentResetLink() { ResetLink(false); }

namespace {

void ResetLink(bool keep) {
  LinkChannel& command = LinkChannels[0];
  // Saved before LinkInitChannels wipes them and put back after LinkArmReceive, so a message that
  // is already arriving keeps its state and index.
  uint32_t state = command.State, text = LinkTextFlag;
  uint8_t armed = command.Incoming.Flag, index = command.Incoming.Index;
  if (!keep) AgentSerialResetState();
  LinkTransmitting = nullptr;
  LinkTextFlag = 0;
  LinkInitChannels(1);
  LinkArmReceive(&command);
  if (keep) {
    command.State = ChannelState(state);
    command.Incoming.Flag = armed;
    command.Incoming.Index = index;
    LinkTextFlag = text;
  }
  // A console line over the serial line resets the link too; the host's breakpoints and
  // watchpoints stay while its session is open.
  if (!DebugSessionWord && AgentForgetTaskBreakpoints) AgentForgetTaskBreakpoints();
}

}  // namespace

// A missing operation or a null text still prints a line, so the banner has four lines in every
// case.
void AgentPrintBanner() {
  const AgentOperations* ops = AgentActiveOperations;
  AgentPrintLine("ZELVA RERU2 v10a");
  AgentPrintLine(ops && ops->VersionText ? ops->VersionText() : "BootRom 1.8.9");
  AgentPrintLine(ops && ops->BoardName ? ops->BoardName() : "");
  AgentPrintLine(ops && ops->NoticeText ? ops->NoticeText() : "");
}

void AgentPrintLine(const char* text) {
  // Waits on both sides: the line must not cut into a transmission under way, and PrintBuffer is
  // reused by the next line.
  AgentWaitTransmitted();
  uint32_t n = 0;
  // Two bytes are kept for the line end; a longer text is cut.
  while (text && text[n] && n < kLinkMaxPayload - 2) {
    PrintBuffer[n] = uint8_t(text[n]);
    n++;
  }
  PrintBuffer[n++] = '\r';
  PrintBuffer[n++] = '\n';
  LinkChannel& c = LinkChannels[0];
  c.Outgoing.Cursor = PrintBuffer;
  c.Outgoing.CursorCount = int32_t(n);
  AgentStartTransmit(&c);
  AgentWaitTransmitted();
}

// Gives the whole line wherever the index stands. The pointer leads into the incoming packet
// itself, and *length is its bound.
const uint8_t* AgentTextLine(uint32_t* length) {
  LinkDirection& in = Command().Incoming;
  *length = in.Packet[kPacketLength];
  return in.Packet + kLinkHeader;
}

void LinkReadFieldSpec(const char** at, bool* array, char* kind) {
  FieldSpec f = ReadSpec(at);
  *array = f.Array;
  *kind = f.Kind;
}
