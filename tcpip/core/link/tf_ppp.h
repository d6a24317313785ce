#pragma once
// The PPP link of the protocol core: the two link layers "PPPASYNC" (client) and "PPSERVASYNC"
// (server) over an asynchronous serial line, the per-interface state `PppLink`, the option
// automaton shared by LCP, IPCP, PAP and CHAP, the option call through which the owner (the
// serial glue, which is also the interface's driver) sets PPP options, and the events the link
// reports to its owner.
//
// How an owner uses it:
//   LinkLayer* l = tfPppLinkRegister(owner_callback, server);   // once
//   NetInterface* i = tfNetIfAdd("ppp1", l, open, close, send, receive, ...);
//   tfPppConfigureOption(i, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_AUTH, v, 2); ...
//   tfNetIfConfigure(i, address, 0xFFFFFFFF, 0x0300, 5, 0);     // opens LCP: answers 236
// The driver's send receives the framed bytes in chunks of the configured chunk size (the
// last chunk of a frame with `last` 1); the driver's receive hands up raw line bytes, which
// tfDeviceReceive passes to the link layer's receive for de-framing.
#include <stdint.h>

#include "tcpip/core/tf_core.h"

// ---------------------------------------------------------------------------------------------
// Protocol numbers on the wire.
enum : uint16_t {
  TF_PPP_PROTOCOL_IP = 0x0021,
  TF_PPP_PROTOCOL_VJ_COMPRESSED = 0x002D,
  TF_PPP_PROTOCOL_VJ_UNCOMPRESSED = 0x002F,
  TF_PPP_PROTOCOL_IPV6 = 0x0057,
  TF_PPP_PROTOCOL_IPCP = 0x8021,
  TF_PPP_PROTOCOL_LCP = 0xC021,
  TF_PPP_PROTOCOL_PAP = 0xC023,
  TF_PPP_PROTOCOL_QUALITY = 0xC025,
  TF_PPP_PROTOCOL_CHAP = 0xC223,
};

// ---------------------------------------------------------------------------------------------
// The option call.  `protocol` is 0 (the framer), TF_PPP_PROTOCOL_LCP, _IPCP, _PAP or _CHAP;
// `side` says whether the value is what this end asks for or uses (TF_PPP_LOCAL) or what it
// accepts from or gives to the peer (TF_PPP_REMOTE).  Values of two or four bytes are in
// network byte order (as on the wire: an MRU of 1500 is {0x05, 0xDC}); one-byte values are
// plain; names, passwords and secrets are their bytes, without a terminating zero.
enum : int32_t { TF_PPP_LOCAL = 0, TF_PPP_REMOTE = 1 };

enum : int32_t {
  // protocol 0
  TF_PPP_CHUNK_SIZE = 1,  // 2 bytes, non-zero: transmit chunk size
  // TF_PPP_PROTOCOL_LCP
  TF_PPP_LCP_MRU = 1,             // >= 2 bytes
  TF_PPP_LCP_ACCM = 2,            // >= 4 bytes
  TF_PPP_LCP_AUTH = 3,            // >= 2 bytes: 0xC023 (PAP) or 0xC223 (CHAP)
  TF_PPP_LCP_QUALITY = 4,         // >= 4 bytes: reporting period
  TF_PPP_LCP_MAGIC = 5,           // 1 byte
  TF_PPP_LCP_PFC = 7,             // 1 byte
  TF_PPP_LCP_ACFC = 8,            // 1 byte
  TF_PPP_LCP_MAX_TERMINATE = 9,   // 1 byte: value + 1 Terminate-Requests
  TF_PPP_LCP_MAX_CONFIGURE = 10,  // 1 byte: value + 1 Configure-Requests
  TF_PPP_LCP_TIMER = 11,          // 1 byte: restart timer in seconds
  TF_PPP_LCP_MAX_FAILURE = 12,    // 1 byte: Naks before they turn into Rejects
  // TF_PPP_PROTOCOL_IPCP
  TF_PPP_IPCP_COMPRESSION = 2,    // >= 2 bytes: 0x002D
  TF_PPP_IPCP_ADDRESS = 3,        // >= 4 bytes
  TF_PPP_IPCP_MAX_SLOT = 4,       // >= 1 byte, non-zero
  TF_PPP_IPCP_MAX_CONFIGURE = 5,  // 1 byte
  TF_PPP_IPCP_TIMER = 6,          // 1 byte
  TF_PPP_IPCP_MAX_FAILURE = 7,    // 1 byte
  TF_PPP_IPCP_PRIMARY_DNS = 29,   // >= 4 bytes
  TF_PPP_IPCP_SECONDARY_DNS = 31, // >= 4 bytes
  // TF_PPP_PROTOCOL_PAP
  TF_PPP_PAP_USER = 1,
  TF_PPP_PAP_PASSWORD = 2,
  TF_PPP_PAP_MAX_REQUESTS = 3,    // 1 byte
  TF_PPP_PAP_TIMER = 4,           // 1 byte
  // TF_PPP_PROTOCOL_CHAP
  TF_PPP_CHAP_NAME = 1,
  TF_PPP_CHAP_SECRET = 2,
  TF_PPP_CHAP_MAX_CHALLENGES = 3, // 1 byte
  TF_PPP_CHAP_TIMER = 4,          // 1 byte
  TF_PPP_CHAP_ALGORITHM = 5,      // 1 byte: only 5 (MD5) is accepted
  TF_PPP_CHAP_STOP = 6,           // 1 byte, 5: stop requiring (local) or offering (remote) CHAP
};

