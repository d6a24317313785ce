#pragma once
// TCP: initial sequence numbers, the option parser, the connection record with its state
// table, and the segment paths (output, timers, input) that the table's actions use.
#include <stdint.h>

#include "tcpip/core/tf_core.h"
#include "tcpip/core/socket/tf_socket.h"

// What a segment's options said.  `present` has a bit per option seen with a valid length.
struct TcpParsedOptions {
  uint16_t present;
  uint16_t mss;
  uint8_t windowShift;
  uint8_t sackBlocks;
  uint8_t malformed;  // parsing stopped at an option whose length did not fit its kind or header
  uint8_t pad;
  uint32_t timestampValue;
  uint32_t timestampEcho;
  uint32_t sack[4][2];
};
enum : uint16_t {
  TF_TCPOPT_MSS = 0x01,
  TF_TCPOPT_WINDOW_SCALE = 0x02,
  TF_TCPOPT_SACK_PERMITTED = 0x04,
  TF_TCPOPT_TIMESTAMP = 0x08,
  TF_TCPOPT_SACK = 0x10,
};

struct TfTcpStats {
  uint32_t badOptions;    // segments whose options stopped at a malformed one
  uint32_t segmentsIn;
  uint32_t badSegments;   // too short, a bad header length, or SYN with FIN
  uint32_t badChecksums;
  uint32_t noConnection;  // segments for which no connection exists
  uint32_t resetsSent;
  uint32_t resetsLost;    // resets not sent for want of a buffer
  uint32_t challengeAcks;       // RSTs not exactly at RCV.NXT and SYNs in a synchronized state, answered with an ACK
  uint32_t challengeThrottled;  // such segments past a connection's limit, dropped unanswered
  uint32_t reassemblyDropped;  // out-of-order segments beyond the receive buffer
  uint32_t pawsDropped;        // segments with a timestamp older than the last one
  uint32_t backlogDrops;       // SYNs refused by a full listen queue
};
extern TfTcpStats tfTcpStats;

// The ISN clock (one step per 4 microseconds of the port's microsecond count, `lastUse` the
// reading it was last advanced to) and the secret keying the per-connection offset.
struct TfIsnState {
  uint32_t clock;
  uint32_t lastUse;
  uint32_t secret[4];
};
extern TfIsnState tfIsnState;

// Sends a bare RST or RST+ACK; a missing buffer is counted in `resetsLost`.  Returns 0 or 255.
int32_t tfTcpSendBareReset(NetInterface* ifp, uint32_t source, uint32_t destination, uint16_t sport,
                           uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags);
// Parses `length` option bytes of a TCP header.
void tfTcpParseOptions(const uint8_t* options, uint32_t length, TcpParsedOptions* out);
// The initial send sequence of a connection with this four-tuple.
uint32_t tfTcpChooseIss(uint32_t local_address, uint16_t local_port, uint32_t remote_address,
                        uint16_t remote_port);
// The initial sequence of a connection that takes over a TIME_WAIT record ending at snd_nxt.
uint32_t tfTcpTimeWaitIss(uint32_t snd_nxt);

// ------------------------------------------------------------------------------------------
// The connection record: a socket followed by the TCP fields.  It lives in the allocator's
// record kind for TCP sockets, so it must stay within that size on the target.
enum : uint8_t {
  TF_TCPS_CLOSED = 0,
  TF_TCPS_LISTEN,
  TF_TCPS_SYN_SENT,
  TF_TCPS_SYN_RECV,
  TF_TCPS_ESTABLISHED,
  TF_TCPS_CLOSE_WAIT,
  TF_TCPS_FIN_WAIT1,
  TF_TCPS_CLOSING,
  TF_TCPS_LAST_ACK,
  TF_TCPS_FIN_WAIT2,
  TF_TCPS_TIME_WAIT,
  TF_TCPS_COUNT,
};
extern const char* const tfTcpStateNames[TF_TCPS_COUNT];

enum : uint8_t {  // events of the state table
  TF_TCPE_ACTIVE_OPEN = 0,
  TF_TCPE_PASSIVE_OPEN,
  TF_TCPE_SYN,
  TF_TCPE_SYN_ACK,
  TF_TCPE_ACK,
  TF_TCPE_FIN,
  TF_TCPE_RST,
  TF_TCPE_OTHER,
  TF_TCPE_RECEIVE,
  TF_TCPE_OUTPUT,
  TF_TCPE_CLOSE,
  TF_TCPE_ABORT,
  TF_TCPE_COUNT,
};

