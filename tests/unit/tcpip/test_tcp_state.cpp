// The TCP connection record and the state table: settings of a new record, the table's error
// cells and plain moves, and the action lists that need no segment output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tcpip/core/transport/tf_tcp.h"
#include "tcpip/port_host/tf_port_host.h"
#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kPeer = ip4(192, 0, 2, 1);

// Each test gets its own harness with one interface. The tests drive the state table directly:
// they set a record's state and sequence fields by hand, run one event and look at what changed,
// so no handshake is needed to reach a state.
struct TcpStateFixture : ::testing::Test {
  FrameHarness h;
  // The mask is a /24, so kNode and kPeer share a subnet and the peer is reached without a
  // gateway. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0); }
  // A connection record as the socket layer creates it, with its lock held.
  TcpControlBlock* block() {
    // Starts at -1 so that the check for 0 also proves that the allocator wrote a result.
    int32_t error = -1;
    StackSocket* s = tfSocketAlloc(6, &error);
    EXPECT_EQ(error, 0);
    // The cast relies on the socket part standing at the very start of the TCP record; moving that
    // member would break each test that uses this helper.
    auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
    // The four-tuple is only written into the record. Nothing here binds it, so a test that needs
    // the record to be found by address must insert it itself.
    tcb->socket.localAddress = kNode;
    tcb->socket.localPort = 5000;
    tcb->socket.remoteAddress = kPeer;
    tcb->socket.remotePort = 40000;
    return tcb;
  }
  // A received segment as input hands it to the table: the data at the TCP header.
  NetPacket* segment(uint8_t flags, uint32_t seq, uint32_t ack) {
    // The tests pass the packet to tfTcpRunEvent and do not free it afterwards. Ports are seen
    // from the peer: source 40000, destination 5000, the reverse of the record's local and remote
    // ports.
    NetPacket* p = tfPacketAlloc(64, 20, 0);
    EXPECT_NE(p, nullptr);
    std::memset(p->data, 0, 20);
    tfPut16(p->data, 40000);
    tfPut16(p->data + 2, 5000);
    tfPut32(p->data + 4, seq);
    tfPut32(p->data + 8, ack);
    // The high four bits hold the header length in 32-bit words: 5 words are 20 bytes, so there
    // are no options, and with a total length of 20 there is no data either.
    p->data[12] = 5 << 4;
    p->data[13] = flags;
    p->segmentLength = p->totalLength = 20;
    p->interface = h.ifp;
    return p;
  }
};

TEST_F(TcpStateFixture, NewRecordTakesTheStackSettings) {
  uint32_t before = tfSocketCounts.tcpSockets;
  TcpControlBlock* tcb = block();
  EXPECT_EQ(tfSocketCounts.tcpSockets, before + 1);
  // Values are widened to int64_t so that fields of different widths fit one table. Units differ
  // between rows: keepIdle 7200 is two hours in seconds and timeWaitTime 60 is one minute, while
  // initialRto 3000 is in milliseconds.
  struct Row {
    const char* field;
    int64_t got, want;
  } rows[] = {
      {"delayedAckTime", tcb->delayedAckTime, 200},   {"connectionTime", tcb->connectionTime, 75000},
      {"initialRto", tcb->initialRto, 3000},          {"minRto", tcb->minRto, 200},
      {"maxRto", tcb->maxRto, 60000},                 {"probeMin", tcb->probeMin, 500},
      {"probeMax", tcb->probeMax, 60000},             {"maxRetransmits", tcb->maxRetransmits, 14},
      {"keepIdle", tcb->keepIdle, 7200},              {"keepInterval", tcb->keepInterval, 75},
      {"keepCount", tcb->keepCount, 8},               {"finWait2Time", tcb->finWait2Time, 600},
      {"timeWaitTime", tcb->timeWaitTime, 60},        {"advMss", tcb->advMss, 1460},
      {"sendSegments", tcb->sendSegments, 22},        {"options", tcb->options, 0x83C8},
      {"flags", tcb->flags, TF_TCPF_OUTPUT_NOW},      {"srtt", tcb->srtt, 0},
      {"state", tcb->state, TF_TCPS_CLOSED},
  };
  for (auto& r : rows) EXPECT_EQ(r.got, r.want) << r.field;
  for (auto& link : tcb->childLinks) {
    EXPECT_EQ(link.next, tcb) << "an empty child list points at the record itself";
    EXPECT_EQ(link.previous, tcb);
  }
  // The name table is indexed by the state value, so its order must follow the TF_TCPS_ constants.
  // Looking up two states far apart shows a shift between them.
  EXPECT_STREQ(tfTcpStateNames[tcb->state], "CLOSED");
  EXPECT_STREQ(tfTcpStateNames[TF_TCPS_TIME_WAIT], "TIME_WAIT");
  tfSocketRelease(&tcb->socket);
  EXPECT_EQ(tfSocketCounts.tcpSockets, before) << "the record went back with its count";
}