// Results: 0; TF_EINVAL (222) bad arguments (no value, negative length, invalid interface, a
// value of the wrong length); TF_EPERM (201) not a PPP interface; TF_ENOBUFS (255) no memory
// for the PPP state or a copy; TF_ENOPROTOOPT (242) unknown protocol or option.
int32_t tfPppConfigureOption(NetInterface* interface, uint32_t protocol, int32_t side,
                             int32_t option, const uint8_t* value, int32_t length);

// ---------------------------------------------------------------------------------------------
// Authentication callbacks.  Both run under the interface lock.
// PAP: 1 when the peer's user name and password are accepted, else 0.
typedef int32_t (*TfPppPapCheck)(const char* user, const char* password);
// CHAP: the zero-terminated secret for the peer's name, or null when there is none.  An empty
// secret counts as none.
typedef const char* (*TfPppChapSecret)(const char* name);
typedef void (*TfPppAuthCallback)(void);
inline TfPppAuthCallback tfPppAuthCallback(TfPppPapCheck check) {
  return reinterpret_cast<TfPppAuthCallback>(check);
}
inline TfPppAuthCallback tfPppAuthCallback(TfPppChapSecret lookup) {
  return reinterpret_cast<TfPppAuthCallback>(lookup);
}
// Protocol TF_PPP_PROTOCOL_PAP installs the PAP check, TF_PPP_PROTOCOL_CHAP the CHAP secret
// look-up.  243 for another protocol, 201 for a non-PPP interface, 222 for an invalid one,
// 255 when the PPP state cannot be made.
int32_t tfPppInstallAuthCheck(NetInterface* interface, TfPppAuthCallback callback,
                              uint32_t protocol);

// ---------------------------------------------------------------------------------------------
// Events the link reports to its owner (the link layer's notify slot), always with the
// interface lock released: those raised while a frame is received or a timer expires are
// reported as that receive or expiry returns; those raised inside an open or close (which
// run under the caller's interface lock) wait for the next receive or expiry.
enum : int32_t {
  TF_PPP_EVENT_IP_UP = 0x0002,          // IPCP is up: the network layer is usable
  TF_PPP_EVENT_CLOSING = 0x0004,        // closing because IPCP was rejected or finished
  TF_PPP_EVENT_LCP_DOWN = 0x0008,
  TF_PPP_EVENT_FINISHED = 0x0010,       // LCP finished or the line is looped; the interface
                                        // is closed before the owner hears it
  TF_PPP_EVENT_LCP_UP = 0x0020,
  TF_PPP_EVENT_PAP_UP = 0x0040,
  TF_PPP_EVENT_CHAP_UP = 0x0080,
  TF_PPP_EVENT_IP_UP_AGAIN = 0x0102,    // IPCP came up again after an earlier up
  TF_PPP_EVENT_IPCP_FINISHED = 0x0500,  // IPCP finished or was rejected by the peer
};
typedef int32_t (*TfPppOwnerCallback)(NetInterface* interface, int32_t event);