enum : uint16_t {  // options
  TF_TCPO_NODELAY = 0x0001,
  TF_TCPO_PASSIVE = 0x0002,
  TF_TCPO_NO_PUSH_SHORT = 0x0004,
  TF_TCPO_URGENT_LAST = 0x0008,
  TF_TCPO_MAX_RETRANSMIT_TIME = 0x0010,
  TF_TCPO_RETRANSMIT_FOREVER = 0x0020,
  TF_TCPO_SACK = 0x0040,
  TF_TCPO_WINDOW_SCALE = 0x0080,
  TF_TCPO_TIMESTAMPS = 0x0100,
  TF_TCPO_CONGESTION = 0x0200,
  TF_TCPO_NO_COALESCE = 0x0400,
  TF_TCPO_OWNED_BLOCKS = 0x1800,
  TF_TCPO_GATEWAY = 0x2000,
  TF_TCPO_CLOSE_IN_SYN_RECV = 0x4000,
  TF_TCPO_DEFAULT_MSS = 0x8000,
};
enum : uint16_t {  // flags
  TF_TCPF_FIN_ARRIVED = 0x0001,
  TF_TCPF_SEND_FIN = 0x0002,
  TF_TCPF_FIN_SENT = 0x0004,
  TF_TCPF_FAST_RECOVERY = 0x0008,
  TF_TCPF_URGENT_HELD = 0x0010,
  TF_TCPF_URGENT_TAKEN = 0x0020,
  TF_TCPF_FORCE = 0x0040,
  TF_TCPF_OUTPUT_NOW = 0x0080,
  TF_TCPF_RESTART_RETRANSMIT = 0x0100,
  TF_TCPF_RETRANSMIT_ARMED = 0x0200,
  TF_TCPF_RETRANSMIT_NOW = 0x0400,
  TF_TCPF_ACK_NOW = 0x0800,
  TF_TCPF_DELAYED_ACK = 0x1000,
  TF_TCPF_MORE_OUTPUT = 0x2000,
  TF_TCPF_MSS_CHANGED = 0x4000,
};
enum : uint8_t {  // timer slots
  TF_TCPT_DELAYED_ACK = 0,
  TF_TCPT_CONNECTION,
  TF_TCPT_PERSIST,
  TF_TCPT_RETRANSMIT,
  TF_TCPT_KEEPALIVE,
  TF_TCPT_FIN_WAIT2,
  TF_TCPT_TIME_WAIT,
  TF_TCPT_LINGER,
  TF_TCPT_COUNT,
};
enum : int32_t {
  TF_ECONNRESET = 254,
  TF_ETIMEDOUT = 260,
  TF_ECONNREFUSED = 261,
};

struct TcpChildLink {
  struct TcpControlBlock* next;
  struct TcpControlBlock* previous;
};