TEST(TcpSettings, LowerBoundsAreApplied) {
  // The stack must be running first, because two of the lower bounds are the clock's tick period,
  // read from tfClock.
  tfTestStartStack();
  tfTcpSettingsDefault();
  tfTcpSettings.minRto = 0;
  tfTcpSettings.probeMin = 1;
  tfTcpSettings.keepIdle = 60;
  tfTcpSettingsNormalise();
  EXPECT_EQ(tfTcpSettings.minRto, tfClock.tickPeriod);
  EXPECT_EQ(tfTcpSettings.probeMin, tfClock.tickPeriod);
  EXPECT_EQ(tfTcpSettings.keepIdle, 7200) << "keep-alive idle below two hours is raised";
  // The settings are global. Without this, records created by later tests would start from the
  // values changed here.
  tfTcpSettingsDefault();
}

// Cells that change nothing but answer the caller with an error, and the plain moves.
TEST_F(TcpStateFixture, ErrorCellsAndPlainMoves) {
  // The results form groups: 236 while an open is still under way, 256 once connected, 258 when
  // the direction asked for is already finished or closing, 257 when there is no connection to
  // use. Each of these rows must also leave the state as it was.
  struct Row {
    const char* what;
    uint8_t state, event;
    int32_t result;
    uint8_t after;
  } rows[] = {
      {"connect on a listener", TF_TCPS_LISTEN, TF_TCPE_ACTIVE_OPEN, 201, TF_TCPS_LISTEN},
      {"listen on a connection", TF_TCPS_ESTABLISHED, TF_TCPE_PASSIVE_OPEN, 248, TF_TCPS_ESTABLISHED},
      {"connect while SYN_SENT", TF_TCPS_SYN_SENT, TF_TCPE_ACTIVE_OPEN, 236, TF_TCPS_SYN_SENT},
      {"connect while SYN_RECV", TF_TCPS_SYN_RECV, TF_TCPE_ACTIVE_OPEN, 236, TF_TCPS_SYN_RECV},
      {"connect when established", TF_TCPS_ESTABLISHED, TF_TCPE_ACTIVE_OPEN, 256, TF_TCPS_ESTABLISHED},
      {"connect in CLOSE_WAIT", TF_TCPS_CLOSE_WAIT, TF_TCPE_ACTIVE_OPEN, 256, TF_TCPS_CLOSE_WAIT},
      {"connect while closing", TF_TCPS_FIN_WAIT1, TF_TCPE_ACTIVE_OPEN, 258, TF_TCPS_FIN_WAIT1},
      {"receive in CLOSE_WAIT", TF_TCPS_CLOSE_WAIT, TF_TCPE_RECEIVE, 258, TF_TCPS_CLOSE_WAIT},
      {"receive in TIME_WAIT", TF_TCPS_TIME_WAIT, TF_TCPE_RECEIVE, 258, TF_TCPS_TIME_WAIT},
      {"second close in FIN_WAIT1", TF_TCPS_FIN_WAIT1, TF_TCPE_CLOSE, 258, TF_TCPS_FIN_WAIT1},
      {"close in LAST_ACK", TF_TCPS_LAST_ACK, TF_TCPE_CLOSE, 258, TF_TCPS_LAST_ACK},
      {"receive when closed", TF_TCPS_CLOSED, TF_TCPE_RECEIVE, 257, TF_TCPS_CLOSED},
      {"output when closed", TF_TCPS_CLOSED, TF_TCPE_OUTPUT, 257, TF_TCPS_CLOSED},
      {"output on a listener", TF_TCPS_LISTEN, TF_TCPE_OUTPUT, 257, TF_TCPS_LISTEN},
      {"listen again", TF_TCPS_LISTEN, TF_TCPE_PASSIVE_OPEN, 0, TF_TCPS_LISTEN},
      {"receive when established", TF_TCPS_ESTABLISHED, TF_TCPE_RECEIVE, 0, TF_TCPS_ESTABLISHED},
      {"FIN after FIN in CLOSE_WAIT", TF_TCPS_CLOSE_WAIT, TF_TCPE_FIN, 0, TF_TCPS_CLOSE_WAIT},
  };
  for (auto& r : rows) {
    TcpControlBlock* tcb = block();
    // The state is forced rather than reached, so the record has no timers or queued data from an
    // earlier life; a row tests just one cell of the table.
    tcb->state = r.state;
    EXPECT_EQ(tfTcpRunEvent(tcb, nullptr, r.event), r.result) << r.what;
    EXPECT_EQ(tcb->state, r.after) << r.what;
    // Set back by hand so that the release meets a closed record whatever state the row ended in.
    tcb->state = TF_TCPS_CLOSED;
    tfSocketRelease(&tcb->socket);
  }
}