// ---------------------------------------------------------------------------------------------
// The automaton.
enum : uint8_t {
  TF_PPP_INITIAL = 0,
  TF_PPP_STARTING = 1,
  TF_PPP_CLOSED = 2,
  TF_PPP_STOPPED = 3,
  TF_PPP_CLOSING = 4,
  TF_PPP_STOPPING = 5,
  TF_PPP_REQ_SENT = 6,
  TF_PPP_ACK_RCVD = 7,
  TF_PPP_ACK_SENT = 8,
  TF_PPP_OPENED = 9,
  TF_PPP_STATES = 10,
};
enum : uint8_t {  // PppEvent
  TF_PPP_UP = 0,
  TF_PPP_DOWN = 1,
  TF_PPP_OPEN = 2,
  TF_PPP_CLOSE = 3,
  TF_PPP_TO_PLUS = 4,
  TF_PPP_TO_MINUS = 5,
  TF_PPP_RCR_PLUS = 6,
  TF_PPP_RCR_MINUS = 7,
  TF_PPP_RCA = 8,
  TF_PPP_RCN = 9,
  TF_PPP_RTR = 10,
  TF_PPP_RTA = 11,
  TF_PPP_RUC = 12,
  TF_PPP_RXJ_PLUS = 13,
  TF_PPP_RXJ_MINUS = 14,
  TF_PPP_RXR = 15,
  TF_PPP_EVENTS = 16,
};
enum : uint8_t {  // action slots
  TF_PPP_TLS = 0,
  TF_PPP_TLF = 1,
  TF_PPP_TLU = 2,
  TF_PPP_TLD = 3,
  TF_PPP_IRC = 4,
  TF_PPP_ZRC = 5,
  TF_PPP_SCR = 6,
  TF_PPP_SCA = 7,
  TF_PPP_SCN = 8,
  TF_PPP_SCJ = 9,
  TF_PPP_STR = 10,
  TF_PPP_STA = 11,
  TF_PPP_SER = 12,
  TF_PPP_DISCARD = 13,
  TF_PPP_ACTIONS = 14,
};
enum : uint8_t { TF_PPP_INDEX_LCP = 0, TF_PPP_INDEX_IPCP = 1, TF_PPP_INDEX_PAP = 2, TF_PPP_INDEX_CHAP = 3 };

struct PppLink;
// An action answers 0, or a code that undoes the event (the old state comes back).
typedef int32_t (*PppAction)(PppLink* link, NetPacket* packet);

// One cell of the state table: the next state and up to three actions (TF_PPP_ACTIONS ends
// the list).
struct PppCell {
  uint8_t next;
  uint8_t actions[3];
};
extern const PppCell tfPppStateTable[TF_PPP_STATES][TF_PPP_EVENTS];

struct PppControlProtocol {
  StackTimer* restartTimer;   // running restart timer, null when none
  const PppAction* actions;   // TF_PPP_ACTIONS operations
  uint8_t restartCounter;
  uint8_t timerSeconds;
  uint8_t state;
  uint8_t identifier;
  uint8_t maxTerminate;
  uint8_t maxConfigure;
  uint8_t maxFailure;
  uint8_t failureCounter;
};

// Looks up (state, event) of the protocol, stores the new state and runs the cell's actions;
// an action's non-zero answer restores the old state and is returned.
int32_t tfPppAutomaton(PppLink* link, NetPacket* packet, uint8_t event, uint8_t protocol_index);

// ---------------------------------------------------------------------------------------------
// Option sets.
struct LcpOptionSet {
  uint32_t magic;
  uint32_t accm;
  uint32_t qualityPeriod;
  uint16_t mru;
  uint16_t qualityProtocol;
  uint8_t authIndex;  // TF_PPP_AUTH_CHAP or TF_PPP_AUTH_PAP, 0 none
  uint8_t spare[3];
};
static_assert(sizeof(LcpOptionSet) == 20, "an LCP option set is 20 bytes");
enum : uint8_t { TF_PPP_AUTH_CHAP = 2, TF_PPP_AUTH_PAP = 3 };
enum : uint8_t { TF_PPP_AUTH_MASK_CHAP = 0x02, TF_PPP_AUTH_MASK_PAP = 0x04 };

