#pragma once
// What the PPP files share among themselves: control packets, restart timers, the actions
// every protocol shares, the protocols' inputs and their set-up, and header compression.
#include "tcpip/core/link/tf_ppp.h"

// Control packet codes shared by LCP and IPCP.
enum : uint8_t {
  TF_PPP_CONFIGURE_REQUEST = 1,
  TF_PPP_CONFIGURE_ACK = 2,
  TF_PPP_CONFIGURE_NAK = 3,
  TF_PPP_CONFIGURE_REJECT = 4,
  TF_PPP_TERMINATE_REQUEST = 5,
  TF_PPP_TERMINATE_ACK = 6,
  TF_PPP_CODE_REJECT = 7,
  TF_PPP_PROTOCOL_REJECT = 8,
  TF_PPP_ECHO_REQUEST = 9,
  TF_PPP_ECHO_REPLY = 10,
  TF_PPP_DISCARD_REQUEST = 11,
};

// The wire protocol of each protocol index.
uint16_t tfPppProtocolOf(uint8_t index);

// A control packet of `protocol` with room for `data` bytes behind the 4-byte code, identifier
// and length, which are filled in; null without memory.
NetPacket* tfPppNewControl(PppLink* link, uint16_t protocol, uint8_t code, uint8_t identifier,
                           uint32_t data);
// Sets the length field to the packet's length and sends it (the packet is consumed).
int32_t tfPppSendControl(PppLink* link, NetPacket* packet);
// Takes the packet the running event carries (null when an action already took it).
NetPacket* tfPppTakeEventPacket(PppLink* link);

void tfPppStartRestartTimer(PppLink* link, uint8_t index);
void tfPppStopRestartTimer(PppLink* link, uint8_t index);
void tfPppStopAllTimers(PppLink* link);

// Actions every protocol shares: irc, sca (send the prepared reply), str, ser, discard.
int32_t tfPppActionIrc(PppLink* link, NetPacket* packet, uint8_t index);
// The restart timer and counters each control protocol starts from: a 3 s timer, 2 + 1
// Terminate-Requests and 10 + 1 Configure-Requests, `max_failure` Naks before they turn into
// Rejects, with the protocol's own actions.
void tfPppControlDefaults(PppControlProtocol* protocol, const PppAction* actions,
                          uint8_t max_failure);
int32_t tfPppActionSca(PppLink* link, NetPacket* packet);
int32_t tfPppActionStr(PppLink* link, NetPacket* packet, uint8_t index);
int32_t tfPppActionSer(PppLink* link, NetPacket* packet);
int32_t tfPppActionDiscard(PppLink* link, NetPacket* packet);
// Code-Reject of the event's packet for the protocol, and Terminate-Ack (the received request
// reused when there is one): 255 without memory, 205 when the driver refused it.
int32_t tfPppSendCodeReject(PppLink* link, NetPacket* packet, uint8_t index);
int32_t tfPppSendTerminateAck(PppLink* link, NetPacket* packet, uint8_t index);
// A Protocol-Reject of a frame of an unknown protocol (the packet starts at the protocol's
// data and is consumed).
void tfPppSendProtocolReject(PppLink* link, NetPacket* packet, uint16_t protocol);

extern const PppAction tfPppLcpActions[TF_PPP_ACTIONS];
extern const PppAction tfPppIpcpActions[TF_PPP_ACTIONS];
extern const PppAction tfPppPapActions[TF_PPP_ACTIONS];
extern const PppAction tfPppChapActions[TF_PPP_ACTIONS];

// Protocol inputs: the packet starts at the code byte; each consumes it.
void tfPppLcpInput(PppLink* link, NetPacket* packet);
void tfPppIpcpInput(PppLink* link, NetPacket* packet);
void tfPppPapInput(PppLink* link, NetPacket* packet);
void tfPppChapInput(PppLink* link, NetPacket* packet);