TEST_F(TcpStateFixture, ListenMarksTheSocketListening) {
  TcpControlBlock* tcb = block();
  EXPECT_EQ(tfTcpRunEvent(tcb, nullptr, TF_TCPE_PASSIVE_OPEN), 0);
  EXPECT_EQ(tcb->state, TF_TCPS_LISTEN);
  EXPECT_TRUE(tcb->socket.optionFlags & 0x0002);
  // Closing a listener goes straight to CLOSED within the call, as there is no peer to exchange a
  // FIN with.
  EXPECT_EQ(tfTcpRunEvent(tcb, nullptr, TF_TCPE_CLOSE), 0);
  EXPECT_EQ(tcb->state, TF_TCPS_CLOSED);
  EXPECT_TRUE(tcb->socket.stateFlags & TF_SS_NO_SEND);
  tfSocketRelease(&tcb->socket);
}

// Resets end a connection with the error the user sees; the statistics follow the state left.
TEST_F(TcpStateFixture, ResetsAndAbortsCloseWithTheirError) {
  // In SYN_SENT a reset counts only if it acknowledges our SYN. Both SYN_SENT rows carry 1001 in
  // the acknowledgement field, but with flags 0x04 the ACK bit is missing and the segment is
  // dropped with 222; with 0x14 (RST and ACK) the open is refused with 261.
  struct Row {
    const char* what;
    uint8_t state, event;
    uint8_t flags;  // 0: no segment
    int32_t result;
    uint8_t after;
    uint16_t error;  // the error the socket was told
    uint32_t resetsSent;
  } rows[] = {
      {"RST when established", TF_TCPS_ESTABLISHED, TF_TCPE_RST, 0x04, 0, TF_TCPS_CLOSED, 254, 0},
      {"RST in FIN_WAIT2", TF_TCPS_FIN_WAIT2, TF_TCPE_RST, 0x04, 0, TF_TCPS_CLOSED, 254, 0},
      {"RST without ACK in SYN_SENT is ignored", TF_TCPS_SYN_SENT, TF_TCPE_RST, 0x04, 222,
       TF_TCPS_SYN_SENT, 0, 0},
      {"RST+ACK in SYN_SENT refuses", TF_TCPS_SYN_SENT, TF_TCPE_RST, 0x14, 0, TF_TCPS_CLOSED, 261, 0},
      {"RST in SYN_RECV of an active open refuses", TF_TCPS_SYN_RECV, TF_TCPE_RST, 0x04, 0,
       TF_TCPS_CLOSED, 261, 0},
      {"SYN when established resets", TF_TCPS_ESTABLISHED, TF_TCPE_SYN, 0x02, 0, TF_TCPS_CLOSED, 254, 1},
      {"abort when established", TF_TCPS_ESTABLISHED, TF_TCPE_ABORT, 0, 0, TF_TCPS_CLOSED, 0, 1},
  };
  for (auto& r : rows) {
    TcpControlBlock* tcb = block();
    tcb->state = r.state;
    // The SYN takes one sequence number: with iss 1000 the next to send is 1001, which is also
    // what the segment below acknowledges.
    tcb->sndUna = tcb->iss = 1000;
    tcb->sndNxt = tcb->sndMax = 1001;
    NetPacket* p = r.flags ? segment(r.flags, 7000, 1001) : nullptr;
    // The counters are global and keep growing from row to row, so the checks compare differences
    // and not absolute values.
    uint32_t resets = tfTcpStats.resetsSent;
    uint32_t established = tfTcpMib.establishedResets;
    EXPECT_EQ(tfTcpRunEvent(tcb, p, r.event), r.result) << r.what;
    EXPECT_EQ(tcb->state, r.after) << r.what;
    EXPECT_EQ(tcb->socket.sendError, r.error) << r.what;
    EXPECT_EQ(tfTcpStats.resetsSent - resets, r.resetsSent) << r.what;
    // The MIB counter follows the state that was left, not the kind of event: a local abort from
    // ESTABLISHED counts just like a received RST, while the FIN_WAIT2 row leaves it unchanged.
    bool left_established = r.state == TF_TCPS_ESTABLISHED && r.after == TF_TCPS_CLOSED;
    EXPECT_EQ(tfTcpMib.establishedResets - established, left_established ? 1u : 0u) << r.what;
    tcb->state = TF_TCPS_CLOSED;
    tfSocketRelease(&tcb->socket);
    // Drops whatever frames the row sent, so that they do not pile up in the harness.
    h.take();
  }
}