struct IpcpOptionSet {
  uint32_t address;
  uint32_t primaryDns;
  uint32_t secondaryDns;
  uint32_t spare[3];
  uint16_t compression;
  uint8_t maxSlot;
  uint8_t slotCompression;
};
static_assert(sizeof(IpcpOptionSet) == 28, "an IPCP option set is 28 bytes");
enum : uint32_t {  // IPCP want / allow / peer-acked flags
  TF_IPCP_FLAG_COMPRESSION = 1u << 2,
  TF_IPCP_FLAG_ADDRESS = 1u << 3,
  TF_IPCP_FLAG_PRIMARY_DNS = 1u << 29,
  TF_IPCP_FLAG_SECONDARY_DNS = 1u << 31,
};

// One slot of the header-compression tables: the last IPv4 and TCP header of a connection.
struct PppVjSlot {
  uint8_t header[128];
  uint16_t length;  // bytes of header in use
  uint8_t valid;
  uint8_t spare;
};
static_assert(sizeof(PppVjSlot) == 132, "a compression slot is 132 bytes");

struct PppVjState {
  PppVjSlot* transmit;  // peer's maximum slot identifier + 1 entries
  PppVjSlot* receive;   // our maximum slot identifier + 1 entries
  uint16_t transmitSlots;
  uint16_t receiveSlots;
  uint8_t lastSent;
  uint8_t lastReceived;
  uint8_t transmitSlotCompression;  // the peer takes frames without the slot byte
  uint8_t toss;  // a compressed frame was lost: drop until an explicit slot arrives
};

// ---------------------------------------------------------------------------------------------
// The per-interface state, pointed to by the interface's linkPrivate.  It lives as long as the
// interface (its timer records are embedded and may still be on the timer list).
enum : uint32_t { TF_PPP_CHALLENGE_BYTES = 48, TF_PPP_NAME_BYTES = 256 };
enum : uint32_t { TF_PPP_MAX_PENDING_EVENTS = 8 };

struct PppLink {
  NetInterface* interface;
  uint8_t server;
  // receive state
  NetPacket* rxFrame;
  uint8_t* rxWrite;
  uint32_t rxCount;     // bytes stored (header included)
  uint32_t rxReceived;  // bytes un-escaped in the frame (before header insertion)
  uint16_t rxFcs;
  uint8_t rxEscape;
  uint8_t rxHunting;
  uint8_t rxSeenFlag;   // a flag was seen on this line: "CLIENT" matching is over
  uint8_t rxHeaderPhase; // where the frame's header insertion stands
  uint8_t clientMatched;
  uint8_t clientBytes[6];
  // protocols
  PppControlProtocol* protocols[4];
  PppControlProtocol lcp;
  PppControlProtocol ipcp;
  PppControlProtocol pap;
  PppControlProtocol chap;
  StackTimer restartRecords[4];
  // LCP
  uint8_t magicRetries;
  uint8_t ignoreOneRequest;
  uint32_t lcpUpCount;
  LcpOptionSet lcpTemplate;
  LcpOptionSet lcpWant;
  LcpOptionSet lcpAcked;
  LcpOptionSet lcpPeer;
  uint32_t lcpWantFlags;
  uint32_t lcpAllowFlags;
  uint32_t lcpPeerFlags;
  uint32_t lastNakMagic;
  uint8_t peerRequiredAuth;   // methods this end requires of the peer (mask)
  uint8_t willingAuth;        // methods this end is willing to use (mask)
  uint16_t maxMru;
  uint16_t mruInUse;
  uint16_t acceptedQualityProtocol;
  uint32_t acceptedQualityPeriod;
  uint32_t authPreference;    // 0x321: CHAP before PAP
  // PAP
  uint8_t papAttemptsLeft;
  uint32_t papSuccesses;
  TfPppPapCheck papCheck;
  char* papUser;
  char* papPassword;
  StackTimer* authWaitTimer;
  StackTimer authWaitRecord;
  // CHAP
  uint8_t chapFailuresLeft;
  uint32_t chapSuccesses;
  TfPppChapSecret chapSecret;
  char* chapLocalName;
  char* chapLocalSecret;
  char* chapChallengeName;
  uint8_t chapPeerChallenge[TF_PPP_CHALLENGE_BYTES];
  uint8_t chapPeerChallengeLength;
  uint8_t chapPeerChallengeId;
  uint8_t chapOwnChallenge[TF_PPP_CHALLENGE_BYTES];
  uint8_t chapOwnChallengeId;
  uint8_t chapOwnOutstanding;  // a challenge of ours is waiting for its response
  NetPacket* chapResponse;     // the pending response, resent until answered
  StackTimer* chapResponseTimer;
  StackTimer chapResponseRecord;
  uint8_t chapResponsesLeft;
  // IPCP
  uint32_t ipcpUpCount;
  uint32_t ipcpWantFlags;
  uint32_t ipcpAllowFlags;
  uint32_t ipcpPeerFlags;
  IpcpOptionSet ipcpTemplate;
  IpcpOptionSet ipcpWant;
  IpcpOptionSet ipcpAcked;
  IpcpOptionSet ipcpPeer;
  uint32_t ipcpPeerAddress;    // the address this end gives the peer (0: none)
  uint32_t ipcpOfferPrimaryDns;
  uint32_t ipcpOfferSecondaryDns;
  uint16_t ipcpAcceptedCompression;
  uint8_t ipcpAcceptedMaxSlot;
  PppVjState vj;
  // transmit
  uint8_t* chunkBuffer;
  uint16_t chunkSize;
  uint16_t chunkRequested;
  uint8_t chunkInline[20];
  // the options and identifier of the last Configure-Request sent, LCP's and IPCP's apart (a
  // renegotiating LCP must not make IPCP's Ack unmatchable)
  uint16_t sentOptionsLength[2];
  uint8_t sentRequestId[2];
  uint8_t sentOptions[2][248];
  // owner events raised under the interface lock, reported once it is released
  int32_t pendingEvents[TF_PPP_MAX_PENDING_EVENTS];
  uint8_t pendingCount;
  // the packet of the event the automaton is running (an action that sends it takes it)
  NetPacket* eventPacket;
  // hooks nothing in this system installs
  void* qualityRecord;
  void (*echoReplyCallback)(NetInterface* interface, NetPacket* packet);
};