// Defaults of a fresh link, and the preparation each protocol gets when LCP is prepared.
void tfPppLcpDefaults(PppLink* link);
void tfPppAuthDefaults(PppLink* link);
void tfPppIpcpDefaults(PppLink* link);
void tfPppLcpPrepare(PppLink* link);
void tfPppPapPrepare(PppLink* link);
void tfPppChapPrepare(PppLink* link);
void tfPppIpcpPrepare(PppLink* link);
void tfPppIpcpReset(PppLink* link);
void tfPppAuthFree(PppLink* link);
// Drops what the link holds for one connection: compression tables, the frame being
// received, the "CLIENT" state, pending packets, and every timer.
void tfPppDropResources(PppLink* link);
// Closes the link from inside: report 0x0004, then Close on LCP.
void tfPppCloseLink(PppLink* link);
// The link's option bytes of the last Configure-Request sent, for matching the Ack.
// Sends a Configure-Request of LCP or IPCP (`index`) with these option bytes, remembered for
// matching the Ack, and starts the restart timer (scr).
int32_t tfPppSendConfigureRequest(PppLink* link, uint8_t index, const uint8_t* options, uint32_t length);
// `index` is TF_PPP_INDEX_LCP or TF_PPP_INDEX_IPCP.
void tfPppRememberOptions(PppLink* link, uint8_t index, uint8_t identifier,
                          const uint8_t* options, uint32_t length);
int32_t tfPppMatchesOptions(const PppLink* link, uint8_t index, uint8_t identifier,
                            const uint8_t* options, uint32_t length);
int32_t tfPppMatchesIdentifier(const PppLink* link, uint8_t index, uint8_t identifier);
// The control packet's length field checked against the frame (a shorter frame is dropped, a
// longer one trimmed to it) and its minimum: 0 when usable.
int32_t tfPppCheckLength(NetPacket* packet, uint32_t minimum);
// Walks the options of a control packet (from its byte 4).  The lenient walk, for a received
// request, cuts an option's length to what remains and takes it as at least 2, and ends at a
// lone trailing byte (an option needs its type and length bytes); the strict walk, for a Nak
// or Reject, stops at a length that does not fit and sets `malformed`.
struct PppOptionWalk {
  const uint8_t* at;
  uint32_t remain;
  bool strict;
  bool malformed;
  const uint8_t* option;  // the option's first byte
  uint32_t size;          // its bytes, type and length included
  uint8_t type;
  const uint8_t* value;
  uint32_t length;        // its data bytes
  bool next();
};
PppOptionWalk tfPppOptions(const NetPacket* packet, bool strict);

// The reply to a Configure-Request, built as its options are judged: Rejects win, so once an
// option is rejected the Naks collected are dropped and no more are taken.
enum : uint8_t { TF_PPP_ACCEPT = 0, TF_PPP_NAK = 1, TF_PPP_REJECT = 2 };
struct PppConfigureReply {
  NetPacket* packet;
  uint32_t written;
  uint8_t verdict;
  void add(uint8_t verdict, const PppOptionWalk& option, const uint8_t* nak, uint32_t nak_length);
};
// False without memory for the reply.
bool tfPppConfigureReplyStart(PppLink* link, uint16_t protocol, const NetPacket* request,
                              PppConfigureReply* reply);
// Raises what was decided on the automaton of `index`: the Nak (which lowers failureCounter)
// or the Reject with RCR-, or else the request itself as the Ack with RCR+.  Consumes both.
void tfPppConfigureReplyFinish(PppLink* link, PppConfigureReply* reply, NetPacket* request,
                               uint8_t index);

// Zero-terminated copies for names, passwords and secrets (255 without memory).
int32_t tfPppSetText(char** slot, const uint8_t* value, int32_t length);

// Whether `length` bytes hold a zero byte (a text with one would be cut short).
int32_t tfPppHasZero(const uint8_t* bytes, uint32_t length);

// The frame receive path's view of the input lock: IPv4 input runs without it.
void tfPppDeliverIp(PppLink* link, NetPacket* packet);
// De-frames a packet of line bytes under the interface lock (consumed).
void tfPppLockedReceive(PppLink* link, NetPacket* packet);
// Runs `work` under the interface lock and reports the owner events it raised (timer expiries).
void tfPppRunLocked(PppLink* link, void (*work)(PppLink* link));

// Header compression (RFC 1144).  Compress: a TCP/IPv4 packet about to leave may become a
// compressed (0x002D) or uncompressed-with-slot (0x002F) frame; `protocol` says which (it
// stays 0x0021 when the packet goes as it is).  Uncompress: rebuilds the IPv4 datagram of a
// received 0x002D/0x002F frame (the packet starts at its data), or answers null (consumed).
int32_t tfPppVjCompress(PppLink* link, NetPacket** packet, uint16_t* protocol);
NetPacket* tfPppVjUncompress(PppLink* link, NetPacket* packet, uint16_t protocol);
int32_t tfPppVjSetup(PppLink* link);
void tfPppVjFree(PppLink* link);