// A reset answers from the segment's acknowledgement, or from sndNxt when there is none.
TEST_F(TcpStateFixture, ResetSequenceComesFromTheSegmentOrSndNxt) {
  // The peer's broadcast ARP request teaches the stack its MAC address, so a reset can leave at
  // once. Otherwise the one frame captured could be an ARP request of our own. The take() that
  // follows discards the ARP reply.
  h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, kNode)));
  h.take();
  struct Row {
    const char* what;
    uint8_t event;
    uint8_t flags;  // 0: no segment
    uint32_t seq, ack;
    uint8_t flagsSent;
  } rows[] = {
      {"abort resets from sndNxt", TF_TCPE_ABORT, 0, 5555, 0, 0x04},
      {"SYN when established: sequence = its ACK", TF_TCPE_SYN, 0x12, 7777, 0, 0x04},
  };
  for (auto& r : rows) {
    TcpControlBlock* tcb = block();
    tcb->state = TF_TCPS_ESTABLISHED;
    // Differs from the 7777 acknowledged by the segment, so the sequence in the reset shows which
    // of the two sources was used.
    tcb->sndNxt = 5555;
    NetPacket* p = r.flags ? segment(r.flags, 100, 7777) : nullptr;
    EXPECT_EQ(tfTcpRunEvent(tcb, p, r.event), 0) << r.what;
    tfSocketRelease(&tcb->socket);
    std::vector<Bytes> out = h.take();
    ASSERT_EQ(out.size(), 1u) << r.what;
    // Skips the 14-byte Ethernet header, then 20 bytes of IP header without options. Byte 9 of the
    // IP header is the protocol, 6 for TCP.
    const uint8_t* ip = out[0].data() + 14;
    const uint8_t* t = ip + 20;
    EXPECT_EQ(ip[9], 6) << r.what;
    EXPECT_EQ(tfGet32(ip + 12), kNode) << r.what;
    EXPECT_EQ(tfGet32(ip + 16), kPeer) << r.what;
    EXPECT_EQ(tfGet16(t), 5000) << r.what;
    EXPECT_EQ(tfGet16(t + 2), 40000) << r.what;
    EXPECT_EQ(tfGet32(t + 4), r.seq) << r.what;
    EXPECT_EQ(tfGet32(t + 8), r.ack) << r.what;
    EXPECT_EQ(t[13], r.flagsSent) << r.what;
    // The TCP checksum also covers a pseudo header of both addresses, a zero byte, the protocol
    // and the TCP length, here 20. tfSum returns the complemented sum, so the XOR turns the first
    // result back into a running sum to continue from; over a segment with a correct checksum the
    // final result is 0.
    uint8_t pseudo[12];
    tfPut32(pseudo, kNode);
    tfPut32(pseudo + 4, kPeer);
    pseudo[8] = 0;
    pseudo[9] = 6;
    tfPut16(pseudo + 10, 20);
    EXPECT_EQ(tfSum(t, 20, tfSum(pseudo, 12) ^ 0xFFFF), 0) << r.what << ": checksum";
  }
}

// An abort whose reset finds no buffer still closes the connection; the lost reset is counted.
TEST_F(TcpStateFixture, AbortWithoutBuffersStillCloses) {
  TcpControlBlock* tcb = block();
  tcb->state = TF_TCPS_ESTABLISHED;
  uint32_t lost = tfTcpStats.resetsLost;
  // Exhaust packet records and the heap, so that the reset cannot be built.
  std::vector<NetPacket*> held;
  // The heap is made to fail before the loop, so that the loop ends once the remaining packet
  // records are taken.
  tfHostPortFailHeapAfter(0);
  while (NetPacket* p = tfPacketAlloc(64, 20, 0)) held.push_back(p);
  EXPECT_EQ(tfTcpRunEvent(tcb, nullptr, TF_TCPE_ABORT), 0);
  // Heap and packets are given back before the checks and the release, so only the abort itself
  // runs without memory.
  tfHostPortFailHeapAfter(-1);
  for (NetPacket* p : held) tfPacketFree(p);
  EXPECT_EQ(tcb->state, TF_TCPS_CLOSED);
  EXPECT_EQ(tfTcpStats.resetsLost - lost, 1u);
  EXPECT_TRUE(tcb->socket.stateFlags & TF_SS_NO_SEND);
  tfSocketRelease(&tcb->socket);
}