struct TcpControlBlock {
  StackSocket socket;
  NetPacket* reassemblyQueue;
  NetPacket* headerCache;
  void* pendingControl;
  StackTimer* timers[TF_TCPT_COUNT];
  TcpChildLink childLinks[2];  // 0 embryonic children, 1 completed children
  void* sackLists[2];
  NetPacket* resendPacket;
  uint32_t resendSeq;
  uint32_t ackedTotal;
  uint32_t delayedAckTime;
  uint32_t srtt;
  uint32_t rttVar;
  uint32_t initialRto, minRto, maxRto, rto;
  uint32_t connectionTime;
  uint32_t probeMin, probeMax;
  uint32_t iss;
  uint32_t sndUna, sndNxt, sndMax, sndUp;
  uint32_t initialWindow, cwnd, ssthresh;
  uint32_t sndWnd, maxSndWnd, sndWl1, sndWl2;
  uint32_t rcvNxt, rcvWnd, rcvWindowLimit, rcvUp, rcvAdv, irs;
  uint32_t lastReductionTime;
  uint32_t tsRecent, lastAckSent;
  StackTimer timerRecords[TF_TCPT_COUNT];
  int32_t softError;
  int32_t closeError;
  int32_t idleSeconds;
  int32_t backoff;
  int32_t maxRetransmits;
  int32_t keepIdle, keepInterval, keepCount;
  int32_t finWait2Time;
  int32_t timeWaitTime;
  uint16_t eventsA, eventsB;
  uint16_t advMss;
  uint16_t peerMss;
  uint16_t sendMss;
  uint16_t headerLength;
  uint16_t headerCacheCount;
  uint16_t sendSegments;
  uint16_t options;
  uint16_t flags;
  uint16_t extraFlags;
  uint16_t pseudoSum, pseudoSumFlags;
  uint16_t embryonicCount;
  uint8_t sndScale, rcvScale;
  uint8_t state;
  uint8_t dupAcks;
  uint8_t recoveryPhase;
  uint8_t urgentByte;
  uint8_t listenerNesting;
  uint8_t sackSpace;
  // Challenge ACKs (RFC 5961) sent in the current second of this connection, and when that
  // second began: the limit is the connection's own, so that it tells an off-path sender
  // nothing about any other connection.
  uint16_t challengeCount;
  uint32_t challengeStart;
  // Loss recovery with SACK: one past the highest byte resent in this recovery (HighRxt).
  // Bit 0x02 of `recoveryPhase` says the rescue segment of this recovery has gone.
  uint32_t highRxt;
  // SND.MAX when the latest hole was resent: once the peer holds more than two segments' worth
  // beyond it, every resent hole still missing was lost again.
  uint32_t rxtMark;
};
static_assert(sizeof(void*) != 4 || sizeof(TcpControlBlock) <= 872,
              "a connection fits its record kind");

// The stack's TCP settings, copied into every new connection record.
struct TfTcpSettings {
  uint32_t delayedAckTime;
  uint32_t connectionTime;
  uint32_t initialRto, minRto, maxRto;
  uint32_t probeMin, probeMax;
  int32_t maxRetransmits;
  int32_t keepIdle, keepInterval, keepCount;
  int32_t finWait2Time, timeWaitTime;
  uint16_t defaultMss;
  uint16_t defaultOptions;
};
extern TfTcpSettings tfTcpSettings;
// Restores the defaults and applies their lower bounds (the timer tick, the RFC 1122 idle time).
void tfTcpSettingsDefault(void);
void tfTcpSettingsNormalise(void);

// Connection statistics (the TCP group of the management base).
struct TfTcpMib {
  uint32_t activeOpens, passiveOpens, attemptFails, establishedResets, currentEstablished;
  TfCounter64 segmentsIn, segmentsOut;
  uint32_t retransmitted, inErrors, resetsSent;
};
extern TfTcpMib tfTcpMib;