// The PPP state of an interface, or null.
PppLink* tfPppLinkOf(NetInterface* interface);

// ---------------------------------------------------------------------------------------------
// The link layers.
// Registers or finds "PPPASYNC" (server 0) or "PPSERVASYNC" (server 1), with the owner's
// callback in the notify slot of a new record.
LinkLayer* tfPppLinkRegister(TfPppOwnerCallback owner, int32_t server);
// Opens the link (the link layer's addressOpen): 236 while it negotiates, 237 for a repeated
// open, 235 while LCP is closing, 255 without memory.
int32_t tfPppLinkOpen(NetInterface* interface, int32_t index, int32_t command, int32_t server);
// 0 when LCP was below Req-Sent (everything dropped and reset), else 236 (LCP is closing).
int32_t tfPppLinkClose(NetInterface* interface);
// The link layer's send: prepends the PPP header (with ACFC and PFC as the peer agreed).
int32_t tfPppLinkSend(NetPacket* packet);
// The link layer's receive: raw line bytes, de-framed and dispatched; frees the packet.
int32_t tfPppLinkReceive(NetInterface* interface, NetPacket* packet);
// The link layer's deviceSend: frames the packet (flags, escapes, FCS) and hands it to the
// driver in chunks.
int32_t tfPppAsyncTransmit(NetPacket* packet);
// The error slot: the stack never calls it, so a call is a fatal report.
int32_t tfPppError(NetInterface* interface, int32_t code);

// Authentication phase: reason 0 when LCP comes up, 2 after PAP, 3 after CHAP succeeded.
void tfPppAuthPhase(PppLink* link, int32_t reason);
// Queues an owner event; it is reported once the interface lock is released.
void tfPppNotifyOwner(NetInterface* interface, int32_t event);

// Byte-exact comparison whose time depends only on the lengths (1 equal, 0 not); the owner's
// credential checks use it too.
int32_t tfPppEqualConstantTime(const uint8_t* a, uint32_t a_length, const uint8_t* b,
                               uint32_t b_length);

// FCS-16 of RFC 1662 (initial 0xFFFF; a good frame with its FCS leaves 0xF0B8).
enum : uint16_t { TF_PPP_FCS_INITIAL = 0xFFFF, TF_PPP_FCS_GOOD = 0xF0B8 };
uint16_t tfPppFcs16(uint16_t fcs, const uint8_t* data, uint32_t length);