TEST_F(TcpStateFixture, FinMovesToTheNextStateAndIsAcknowledged) {
  // From FIN_WAIT1 the record goes to CLOSING and not to TIME_WAIT, because our own FIN has not
  // been acknowledged yet. FIN_WAIT2, where it has been, is covered by the TIME_WAIT test below.
  struct Row {
    uint8_t state, after;
  } rows[] = {
      {TF_TCPS_ESTABLISHED, TF_TCPS_CLOSE_WAIT},
      {TF_TCPS_FIN_WAIT1, TF_TCPS_CLOSING},
      {TF_TCPS_SYN_RECV, TF_TCPS_CLOSE_WAIT},
  };
  for (auto& r : rows) {
    TcpControlBlock* tcb = block();
    tcb->state = r.state;
    tcb->rcvNxt = 9000;
    EXPECT_EQ(tfTcpRunEvent(tcb, nullptr, TF_TCPE_FIN), 0) << tfTcpStateNames[r.state];
    EXPECT_EQ(tcb->state, r.after) << tfTcpStateNames[r.state];
    // A FIN takes one sequence number, so the next byte expected moves from 9000 to 9001 although
    // no data arrived.
    EXPECT_EQ(tcb->rcvNxt, 9001u);
    EXPECT_TRUE(tcb->flags & TF_TCPF_ACK_NOW);
    EXPECT_TRUE(tcb->socket.stateFlags & 0x0800) << "the peer has finished sending";
    tcb->state = TF_TCPS_CLOSED;
    tfSocketRelease(&tcb->socket);
  }
}

// FIN in FIN_WAIT2 starts TIME_WAIT, which lasts 60 s from the last FIN the peer sent again;
// the timer keeps the record alive after its user let go, and frees it at the end.
TEST_F(TcpStateFixture, TimeWaitLastsFromTheLastDuplicateFin) {
  // The second row restarts the wait: a FIN at 30000 ms plus 60000 ms gives 90000 ms.
  struct Row {
    const char* what;
    uint32_t duplicateFinAtMs;  // 0: none
    uint32_t closedAtMs;
  } rows[] = {
      {"no duplicate FIN", 0, 60000},
      {"duplicate FIN at 30 s", 30000, 90000},
  };
  for (auto& r : rows) {
    uint32_t sockets = tfSocketCounts.tcpSockets;
    TcpControlBlock* tcb = block();
    tcb->state = TF_TCPS_FIN_WAIT2;
    tcb->rcvNxt = 9000;
    tcb->sndMax = tcb->sndNxt = 500;
    ASSERT_EQ(tfTcpRunEvent(tcb, nullptr, TF_TCPE_FIN), 0) << r.what;
    ASSERT_EQ(tcb->state, TF_TCPS_TIME_WAIT) << r.what;
    // block() hands the record over locked. The lock is let go while the clock advances, so that
    // the timer can work on the record, and taken again for each direct call.
    tfUnlock(&tcb->socket.lock);
    uint32_t elapsed = 0;
    // Takes times counted from the start of TIME_WAIT and advances by the difference. The times
    // must rise, since the subtraction is unsigned. In the second row the steps are 30000, 59990
    // and 20 ms.
    auto run_to = [&](uint32_t ms) {
      FrameHarness::advanceMs(ms - elapsed);
      elapsed = ms;
    };
    if (r.duplicateFinAtMs) {
      run_to(r.duplicateFinAtMs);
      tfLock(&tcb->socket.lock);
      // The FIN sent again carries the sequence of the first one.
      EXPECT_EQ(tfTcpRunEvent(tcb, segment(0x11, 9000, 500), TF_TCPE_ACK), 0) << r.what;
      // A repeated FIN suggests that the peer missed our last acknowledgement, so it must be sent
      // again. The segment (flags 0x11, FIN and ACK) goes in as an ACK event, and its sequence
      // 9000 lies below rcvNxt, which is already 9001.
      EXPECT_TRUE(tcb->flags & TF_TCPF_ACK_NOW) << r.what;
      tfUnlock(&tcb->socket.lock);
    }
    run_to(r.closedAtMs - 10);
    EXPECT_EQ(tcb->state, TF_TCPS_TIME_WAIT) << r.what << " just before the end";
    run_to(r.closedAtMs + 10);
    // The record may still be read after the wait has ended, because the test has not released it
    // yet.
    EXPECT_EQ(tcb->state, TF_TCPS_CLOSED) << r.what;
    tfLock(&tcb->socket.lock);
    tfSocketRelease(&tcb->socket);
    FrameHarness::ticks(2);  // the timer list lets go of the finished timer
    EXPECT_EQ(tfSocketCounts.tcpSockets, sockets) << r.what << ": the record was freed";
    h.take();
  }
}