// Sets the TCP fields of a new record from the stack settings.
void tfTcpInitBlock(TcpControlBlock* tcb);
// Runs one event through the state table; the caller holds the socket lock.
int32_t tfTcpRunEvent(TcpControlBlock* tcb, NetPacket* packet, uint8_t event);
// Ends the connection with `error` (a time-out reports the last transient error instead).
int32_t tfTcpAbortWith(TcpControlBlock* tcb, int32_t error);
// An active open meeting a TIME_WAIT record of its four-tuple (its local address being
// `local_address`): the old record is closed and the new `iss` set beyond its sequence space.
// 1 when that happened, 0 when the four-tuple is held by a record in another state or by none.
// The caller holds the record's lock, which is let go and taken back.
int32_t tfTcpTakeOverTimeWait(TcpControlBlock* tcb, uint32_t local_address);
// The receive call's check: 0, or why the socket may not receive (258 once shut down).
int32_t tfTcpReceiveCheck(TcpControlBlock* tcb);
// The clean-up action: every way into CLOSED goes through it.
int32_t tfTcpCloseConnection(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
int32_t tfTcpDisconnected(TcpControlBlock* tcb);
void tfTcpShutdownReceive(TcpControlBlock* tcb);
// The table entry {next state, action} for a state and event (for status displays and tests).
void tfTcpTableEntry(uint8_t state, uint8_t event, uint8_t* next, uint8_t* action);

// ------------------------------------------------------------------------------------------
// What input found in the segment being processed (the stack task handles one at a time).
struct TcpSegmentInfo {
  NetPacket* packet;  // the segment these values describe (data at its TCP header)
  uint32_t source, destination;
  uint16_t sourcePort, destinationPort;
  uint32_t seq, ack;
  uint32_t window;     // scaled by the peer's shift (a SYN's is not)
  uint32_t rawWindow;  // the field as received
  uint32_t dataOffset;  // from the TCP header to the first byte still wanted
  uint32_t dataLength;
  uint32_t tsVal, tsEcr;
  uint16_t urgent;
  uint8_t flags;
  uint8_t hasTimestamp;
  TcpParsedOptions options;
  uint32_t sackNews;  // bytes its SACK blocks added to what the peer is known to hold
};
extern TcpSegmentInfo tfTcpSeg;

// Timers of a connection (each holds a reference on its record).
void tfTcpStartTimer(TcpControlBlock* tcb, uint8_t slot, TfTimerRoutine routine, uint32_t period,
                     uint8_t flags);
void tfTcpDeleteTimer(TcpControlBlock* tcb, uint8_t slot);
void tfTcpRestartTimer(TcpControlBlock* tcb, uint8_t slot, TfTimerRoutine routine, uint32_t period);
void tfTcpStopTimers(TcpControlBlock* tcb, uint8_t first, uint8_t end);
void tfTcpArmRetransmit(TcpControlBlock* tcb);
void tfTcpSuspendRetransmit(TcpControlBlock* tcb);
void tfTcpRetransmitExpired(StackTimer* timer, uint32_t* first, uint32_t* second);
void tfTcpConnectionExpired(StackTimer* timer, uint32_t* first, uint32_t* second);
void tfTcpPersistExpired(StackTimer* timer, uint32_t* first, uint32_t* second);
void tfTcpKeepaliveExpired(StackTimer* timer, uint32_t* first, uint32_t* second);
void tfTcpDelayedAckExpired(StackTimer* timer, uint32_t* first, uint32_t* second);
void tfTcpFinWait2Expired(StackTimer* timer, uint32_t* first, uint32_t* second);
void tfTcpLingerExpired(StackTimer* timer, uint32_t* first, uint32_t* second);
void tfTcpTimeWaitExpired(StackTimer* timer, uint32_t* first, uint32_t* second);
void tfTcpStartConnectionTimer(TcpControlBlock* tcb);
void tfTcpStartPersist(TcpControlBlock* tcb);
int32_t tfTcpProbeInterval(TcpControlBlock* tcb);

// Output, sizing and the round-trip estimate.
int32_t tfTcpSegmentOut(TcpControlBlock* tcb);
int32_t tfTcpSendControl(TcpControlBlock* tcb, NetPacket* segment, uint32_t seq, uint32_t ack,
                         uint8_t flags);
uint32_t tfTcpPutSynOptions(TcpControlBlock* tcb, uint8_t* options);
int32_t tfTcpRoute(TcpControlBlock* tcb);
void tfTcpFreeHeaderCache(TcpControlBlock* tcb);
void tfTcpSizeMss(TcpControlBlock* tcb);
void tfTcpSizeBuffers(TcpControlBlock* tcb);
void tfTcpStartSend(TcpControlBlock* tcb);
void tfTcpRttUpdate(TcpControlBlock* tcb, uint32_t rtt, int32_t valid);
void tfTcpWindowUpdate(TcpControlBlock* tcb, uint32_t seq, uint32_t ack, uint32_t window);
void tfTcpDropAcked(TcpControlBlock* tcb, uint32_t bytes, uint32_t rtt, int32_t valid);
void tfTcpFinWait1Check(TcpControlBlock* tcb);
void tfTcpFlushEvents(TcpControlBlock* tcb);
uint32_t tfTcpInitialWindow(uint32_t mss);
uint32_t tfTcpMaxScaledWindow(void);
void tfTcpSackAdd(TcpControlBlock* tcb, uint32_t first, uint32_t end, int32_t list);
void tfTcpSackTrim(TcpControlBlock* tcb, uint32_t first, uint32_t end, int32_t list);
// Unlinks one node of a SACK list and frees it.
void tfTcpSackRemove(TcpControlBlock* tcb, void* node, int32_t list);
// The 16-bit one's-complement sum (end-around carry) of `length` bytes read as big-endian
// words, an odd last byte as a word's high byte; not complemented.
uint16_t tfTcpSum16(const uint8_t* data, uint32_t length);
void tfTcpFreeSackList(TcpControlBlock* tcb, int32_t list);
uint32_t tfTcpSackBlocks(TcpControlBlock* tcb, uint32_t blocks[][2], uint32_t room);
// The peer's SACK blocks of a segment, into the list of data it holds; answers how many bytes
// the list holds that it did not before.
uint32_t tfTcpTakePeerSack(TcpControlBlock* tcb, const TcpParsedOptions* options);
// Bytes of a SACK list.
uint32_t tfTcpSackBytes(TcpControlBlock* tcb, int32_t list);
// The blocks of a SACK list, newest first, at most `room` of them; answers how many.
uint32_t tfTcpSackCopy(TcpControlBlock* tcb, int32_t list, uint32_t blocks[][2], uint32_t room);

// ------------------------------------------------------------------------------------------
// Loss recovery with SACK (RFC 6675), on a copy of the peer's blocks.
constexpr uint32_t kTcpPeerSackBlocks = 64;  // the most separate blocks kept of a peer
struct TcpScoreboard {
  uint32_t una, max;  // the oldest unacknowledged byte and one past the highest sent
  uint32_t highRxt;   // one past the highest byte resent in this recovery
  uint32_t mss;
  uint32_t count;
  uint32_t blocks[kTcpPeerSackBlocks][2];  // [first, end), in sequence order once sorted
};
// Clips the blocks to [una, max) and puts them in sequence order.
void tfTcpScoreboardSort(TcpScoreboard* b);
// Whether the unacknowledged byte `seq` is presumed lost: not held, with three blocks or more
// than two segments' worth of held data above it.
bool tfTcpIsLost(const TcpScoreboard* b, uint32_t seq);
// The bytes presumed still in the network: outstanding bytes neither held nor lost, plus those
// resent in this recovery.
uint32_t tfTcpPipe(const TcpScoreboard* b);
// The next segment to send in recovery: 1 a lost hole, 2 new data (`unsent` queued bytes, `room`
// left in the peer's window), 3 a hole not yet lost, 4 the rescue of the highest hole not yet
// resent (when `rescue` allows it), 0 nothing; `seq` and `length` say what.
int32_t tfTcpNextSegment(const TcpScoreboard* b, uint32_t unsent, uint32_t room, bool rescue,
                         uint32_t* seq, uint32_t* length);
// The connection's scoreboard as it stands.
void tfTcpScoreboardLoad(TcpControlBlock* tcb, TcpScoreboard* b);

// Zero-copy stream calls: a packet queued for sending as it is, a user buffer sent in place,
// and a read that hands the queued packet itself to the caller.
int32_t tfTcpQueuePacket(TcpControlBlock* tcb, NetPacket* packet, uint32_t length, int32_t flags);
int32_t tfTcpSendBufferCall(StackSocket* s, NetPacket* buffer, uint32_t length, int32_t flags);
int32_t tfTcpRecvBufferCall(StackSocket* s, NetPacket** buffer, uint32_t length, int32_t flags);

// Input and the actions of the state table that need the segment paths.
int32_t tfTcpQueueData(TcpControlBlock* tcb, NetPacket* payload);
uint8_t tfTcpReassemble(TcpControlBlock* tcb, NetPacket* segment);
int32_t tfTcpProcessAck(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
int32_t tfTcpTakeSynOptions(TcpControlBlock* tcb);
int32_t tfTcpTakeSyn(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
int32_t tfTcpKeepSynSegment(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
int32_t tfTcpSendSynAck(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
int32_t tfTcpResendSyn(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
int32_t tfTcpConnect(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
int32_t tfTcpAcceptSyn(TcpControlBlock* listener, NetPacket* packet, uint8_t next);
int32_t tfTcpEstablish(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
int32_t tfTcpSendFin(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
int32_t tfTcpOutputFin(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
int32_t tfTcpFinAcked(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
int32_t tfTcpTimeWaitSyn(TcpControlBlock* tcb, NetPacket* packet, uint8_t next);
void tfTcpDetachChild(TcpControlBlock* child);
TcpControlBlock* tfTcpTakeCompleted(TcpControlBlock* listener);
void tfTcpDropChildren(TcpControlBlock* listener);

// Socket side: open, receive bookkeeping and the graceful close.
int32_t tfTcpOpenConnection(TcpControlBlock* tcb, uint8_t event);
void tfTcpReadDone(TcpControlBlock* tcb, uint32_t bytes, int32_t no_update);
int32_t tfTcpClose(TcpControlBlock* tcb);