// The acknowledgement of our SYN must lie in (iss, sndMax]; otherwise a reset answers it and
// the connection stays where it was.
TEST_F(TcpStateFixture, AcknowledgementOfTheSynIsChecked) {
  h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, kNode)));
  h.take();
  // With iss 1000 and sndMax 1001 the only acceptable acknowledgement is 1001. The lower end is
  // excluded, as 1000 would acknowledge nothing.
  struct Row {
    const char* what;
    uint32_t ack;
    int32_t result;
    size_t resets;
  } rows[] = {
      {"ACK of the SYN", 1001, 0, 0},
      {"ACK of iss itself", 1000, 222, 1},
      {"ACK above sndMax", 1002, 222, 1},
      {"ACK far below", 10, 222, 1},
  };
  for (auto& r : rows) {
    TcpControlBlock* tcb = block();
    tcb->state = TF_TCPS_SYN_SENT;
    tcb->iss = tcb->sndUna = 1000;
    tcb->sndNxt = tcb->sndMax = 1001;
    EXPECT_EQ(tfTcpRunEvent(tcb, segment(0x10, 7000, r.ack), TF_TCPE_ACK), r.result) << r.what;
    // Even the good acknowledgement leaves the state alone: the segment has no SYN, and the
    // connection cannot be established before the peer's SYN arrives.
    EXPECT_EQ(tcb->state, TF_TCPS_SYN_SENT) << r.what;
    std::vector<Bytes> out = h.take();
    ASSERT_EQ(out.size(), r.resets) << r.what;
    if (r.resets) {
      // 34 is the Ethernet header of 14 bytes plus the IP header of 20.
      const uint8_t* t = out[0].data() + 34;
      EXPECT_EQ(t[13], 0x04) << r.what;
      EXPECT_EQ(tfGet32(t + 4), r.ack) << r.what << ": the reset's sequence is the ACK";
    }
    tcb->state = TF_TCPS_CLOSED;
    tfSocketRelease(&tcb->socket);
  }
}

TEST_F(TcpStateFixture, AbortReportsItsErrorOrTheLastTransientOne) {
  // softError holds a transient error noted earlier. It replaces a time-out, since it says more
  // about the cause: 260 with 265 pending is reported as 265. A 254 stands even when 265 is
  // pending.
  struct Row {
    const char* what;
    uint8_t state;
    int32_t error, softError;
    uint16_t reported;
  } rows[] = {
      {"user abort", TF_TCPS_ESTABLISHED, 254, 0, 254},
      {"time-out", TF_TCPS_ESTABLISHED, 260, 0, 260},
      {"time-out after host unreachable", TF_TCPS_SYN_SENT, 260, 265, 265},
      {"reset is not replaced", TF_TCPS_FIN_WAIT1, 254, 265, 254},
  };
  for (auto& r : rows) {
    TcpControlBlock* tcb = block();
    tcb->state = r.state;
    tcb->softError = r.softError;
    EXPECT_EQ(tfTcpAbortWith(tcb, r.error), 0) << r.what;
    EXPECT_EQ(tcb->state, TF_TCPS_CLOSED) << r.what;
    EXPECT_EQ(tcb->socket.receiveError, r.reported) << r.what;
    EXPECT_EQ(tcb->closeError, 0) << r.what << ": reported once";
    tfSocketRelease(&tcb->socket);
    h.take();
  }
}

TEST_F(TcpStateFixture, ReceiveCheck) {
  // FIN_WAIT2 may still receive, because only our own side has finished sending. In CLOSE_WAIT the
  // peer has finished, so the answer is 258, the same as when the socket's receive side is shut by
  // flag.
  struct Row {
    uint8_t state;
    uint16_t stateFlags;
    int32_t result;
  } rows[] = {
      {TF_TCPS_ESTABLISHED, 0, 0},
      {TF_TCPS_FIN_WAIT2, 0, 0},
      {TF_TCPS_CLOSE_WAIT, 0, 258},
      {TF_TCPS_CLOSED, 0, 257},
      {TF_TCPS_ESTABLISHED, TF_SS_NO_RECEIVE, 258},
  };
  for (auto& r : rows) {
    TcpControlBlock* tcb = block();
    tcb->state = r.state;
    tcb->socket.stateFlags |= r.stateFlags;
    EXPECT_EQ(tfTcpReceiveCheck(tcb), r.result) << tfTcpStateNames[r.state];
    tcb->state = TF_TCPS_CLOSED;
    tfSocketRelease(&tcb->socket);
  }
}
}  // namespace

namespace {
// An active open meeting a bound record of its own four-tuple: only a TIME_WAIT record gives
// way (closed, out of the tree, the new connection's sequence beyond its last one); any other
// state keeps the four-tuple and the new record gets no sequence from it.
TEST_F(TcpStateFixture, OnlyTimeWaitGivesItsFourTupleToAnActiveOpen) {
  const uint8_t states[] = {TF_TCPS_SYN_SENT,  TF_TCPS_SYN_RECV,   TF_TCPS_ESTABLISHED,
                            TF_TCPS_CLOSE_WAIT, TF_TCPS_FIN_WAIT1, TF_TCPS_CLOSING,
                            TF_TCPS_LAST_ACK,   TF_TCPS_FIN_WAIT2,  TF_TCPS_TIME_WAIT};
  for (uint8_t state : states) {
    SCOPED_TRACE(tfTcpStateNames[state]);
    TcpControlBlock* old = block();
    old->socket.optionFlags |= TF_SO_REUSEADDR;
    old->state = state;
    old->sndNxt = 1000;
    // Puts the old record in the tree, where the active open looks for its four-tuple. Both
    // records get the same addresses and ports from block().
    ASSERT_EQ(tfSocketBindInsert(&old->socket, 0x1000 | TF_TREE_REUSE), 0);
    // The take-over is given only the new record and has to find the old one itself, so the old
    // one must not stay locked here.
    tfUnlock(&old->socket.lock);
    TcpControlBlock* tcb = block();
    bool time_wait = state == TF_TCPS_TIME_WAIT;
    EXPECT_EQ(tfTcpTakeOverTimeWait(tcb, kNode), time_wait ? 1 : 0);
    // With sndNxt at 1000 the new iss must lie between 3500 and 36267. Unsigned subtraction also
    // makes a value below 1000 fail, as it wraps to a huge difference.
    if (time_wait) {
      // 250 per ms of the 10 ms tick, then up to 15 random bits.
      EXPECT_GE(tcb->iss - 1000u, 2500u);
      EXPECT_LE(tcb->iss - 1000u, 2500u + 0x7FFFu);
    } else {
      EXPECT_EQ(tcb->iss, 0u);
    }
    tfSocketRelease(&tcb->socket);
    tfLock(&old->socket.lock);
    EXPECT_EQ(old->state, time_wait ? uint8_t{TF_TCPS_CLOSED} : state);
    EXPECT_EQ((old->socket.stateFlags & TF_SS_IN_TREE) != 0, !time_wait);
    // A record that kept its four-tuple is still linked and must leave the tree before it is
    // released; the take-over has already unlinked the TIME_WAIT one.
    if (!time_wait) tfSocketUnbind(&old->socket, 0);
    tfSocketRelease(&old->socket);
  }
}
}  // namespace

namespace {
// What the peer says it holds: only blocks within what was sent and not yet acknowledged are
// kept, overlapping ones merge, and past 64 separate blocks new ones are passed over.  The heap
// the list takes shows what it holds.
TEST_F(TcpStateFixture, PeerBlocksAreKeptWithinWhatWasSentAndBounded) {
  TcpControlBlock* tcb = block();
  tcb->sndUna = 1000;
  tcb->sndMax = 101000;
  TcpParsedOptions o{};
  o.present = TF_TCPOPT_SACK;
  o.sackBlocks = 1;
  auto take = [&](uint32_t first, uint32_t end) {
    o.sack[0][0] = first;
    o.sack[0][1] = end;
    tfTcpTakePeerSack(tcb, &o);
  };
  // Measured after the record itself was allocated, so that later differences come from the list
  // nodes alone.
  uint64_t empty = tfHostPortHeapInUse();
  tcb->options &= static_cast<uint16_t>(~TF_TCPO_SACK);
  take(1000, 2000);  // SACK not agreed
  EXPECT_EQ(tfHostPortHeapInUse(), empty);
  tcb->options |= TF_TCPO_SACK;
  // In order: starts below sndUna, ends beyond sndMax, is empty, runs backwards. Each must be
  // refused without taking memory.
  const uint32_t outside[][2] = {{500, 1500}, {100500, 101500}, {2000, 2000}, {3000, 2000}};
  for (const auto& b : outside) {
    take(b[0], b[1]);
    EXPECT_EQ(tfHostPortHeapInUse(), empty) << b[0] << ":" << b[1];
  }
  take(1000, 2000);
  uint64_t one = tfHostPortHeapInUse() - empty;
  ASSERT_GT(one, 0u);
  take(1500, 2500);  // merges with the first
  EXPECT_EQ(tfHostPortHeapInUse(), empty + one);
  // Adds 63 blocks of 50 with gaps of 50, from 3100:3150 to 9300:9350. Together with the merged
  // 1000:2500 that makes exactly 64.
  for (uint32_t k = 1; k < 64; ++k) take(3000 + 100 * k, 3050 + 100 * k);
  EXPECT_EQ(tfHostPortHeapInUse(), empty + 64 * one);
  // These lie within what was sent and touch no held block, so the only ground for passing them
  // over is the full list.
  for (uint32_t k = 0; k < 100; ++k) take(20000 + 100 * k, 20050 + 100 * k);
  EXPECT_EQ(tfHostPortHeapInUse(), empty + 64 * one);
  // 3120:3220 overlaps 3100:3150 and 3200:3250. The three become 3100:3250, which frees one node
  // and leaves 63; a merge needs no new node and so works at the limit.
  take(3120, 3220);  // still merges, here two held blocks into one
  EXPECT_EQ(tfHostPortHeapInUse(), empty + 63 * one);
  tfTcpFreeSackList(tcb, 1);
  EXPECT_EQ(tfHostPortHeapInUse(), empty);
  tfSocketRelease(&tcb->socket);
}
}  // namespace

TEST_F(TcpStateFixture, SackRemoveUnlinksOneNodeWhereverItStands) {
  struct Row { const char* what; int32_t position; std::vector<uint32_t> left; } rows[] = {
      {"the head (the newest)", 0, {2000, 1000}},
      {"the middle", 1, {3000, 1000}},
      {"the tail (the oldest)", 2, {3000, 2000}},
  };
  for (auto& r : rows) {
    TcpControlBlock* tcb = block();
    uint64_t empty = tfHostPortHeapInUse();
    // The blocks are 100 long and 900 apart, so they stay three nodes. New ones go in at the head,
    // which gives the order 3000, 2000, 1000.
    for (uint32_t first : {1000u, 2000u, 3000u}) tfTcpSackAdd(tcb, first, first + 100, 0);
    void* node = tcb->sackLists[0];
    for (int32_t i = 0; i < r.position; ++i) node = *static_cast<void**>(node);  // `next` comes first
    tfTcpSackRemove(tcb, node, 0);
    // Has room for more than the two blocks expected, so a node that was not removed shows up in
    // the count.
    uint32_t blocks[4][2];
    uint32_t n = tfTcpSackBlocks(tcb, blocks, 4);
    ASSERT_EQ(n, r.left.size()) << r.what;
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(blocks[i][0], r.left[i]) << r.what;
    // The list stays linked both ways: trimming the rest empties it and frees every node.
    tfTcpSackTrim(tcb, 0, 10000, 0);
    EXPECT_EQ(tcb->sackLists[0], nullptr) << r.what;
    EXPECT_EQ(tfHostPortHeapInUse(), empty) << r.what;
    tfSocketRelease(&tcb->socket);
  }
}

TEST(TcpSum16, SumsBigEndianWordsWithEndAroundCarry) {
  // First row: the words add up to 0x2DDF0, and folding the carry gives 0xDDF0 + 2 = 0xDDF2. Third
  // row: 0x1FFFF folds to 0x10000, which needs a second fold to reach 1. Second row: 0x1234 +
  // 0x5600 = 0x6834. The result is the plain sum, not its complement.
  struct Row { const char* what; Bytes data; uint16_t sum; } rows[] = {
      {"the worked example of RFC 1071", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0xDDF2},
      {"an odd last byte is a word's high byte", {0x12, 0x34, 0x56}, 0x6834},
      {"a carry that one fold leaves beyond sixteen bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}, 0x0001},
      {"nothing", {}, 0},
      {"a pseudo header: two addresses, zero, protocol 6",
       {192, 0, 2, 10, 192, 0, 2, 11, 0, 6, 0, 0}, static_cast<uint16_t>(0xC000 + 0x020A + 0xC000 + 0x020B + 6 - 0xFFFF)},
  };
  for (auto& r : rows) EXPECT_EQ(tfTcpSum16(r.data.data(), static_cast<uint32_t>(r.data.size())), r.sum) << r.what;
}
