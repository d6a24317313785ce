// The scripted TCP runner: parses each line, feeds the peer's segments through the frame
// harness, compares the node's segments field by field, and drives the socket calls.
#include "tests/unit/tcpip/tcp_script.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <sstream>
#include <vector>

#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/transport/tf_tcp.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kPeer = ip4(192, 0, 2, 1);
constexpr uint32_t kPeerIsn = 1000000;
constexpr uint16_t kPeerPort = 40000;
constexpr uint32_t kRouter = ip4(192, 0, 2, 254);
constexpr uint32_t kFarPeer = ip4(198, 51, 100, 1);

struct Segment {
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0, length = 0;
  uint32_t window = 0;
  uint32_t headerLength = 0;
  uint16_t sport = 0, dport = 0;
  bool hasMss = false, hasWscale = false, hasSackOk = false, hasTs = false;
  uint32_t mss = 0, wscale = 0, tsVal = 0, tsEcr = 0;
  uint32_t sackBlocks = 0;
  uint16_t urgent = 0;
  Bytes payload;
};

std::string flagText(uint8_t f) {
  std::string s;
  if (f & 0x02) s += 'S';
  if (f & 0x01) s += 'F';
  if (f & 0x04) s += 'R';
  if (f & 0x08) s += 'P';
  if (f & 0x10) s += '.';
  if (f & 0x20) s += 'U';
  return s.empty() ? "-" : s;
}

struct Runner {
  FrameHarness h;
  uint32_t isn = 0;  // ours, learned from our first SYN
  bool haveIsn = false;
  uint32_t oldIsn = 0;          // the ISN before `again` (a later connection of the same ports)
  int32_t earlier = -1;         // the socket before the last `socket` call
  uint32_t markedRecords = 0;   // TCP records in existence at `mark`
  uint32_t lastTsVal = 0;  // the node's last timestamp value
  int32_t fd = -1, listener = -1, conn = -1;
  std::deque<Bytes> pending;  // the node's segments not yet matched
  std::string error;
  uint32_t peerStamp = 1;  // the peer's timestamp clock
  uint32_t sentBytes = 0;  // bytes written by send calls (for content checks)
  int32_t urgentRead = -1;  // the last out-of-band byte read
  uint16_t urgentIn = 0;    // the urgent pointer of the segment being injected
  std::thread closer;  // a lingering close, which blocks until the connection ends or time runs out
  std::atomic<bool> closerDone{false};
  int32_t closerResult = 0;

  std::thread sender;  // a blocking zero-copy send, which waits for room while the script goes on
  std::atomic<bool> senderDone{false};
  int32_t senderResult = 0;

  ~Runner() {
    if (closer.joinable()) closer.join();
    if (sender.joinable()) sender.join();
  }

  std::string describe(const Segment& s, bool ours) const {
    char b[256];
    uint32_t seq = ours ? s.seq - isn : s.seq - kPeerIsn;
    uint32_t ack = ours ? s.ack - kPeerIsn : s.ack - isn;
    std::snprintf(b, sizeof b, "%s %u:%u(%u) ack %u win %u hl %u%s%s%s%s", flagText(s.flags).c_str(),
                  seq, seq + s.length, s.length, (s.flags & 0x10) ? ack : 0, s.window,
                  s.headerLength, s.hasMss ? " mss" : "", s.hasWscale ? " wscale" : "",
                  s.hasSackOk ? " sackOK" : "", s.hasTs ? " TS" : "");
    std::string r = b;
    if (s.sackBlocks) r += " sack" + std::to_string(s.sackBlocks);
    if (s.urgent) r += " urg " + std::to_string(s.urgent);
    return r;
  }

  void collect() {
    bool again = true;
    while (again) {
      again = false;
      for (Bytes& f : h.take()) again |= take(f);
    }
  }
  // Keeps a TCP segment of the node; answers its ARP requests for the peer (its entry ages out
  // during long scripts).  True when the answer may have released queued segments.
  bool take(const Bytes& f) {
    if (f.size() >= 14 + 28 && tfGet16(&f[12]) == 0x0806) {
      uint32_t target = tfGet32(&f[38]);
      if (tfGet16(&f[20]) == 1 && (target == kPeer || target == kRouter)) {
        h.receive(tfEther(h.mac, kPeerMac, 0x0806, tfArp(2, kPeerMac, target, h.mac, kNode)));
        return true;
      }
      if (tfGet16(&f[20]) == 1 && target == otherRouter && otherRouter) {
        uint8_t mac[6];
        routerMac(target, mac);
        h.receive(tfEther(h.mac, mac, 0x0806, tfArp(2, mac, target, h.mac, kNode)));
        return true;
      }
      return false;
    }
    {
      if (f.size() < 14 + 20 || tfGet16(&f[12]) != 0x0800) return false;
      if (f[14 + 9] != 6) return false;
      pending.push_back(f);
    }
    return false;
  }

  bool parseOut(const Bytes& f, Segment* s, std::string* why) {
    const uint8_t* ip = &f[14];
    uint32_t ihl = (ip[0] & 0x0F) * 4u;
    uint32_t total = tfGet16(ip + 2);
    if (tfSum(ip, ihl) != 0) {
      *why = "bad IPv4 header checksum";
      return false;
    }
    const uint8_t* t = ip + ihl;
    uint32_t tl = total - ihl;
    uint32_t src = tfGet32(ip + 12), dst = tfGet32(ip + 16);
    uint32_t sum = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 6 + tl;
    if (tfSum(t, tl, sum) != 0) {
      *why = "bad TCP checksum";
      return false;
    }
    s->sport = tfGet16(t);
    s->dport = tfGet16(t + 2);
    s->seq = tfGet32(t + 4);
    s->ack = tfGet32(t + 8);
    s->headerLength = (t[12] >> 4) * 4u;
    s->flags = t[13];
    s->window = tfGet16(t + 14);
    s->urgent = tfGet16(t + 18);
    s->length = tl - s->headerLength;
    s->payload.assign(t + s->headerLength, t + tl);
    TcpParsedOptions o;
    uint32_t before = tfTcpStats.badOptions;
    tfTcpParseOptions(t + 20, s->headerLength - 20, &o);
    if (o.malformed) {
      tfTcpStats.badOptions = before;
      *why = "malformed options sent";
      return false;
    }
    s->hasMss = o.present & TF_TCPOPT_MSS;
    s->mss = o.mss;
    s->hasWscale = o.present & TF_TCPOPT_WINDOW_SCALE;
    s->wscale = o.windowShift;
    s->hasSackOk = o.present & TF_TCPOPT_SACK_PERMITTED;
    s->hasTs = o.present & TF_TCPOPT_TIMESTAMP;
    s->tsVal = o.timestampValue;
    s->tsEcr = o.timestampEcho;
    s->sackBlocks = o.sackBlocks;
    return true;
  }

  static bool parseFlags(const std::string& w, uint8_t* f) {
    *f = 0;
    for (char c : w) {
      switch (c) {
        case 'S': *f |= 0x02; break;
        case 'F': *f |= 0x01; break;
        case 'R': *f |= 0x04; break;
        case 'P': *f |= 0x08; break;
        case '.': *f |= 0x10; break;
        case 'U': *f |= 0x20; break;
        default: return false;
      }
    }
    return true;
  }

  // "A:B(L)"; wildcards allowed in the start.
  static bool parseRange(const std::string& w, int64_t* start, uint32_t* length) {
    size_t c = w.find(':'), o = w.find('('), e = w.find(')');
    if (c == std::string::npos || o == std::string::npos || e == std::string::npos) return false;
    std::string a = w.substr(0, c);
    *start = a == "*" ? -1 : std::stoll(a);
    *length = static_cast<uint32_t>(std::stoul(w.substr(o + 1, e - o - 1)));
    return true;
  }

  uint32_t pattern(uint32_t offset) const { return (offset * 7 + 3) & 0xFF; }

  // A second router on the link (set by `reroute`), with a MAC address ending in its last octet.
  uint32_t otherRouter = 0;
  static void routerMac(uint32_t address, uint8_t* mac) {
    const uint8_t m[6] = {0x02, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(address)};
    memcpy(mac, m, 6);
  }
  Bytes lastFrame;  // the node's last segment matched by an expected line

  Bytes inbound(uint8_t flags, uint32_t seq, uint32_t ack, uint32_t length, uint32_t window,
                const Bytes& options, bool bad_sum) {
    Bytes t(20 + options.size());
    tfPut16(&t[0], peerPort);
    tfPut16(&t[2], nodePort ? nodePort : listenerPort);
    tfPut32(&t[4], seq);
    tfPut32(&t[8], ack);
    t[12] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
    t[13] = flags;
    tfPut16(&t[14], static_cast<uint16_t>(window));
    tfPut16(&t[18], urgentIn);
    std::copy(options.begin(), options.end(), t.begin() + 20);
    uint32_t rel = seq - kPeerIsn - ((flags & 0x02) ? 0 : 1);
    for (uint32_t i = 0; i < length; ++i) t.push_back(static_cast<uint8_t>(pattern(rel + i)));
    uint32_t sum = (peer >> 16) + (peer & 0xFFFF) + (kNode >> 16) + (kNode & 0xFFFF) + 6 +
                   static_cast<uint32_t>(t.size());
    uint16_t c = tfSum(t.data(), t.size(), sum);
    tfPut16(&t[16], bad_sum ? static_cast<uint16_t>(c ^ 0x1234) : c);
    Ip4 ip;
    ip.protocol = 6;
    ip.source = peer;
    ip.destination = kNode;
    return tfEther(h.mac, kPeerMac, 0x0800, tfIp(ip, t));
  }
  uint16_t listenerPort = 80;
  uint16_t peerPort = kPeerPort;
  uint32_t peer = kPeer;
  uint16_t nodePort = 0;  // the port of an active open, learned from its SYN

  bool fail(const std::string& line, const std::string& why) {
    error = "script line: " + line + "\n  " + why;
    return false;
  }

  // Advances the clock by `ms`; a segment of the node seen before the end (less one tick) is
  // early when the line expects one.
  bool advance(uint32_t ms, bool expecting, const std::string& line) {
    uint32_t ticks = ms / 10;
    for (uint32_t i = 0; i < ticks; ++i) {
      FrameHarness::ticks(1);
      collect();
      if (expecting && !pending.empty() && i + 4 < ticks) {
        Segment s;
        std::string why;
        parseOut(pending.front(), &s, &why);
        return fail(line, "segment came early, " + std::to_string((ticks - i - 1) * 10) +
                              " ms before its time: " + describe(s, true));
      }
    }
    if (expecting) {
      for (int i = 0; i < 3 && pending.empty(); ++i) {
        FrameHarness::ticks(1);
        collect();
      }
    }
    return true;
  }

  int32_t current() const { return conn >= 0 ? conn : fd; }

  TcpControlBlock* lockBlock(int32_t d) {
    StackSocket* s = tfSocketFromDescriptor(d);
    return reinterpret_cast<TcpControlBlock*>(s);
  }

  bool call(const std::vector<std::string>& w, const std::string& line) {
    if (w.empty()) return fail(line, "empty call");
    size_t eq = 0;
    bool want_result = false, want_error = false;
    int64_t result_wanted = 0, error_wanted = 0;
    std::vector<std::string> args;
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i] == "=" && i + 1 < w.size()) {
        want_result = true;
        result_wanted = std::stoll(w[++i]);
      } else if (w[i] == "err" && i + 1 < w.size()) {
        want_error = true;
        error_wanted = std::stoll(w[++i]);
      } else {
        args.push_back(w[i]);
      }
    }
    (void)eq;
    auto arg = [&](size_t i, int64_t d) { return i < args.size() ? std::stoll(args[i]) : d; };
    const std::string& op = w[0];
    int32_t r = 0;
    int32_t d = current();
    uint8_t addr[16];
    if (op == "socket") {
      earlier = fd;
      r = fd = tfSocket(2, 1, 6);
      if (fd >= 0) setNonBlocking(fd);
      d = fd;
    } else if (op == "bind") {
      // bind same: the local port of the last active open.
      bool same = !args.empty() && args[0] == "same";
      tfSocketAddressPut(addr, same ? nodePort : static_cast<uint16_t>(arg(0, 80)), 0);
      r = tfBind(fd, addr, 16);
      d = fd;
    } else if (op == "listen") {
      listenerPort = static_cast<uint16_t>(arg(0, 80));
      tfSocketAddressPut(addr, listenerPort, 0);
      r = tfBind(fd, addr, 16);
      if (r == 0) r = tfListen(fd, static_cast<int32_t>(arg(1, 5)));
      listener = fd;
      d = fd;
    } else if (op == "connect") {
      listenerPort = 0;
      tfSocketAddressPut(addr, static_cast<uint16_t>(arg(0, kPeerPort)), peer);
      r = tfConnect(d, addr, 16);
    } else if (op == "accept") {
      int32_t len = 16;
      r = tfAccept(listener, addr, &len);
      d = listener;
      if (r >= 0) {
        conn = r;
        setNonBlocking(conn);
      }
    } else if (op == "use") {
      if (args.empty()) return fail(line, "use what");
      if (w[1] == "listener") conn = -1, fd = listener;
      if (w[1] == "earlier") conn = -1, fd = earlier;
      return true;
    } else if (op == "again") {
      // Our next SYN starts a new connection: its ISN is learned afresh (isnstep compares).
      oldIsn = isn;
      haveIsn = false;
      return true;
    } else if (op == "mark") {
      markedRecords = tfSocketCounts.tcpSockets;
      return true;
    } else if (op == "owner" || op == "tuple") {
      // owner: the record the lookup tree holds for this connection's four-tuple is the
      // current socket's; tuple STATE: that record is in STATE ("none": there is none).
      StackSocket* o = tfSocketLookup(6, kNode, nodePort ? nodePort : listenerPort, peer, kPeerPort,
                                      0x1000 | TF_LOOKUP_NO_ANY);
      std::string state = o ? tfTcpStateNames[reinterpret_cast<TcpControlBlock*>(o)->state] : "none";
      if (o) tfSocketRelease(o);  // compared as a pointer only from here on
      TcpControlBlock* tcb = lockBlock(d);
      bool same = o && tcb && o == &tcb->socket;
      if (tcb) tfSocketRelease(&tcb->socket);
      if (op == "owner" && !same) return fail(line, "the four-tuple belongs to another record (" + state + ")");
      if (op == "tuple" && (args.empty() || state != args[0])) return fail(line, "the four-tuple's record is " + state);
      return true;
    } else if (op == "send") {
      uint32_t n = static_cast<uint32_t>(arg(0, 0));
      Bytes data(n);
      for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(pattern(sentBytes + i));
      r = tfSend(d, data.data(), static_cast<int32_t>(n), 0);
      if (r > 0) sentBytes += static_cast<uint32_t>(r);
    } else if (op == "recv") {
      uint32_t n = static_cast<uint32_t>(arg(0, 0));
      Bytes data(n ? n : 1);
      r = tfRecv(d, data.data(), static_cast<int32_t>(n), 0);
      if (r > 0) {
        for (int32_t i = 0; i < r; ++i) {
          if (data[i] != pattern(recvBytes + static_cast<uint32_t>(i)))
            return fail(line, "received byte " + std::to_string(recvBytes + i) + " differs");
        }
        recvBytes += static_cast<uint32_t>(r);
      }
    } else if (op == "skip") {
      // skip N: the next N bytes of the peer's stream are not read (an urgent byte taken out).
      recvBytes += static_cast<uint32_t>(arg(0, 1));
      return true;
    } else if (op == "sendoob") {
      uint32_t n = static_cast<uint32_t>(arg(0, 0));
      Bytes data(n);
      for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(pattern(sentBytes + i));
      r = tfSend(d, data.data(), static_cast<int32_t>(n), 0x01);
      if (r > 0) sentBytes += static_cast<uint32_t>(r);
    } else if (op == "sendmsg" || op == "sendub") {
      // sendmsg N1 N2 ...: one message gathered from entries of those lengths; sendub N [oob]:
      // one user buffer of N bytes (out of band with `oob`), which must then lie in the send
      // queue itself, not in a copy.  Both carry the next bytes of the pattern.
      std::vector<Bytes> parts;
      std::vector<TfIoVec> vector;
      uint32_t at = sentBytes;
      bool oob = !args.empty() && args.back() == "oob";
      if (oob) args.pop_back();
      for (size_t i = 0; i < args.size(); ++i) {
        parts.emplace_back(static_cast<size_t>(arg(i, 0)));
        for (auto& b : parts.back()) b = static_cast<uint8_t>(pattern(at++));
      }
      if (op == "sendmsg") {
        for (auto& b : parts) vector.push_back({b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size())});
        TfMsgHdr m{};
        m.vector = vector.data();
        m.count = static_cast<int32_t>(vector.size());
        r = tfSendMsg(d, &m, 0);
      } else {
        uint8_t* data = nullptr;
        uint32_t n = parts.empty() ? 0 : static_cast<uint32_t>(parts[0].size());
        NetPacket* b = tfGetUserBuffer(n ? n : 1, 0, &data);
        if (!b) return fail(line, "no user buffer");
        if (n) memcpy(data, parts[0].data(), n);
        PacketDataBlock* block = b->shared;
        r = tfSendUserBuffer(d, b, static_cast<int32_t>(n), oob ? 0x01 : 0);
        if (r > 0) {
          // The queue holds the caller's block, at the caller's bytes: nothing was copied.
          TcpControlBlock* tcb = lockBlock(d);
          bool found = false;
          for (NetPacket* q = tcb ? tcb->socket.sendHead : nullptr; q; q = q->nextPacket)
            found |= q->shared == block && q->data >= data && q->data < data + n;
          if (tcb) tfSocketRelease(&tcb->socket);
          if (!found) return fail(line, "the send queue holds a copy of the user buffer");
        }
      }
      if (r > 0) sentBytes += static_cast<uint32_t>(r);
    } else if (op == "recvmsg" || op == "recvub" || op == "recvoob") {
      // recvmsg N1 N2 ...: one read scattered over entries of those lengths; recvub N: one read
      // into a buffer of the stack's; recvoob [peek]: the out-of-band byte, whose value the
      // `oob` check then holds.
      Bytes got;
      if (op == "recvmsg") {
        std::vector<Bytes> parts;
        std::vector<TfIoVec> vector;
        for (size_t i = 0; i < args.size(); ++i) parts.emplace_back(static_cast<size_t>(arg(i, 0)));
        for (auto& b : parts) vector.push_back({b.data(), static_cast<uint32_t>(b.size())});
        TfMsgHdr m{};
        uint8_t name[16] = {};
        m.name = name;
        m.nameLength = 16;
        m.vector = vector.data();
        m.count = static_cast<int32_t>(vector.size());
        r = tfRecvMsg(d, &m, 0);
        for (auto& b : parts) got.insert(got.end(), b.begin(), b.end());
        if (r >= 0 && (tfGet32(name + 4) != peer || m.nameLength != 16))
          return fail(line, "message names another peer");
        if (r >= 0) got.resize(static_cast<size_t>(r));
      } else if (op == "recvub") {
        // recvub N [whole] [peek] [own|copy]: a read into a buffer of the stack's (flag 0x400
        // with `whole`); `own` wants the receive queue's packet itself, `copy` a new one.
        NetPacket* b = nullptr;
        uint8_t* data = nullptr;
        int32_t flags = 0;
        bool own = false, copy = false;
        for (size_t i = 1; i < args.size(); ++i) {
          if (args[i] == "whole") flags |= 0x400;
          else if (args[i] == "peek") flags |= 0x02;
          else if (args[i] == "own") own = true;
          else if (args[i] == "copy") copy = true;
          else return fail(line, "recvub: unknown word " + args[i]);
        }
        TcpControlBlock* tcb = lockBlock(d);
        PacketDataBlock* head = tcb && tcb->socket.receiveHead ? tcb->socket.receiveHead->shared : nullptr;
        uint8_t* head_data = tcb && tcb->socket.receiveHead ? tcb->socket.receiveHead->data : nullptr;
        if (tcb) tfSocketRelease(&tcb->socket);
        r = tfRecvFromUserBuffer(d, &b, &data, static_cast<int32_t>(arg(0, 0)), flags, nullptr, nullptr);
        if (r > 0) {
          bool peek = (flags & 0x02) != 0;
          if (!b || !data || (!peek && b->totalLength != static_cast<uint32_t>(r)))
            return fail(line, "no buffer of the length read");
          if (own && (b->shared != head || data != head_data))
            return fail(line, "the buffer handed out is not the queued one");
          if (copy && b->shared == head) return fail(line, "the queued packet was handed out");
          got.assign(data, data + r);
          if (peek && b->shared == head) {
            // A peek at the queued packet leaves it queued and the stack's.
            if (tfFreeUserBuffer(b) == 0) return fail(line, "a peeked buffer was handed over");
          } else if (tfFreeUserBuffer(b) != 0) {
            return fail(line, "the buffer handed out is not a user buffer");
          }
        } else if (r == 0 && b) {
          return fail(line, "a buffer for the end of the stream");
        }
      } else {
        uint8_t byte = 0;
        bool peek = !args.empty() && args[0] == "peek";
        r = tfRecv(d, &byte, 1, 0x01 | (peek ? 0x02 : 0));
        if (r == 1) urgentRead = byte;
      }
      bool peeked = op == "recvub" && std::find(args.begin(), args.end(), "peek") != args.end();
      if (op != "recvoob" && r > 0) {
        for (int32_t i = 0; i < r; ++i) {
          if (got[static_cast<size_t>(i)] != pattern(recvBytes + static_cast<uint32_t>(i)))
            return fail(line, "received byte " + std::to_string(recvBytes + i) + " differs");
        }
        if (!peeked) recvBytes += static_cast<uint32_t>(r);
      }
    } else if (op == "sendubwait") {
      // sendubwait N: a blocking send of a user buffer of N bytes, left waiting for room; the
      // script goes on (segments, time steps) until `sendubdone` collects its result.
      uint32_t n = static_cast<uint32_t>(arg(0, 1));
      uint8_t* data = nullptr;
      NetPacket* b = tfGetUserBuffer(n, 0, &data);
      if (!b) return fail(line, "no user buffer");
      for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(pattern(sentBytes + i));
      TcpControlBlock* tcb = lockBlock(d);
      if (!tcb) return fail(line, "no socket");
      tcb->socket.stateFlags &= static_cast<uint16_t>(~TF_SS_NONBLOCKING);
      TfWaitQueue* queue = &tcb->socket.sendWaiters;
      tfSocketRelease(&tcb->socket);
      senderDone = false;
      sender = std::thread([this, d, b, n] {
        senderResult = tfSendUserBuffer(d, b, static_cast<int32_t>(n), 0);
        senderDone = true;
      });
      // Bounded by state: the send either waits for room or has already ended.
      while (!senderDone && __atomic_load_n(&queue->waiters, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
      collect();
      return true;
    } else if (op == "sendubdone") {
      if (!sender.joinable()) return fail(line, "no waiting send");
      sender.join();
      r = senderResult;
      if (r > 0) sentBytes += static_cast<uint32_t>(r);
      setNonBlocking(d);
    } else if (op == "queuesend") {
      // queuesend N [oob]: a packet of the next N bytes handed to the socket layer's queueing.
      uint32_t n = static_cast<uint32_t>(arg(0, 1));
      NetPacket* p = tfPacketAlloc(0, n, 0);
      if (!p) return fail(line, "no packet");
      for (uint32_t i = 0; i < n; ++i) p->data[i] = static_cast<uint8_t>(pattern(sentBytes + i));
      TcpControlBlock* tcb = lockBlock(d);
      if (!tcb) return fail(line, "no socket");
      bool oob = args.size() > 1 && args[1] == "oob";
      r = tfSocketQueueSend(&tcb->socket, p, n, oob ? 0x01 : 0);
      tfSocketRelease(&tcb->socket);
      sentBytes += n;
    } else if (op == "badub") {
      // badub KIND: a zero-copy send the call must refuse: `plain` (a packet that is no user
      // buffer, which stays the caller's), `chain` (two segments), `long` (more than the buffer
      // holds), `zero` and `minus` lengths, `to` (the datagram form on a stream), `flags`.
      std::string kind = args.empty() ? "" : args[0];
      uint8_t* data = nullptr;
      NetPacket* b = tfGetUserBuffer(64, 0, &data);
      if (!b) return fail(line, "no user buffer");
      int32_t n = 64;
      int32_t flags = 0;
      if (kind == "plain") {
        tfFreeUserBuffer(b);
        b = tfPacketAlloc(0, 64, 0);
      } else if (kind == "chain") {
        b->nextSegment = tfPacketAlloc(0, 64, 0);
        b->totalLength = 128;
        b->extraSegments = 1;
        n = 128;
      } else if (kind == "long") {
        n = static_cast<int32_t>(b->shared->end - data) + 1;
      } else if (kind == "zero") {
        n = 0;
      } else if (kind == "minus") {
        n = -1;
      } else if (kind == "flags") {
        flags = 0x02;
      } else if (kind != "to") {
        tfFreeUserBuffer(b);
        return fail(line, "badub: unknown kind " + kind);
      }
      if (kind == "to") {
        tfSocketAddressPut(addr, kPeerPort, peer);
        r = tfSendToUserBuffer(d, b, n, flags, addr, 16);
      } else {
        r = tfSendUserBuffer(d, b, n, flags);
      }
      if (kind == "plain") {
        if (tfFreeUserBuffer(b) != -1) return fail(line, "the plain packet became a user buffer");
        tfPacketFree(b);  // still the caller's: a freed one would be caught here
      }
    } else if (op == "lingerclose") {
      // lingerclose SECONDS: a blocking close with that linger time, left waiting; the script
      // goes on (time steps, segments) until `closed` collects its result.
      TcpControlBlock* tcb = lockBlock(d);
      if (!tcb) return fail(line, "no socket");
      tcb->socket.optionFlags |= TF_SO_LINGER;
      tcb->socket.lingerSeconds = static_cast<uint16_t>(arg(0, 1));
      tcb->socket.stateFlags &= static_cast<uint16_t>(~TF_SS_NONBLOCKING);
      TfWaitQueue* queue = &tcb->socket.closeWaiters;
      tfSocketRelease(&tcb->socket);
      closerDone = false;
      closer = std::thread([this, d] {
        closerResult = tfClose(d);
        closerDone = true;
      });
      // Bounded by state: the close either waits for the connection or has already ended.
      while (!closerDone && __atomic_load_n(&queue->waiters, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
      collect();
      return true;
    } else if (op == "lingering") {
      if (!closer.joinable() || closerDone) return fail(line, "the close is not waiting (it answered " + std::to_string(closerResult) + ", error " + std::to_string(tfSocketDescriptorError(d)) + ")");
      return true;
    } else if (op == "closed") {
      if (!closer.joinable()) return fail(line, "no lingering close");
      closer.join();
      r = closerResult;
    } else if (op == "close") {
      r = tfClose(d);
    } else if (op == "shutdown") {
      r = tfShutdown(d, static_cast<int32_t>(arg(0, 1)));
    } else if (op == "option") {
      // option NAME: a TCP setting of the connection record.
      TcpControlBlock* tcb = lockBlock(d);
      if (!tcb) return fail(line, "no socket");
      std::string name = args.empty() ? "" : args[0];
      if (name == "nodelay") tcb->options |= TF_TCPO_NODELAY;
      else if (name == "keepalive") tcb->socket.optionFlags |= TF_SO_KEEPALIVE;
      else if (name == "linger0") tcb->socket.optionFlags |= TF_SO_LINGER, tcb->socket.lingerSeconds = 0;
      else if (name == "oobinline") tcb->socket.optionFlags |= TF_SO_OOBINLINE;
      else if (name == "blocking") tcb->socket.stateFlags &= static_cast<uint16_t>(~TF_SS_NONBLOCKING);
      else if (name == "rcvbuf") tcb->socket.receiveBufferSize = static_cast<uint32_t>(arg(1, 0));
      else if (name == "sndbuf") tcb->socket.sendBufferSize = static_cast<uint32_t>(arg(1, 0));
      else if (name == "sndlowat") tcb->socket.sendLowWater = static_cast<uint32_t>(arg(1, 0));
      else if (name == "nots") tcb->options &= static_cast<uint16_t>(~TF_TCPO_TIMESTAMPS);
      else if (name == "nodelayedack") tcb->delayedAckTime = 0;
      else if (name == "nocoalesce") tcb->options |= TF_TCPO_NO_COALESCE;
      else if (name == "copysmall") h.ifp->copyThreshold = static_cast<uint16_t>(arg(1, 0));
      else if (name == "reuseaddr") tcb->socket.optionFlags |= TF_SO_REUSEADDR;
      else if (name == "cwnd") tcb->cwnd = static_cast<uint32_t>(arg(1, 0));
      else if (name == "ssthresh") tcb->ssthresh = static_cast<uint32_t>(arg(1, 0));
      else {
        tfSocketRelease(&tcb->socket);
        return fail(line, "unknown option " + name);
      }
      tfSocketRelease(&tcb->socket);
      return true;
    } else if (op == "state") {
      std::string want = args.empty() ? "" : w[1];
      TcpControlBlock* tcb = lockBlock(d);
      std::string got = tcb ? tfTcpStateNames[tcb->state] : "no descriptor";
      if (tcb) tfSocketRelease(&tcb->socket);
      if (got != want) return fail(line, "state " + got + ", not " + want);
      return true;
    } else if (op == "check") {
      // check NAME OP VALUE: a value of the current connection or of TCP's counters.
      if (args.size() != 3) return fail(line, "check NAME OP VALUE");
      int64_t got = 0;
      TcpControlBlock* tcb = lockBlock(d);
      const std::string& f = args[0];
      if (f == "dropped") got = tfTcpStats.reassemblyDropped;
      else if (f == "badoptions") got = tfTcpStats.badOptions;
      else if (f == "badsums") got = tfTcpStats.badChecksums;
      else if (f == "isnstep") got = isn - oldIsn;
      else if (f == "tcpfreed") got = static_cast<int64_t>(markedRecords) - tfSocketCounts.tcpSockets;
      else if (!tcb) return fail(line, "no socket");
      else if (f == "cwnd") got = tcb->cwnd;
      else if (f == "ssthresh") got = tcb->ssthresh;
      else if (f == "sendmss") got = tcb->sendMss;
      else if (f == "queued") got = tcb->socket.queuedConnections;
      else if (f == "embryonic") got = tcb->embryonicCount;
      else if (f == "held") {
        for (NetPacket* q = tcb->reassemblyQueue; q; q = q->nextPacket) got += q->shared->end - q->shared->start;
      } else if (f == "rcvbuf") got = tcb->socket.receiveBufferSize;
      else if (f == "idle") got = tcb->idleSeconds;
      else if (f == "timers") {
        for (int k = 0; k < TF_TCPT_COUNT; ++k) got |= tcb->timers[k] ? (1 << k) : 0;
      } else if (f == "flags") got = tcb->flags;
      else if (f == "oob") got = urgentRead;
      else if (f == "mark") got = tcb->socket.urgentMark;
      else if (f == "sndwnd") got = tcb->sndWnd;
      else if (f == "backoff") got = tcb->backoff;
      else if (f == "rto") got = tcb->rto;
      else if (f == "srtt") got = tcb->srtt;
      else if (f == "rqpackets") {
        for (NetPacket* q = tcb->socket.receiveHead; q; q = q->nextPacket) ++got;
      }
      else if (f == "ttl" || f == "df" || f == "nexthop") {
        // Of the last segment matched: its TTL, its don't-fragment bit, the last octet of the
        // link-level address it was sent to.
        if (lastFrame.size() < 14 + 20) {
          tfSocketRelease(&tcb->socket);
          return fail(line, "no segment matched yet");
        }
        got = f == "ttl" ? lastFrame[14 + 8] : f == "df" ? (lastFrame[14 + 6] >> 6) & 1 : lastFrame[5];
      }
      else if (f == "iss") got = tcb->iss;
      else {
        tfSocketRelease(&tcb->socket);
        return fail(line, "unknown value " + f);
      }
      if (tcb) tfSocketRelease(&tcb->socket);
      int64_t v = std::stoll(args[2]);
      const std::string& o = args[1];
      bool ok = o == "==" ? got == v : o == "<=" ? got <= v : o == ">=" ? got >= v : o == ">" ? got > v : o == "<" ? got < v : false;
      if (!ok) return fail(line, f + " is " + std::to_string(got));
      return true;
    } else if (op == "gateway") {
      // The peer is 198.51.100.1, reached through a router (192.0.2.254, whose MAC address
      // the frames carry as the peer's).
      h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kRouter, nullptr, kNode)));
      h.take();
      peer = kFarPeer;
      r = tfRouteAdd(h.ifp, ip4(198, 51, 100, 0), 0xFFFFFF00u, kRouter, 0, 1, TF_INFINITE,
                     RouteStatic | RouteGateway, 1, 4);
      if (r) return fail(line, "route refused: " + std::to_string(r));
      return true;
    } else if (op == "reroute") {
      // reroute N: the route to the far peer now goes through 192.0.2.N instead.
      uint32_t via = ip4(192, 0, 2, static_cast<uint8_t>(arg(0, 253)));
      r = tfRouteDelete(ip4(198, 51, 100, 0), 0xFFFFFF00u, 0xFFFF);
      if (r) return fail(line, "route not deleted: " + std::to_string(r));
      otherRouter = via;
      r = tfRouteAdd(h.ifp, ip4(198, 51, 100, 0), 0xFFFFFF00u, via, 0, 1, TF_INFINITE,
                     RouteStatic | RouteGateway, 1, 4);
      if (r) return fail(line, "route refused: " + std::to_string(r));
      return true;
    } else if (op == "ttl") {
      int32_t v = static_cast<int32_t>(arg(0, 64));
      r = tfSetSockOpt(d, 0, 4, &v, 4);
    } else if (op == "icmp-fragneeded") {
      // The peer's router reports that our segment at SEQ did not fit MTU.
      uint32_t mtu = static_cast<uint32_t>(arg(0, 576));
      uint32_t seq = isn + static_cast<uint32_t>(arg(1, 1));
      Ip4 quoted;
      quoted.protocol = 6;
      quoted.source = kNode;
      quoted.destination = peer;
      Bytes tcp(8);
      tfPut16(&tcp[0], nodePort ? nodePort : listenerPort);
      tfPut16(&tcp[2], kPeerPort);
      tfPut32(&tcp[4], seq);
      Bytes q = tfIp(quoted, tcp);
      q.resize(20 + 8);
      Ip4 outer;
      outer.protocol = 1;
      outer.source = kRouter;
      outer.destination = kNode;
      h.receive(tfEther(h.mac, kPeerMac, 0x0800, tfIp(outer, tfIcmp(3, 4, mtu & 0xFFFF, q))));
      collect();
      return true;
    } else if (op == "error") {
      int32_t got = static_cast<int32_t>(tfSocketDescriptorError(d));
      if (got != arg(0, 0)) return fail(line, "descriptor error " + std::to_string(got));
      return true;
    } else {
      return fail(line, "unknown call " + op);
    }
    if (want_result && r != result_wanted)
      return fail(line, "result " + std::to_string(r) + ", not " + std::to_string(result_wanted) +
                            " (error " + std::to_string(tfSocketDescriptorError(d)) + ")");
    if (want_error && tfSocketDescriptorError(d) != error_wanted)
      return fail(line, "error " + std::to_string(tfSocketDescriptorError(d)) + ", not " +
                            std::to_string(error_wanted));
    return true;
  }
  uint32_t recvBytes = 0;

  void setNonBlocking(int32_t d) {
    StackSocket* s = tfSocketFromDescriptor(d);
    if (!s) return;
    s->stateFlags |= TF_SS_NONBLOCKING;
    tfSocketRelease(s);
  }

  // Options of an inbound segment from "<...>".
  bool parseInOptions(const std::string& text, Bytes* o, const std::string& line) {
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
      std::stringstream is(item);
      std::vector<std::string> t;
      for (std::string x; is >> x;) t.push_back(x);
      if (t.empty()) continue;
      if (t[0] == "mss" && t.size() == 2) {
        uint16_t v = static_cast<uint16_t>(std::stoul(t[1]));
        o->insert(o->end(), {2, 4, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
      } else if (t[0] == "wscale" && t.size() == 2) {
        o->insert(o->end(), {3, 3, static_cast<uint8_t>(std::stoul(t[1]))});
      } else if (t[0] == "sackOK") {
        o->insert(o->end(), {4, 2});
      } else if (t[0] == "nop") {
        o->push_back(1);
      } else if (t[0] == "TS" && t.size() == 5) {
        uint32_t val = t[2] == "*" ? peerStamp : static_cast<uint32_t>(std::stoul(t[2]));
        uint32_t ecr = t[4] == "*" ? lastTsVal : static_cast<uint32_t>(std::stoul(t[4]));
        o->insert(o->end(), {8, 10});
        for (uint32_t v : {val, ecr})
          o->insert(o->end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
      } else if (t[0] == "sack" && t.size() >= 2) {
        o->insert(o->end(), {5, static_cast<uint8_t>(2 + 8 * (t.size() - 1))});
        for (size_t i = 1; i < t.size(); ++i) {
          size_t c = t[i].find(':');
          uint32_t a = isn + static_cast<uint32_t>(std::stoul(t[i].substr(0, c)));
          uint32_t b = isn + static_cast<uint32_t>(std::stoul(t[i].substr(c + 1)));
          for (uint32_t v : {a, b})
            o->insert(o->end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                 static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        }
      } else if (t[0] == "raw") {
        for (size_t i = 1; i < t.size(); ++i) o->push_back(static_cast<uint8_t>(std::stoul(t[i], nullptr, 0)));
      } else {
        return fail(line, "unknown option " + item);
      }
    }
    while (o->size() % 4) o->push_back(1);
    return true;
  }

  bool step(const std::string& raw) {
    std::string line = raw.substr(0, raw.find('#'));
    std::string opts;
    size_t lt = line.find('<', 1), gt = line.rfind('>');
    bool has_opts = false;
    {
      std::stringstream probe(line);
      std::string a, b;
      probe >> a;
      if (a[0] == '+') probe >> b;
      else b = a;
      if ((b == "<" || b == ">") && lt != std::string::npos) {
        size_t first = line.find(b[0]);
        lt = line.find('<', first + 1);
        if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
          opts = line.substr(lt + 1, gt - lt - 1);
          line = line.substr(0, lt);
          has_opts = true;
        }
      }
    }
    std::stringstream ss(line);
    std::vector<std::string> w;
    for (std::string x; ss >> x;) w.push_back(x);
    if (w.empty()) return true;
    uint32_t ms = 0;
    if (w[0][0] == '+') {
      ms = static_cast<uint32_t>(std::stod(w[0].substr(1)) * 1000.0 + 0.5);
      w.erase(w.begin());
    }
    if (w.empty()) return advance(ms, false, raw);
    bool expecting = w[0] == ">";
    if (!advance(ms, expecting, raw)) return false;
    peerStamp += ms ? ms : 0;
    if (w[0] == "call") {
      w.erase(w.begin());
      bool ok = call(w, raw);
      collect();
      return ok;
    }
    if (w[0] == "<") return inject(w, opts, has_opts, raw);
    if (w[0] == ">") return expect(w, opts, has_opts, raw);
    return fail(raw, "unknown step");
  }

  bool inject(const std::vector<std::string>& w, const std::string& opts, bool has_opts,
              const std::string& line) {
    if (w.size() < 3) return fail(line, "incomplete segment");
    uint8_t flags;
    if (!parseFlags(w[1], &flags)) return fail(line, "bad flags");
    int64_t start;
    uint32_t length;
    if (!parseRange(w[2], &start, &length)) return fail(line, "bad range");
    uint32_t ack = 0, window = 65535;
    bool bad_sum = false;
    uint16_t port = kPeerPort;
    for (size_t i = 3; i < w.size(); ++i) {
      if (w[i] == "ack" && i + 1 < w.size()) ack = isn + static_cast<uint32_t>(std::stoul(w[++i]));
      else if (w[i] == "win" && i + 1 < w.size()) window = static_cast<uint32_t>(std::stoul(w[++i]));
      else if (w[i] == "badsum") bad_sum = true;
      else if (w[i] == "urg" && i + 1 < w.size()) urgentIn = static_cast<uint16_t>(std::stoul(w[++i]));
      else if (w[i] == "port" && i + 1 < w.size()) port = static_cast<uint16_t>(std::stoul(w[++i]));
      else return fail(line, "unknown word " + w[i]);
    }
    Bytes o;
    if (has_opts && !parseInOptions(opts, &o, line)) return false;
    peerPort = port;
    h.receive(inbound(flags, kPeerIsn + static_cast<uint32_t>(start), ack, length, window, o, bad_sum));
    urgentIn = 0;
    peerPort = kPeerPort;
    collect();
    return true;
  }

  bool expect(const std::vector<std::string>& w, const std::string& opts, bool has_opts,
              const std::string& line) {
    if (w.size() >= 2 && w[1] == "none") {
      collect();
      if (pending.empty()) return true;
      Segment s;
      std::string why;
      parseOut(pending.front(), &s, &why);
      return fail(line, "expected nothing, got " + describe(s, true));
    }
    if (pending.empty()) return fail(line, "expected a segment, none was sent");
    Bytes f = pending.front();
    pending.pop_front();
    lastFrame = f;
    Segment got;
    std::string why;
    if (!parseOut(f, &got, &why)) return fail(line, why);
    if (!haveIsn && (got.flags & 0x02)) {
      isn = got.seq;
      haveIsn = true;
      if (!(got.flags & 0x10)) nodePort = got.sport;
    }
    if (got.hasTs) lastTsVal = got.tsVal;
    auto mismatch = [&](const std::string& what) {
      return fail(line, what + "\n  expected: " + line.substr(line.find('>')) + (has_opts ? " <" + opts + ">" : "") +
                            "\n  got:      " + describe(got, true));
    };
    if (w.size() < 3) return fail(line, "incomplete segment");
    uint8_t flags;
    if (!parseFlags(w[1], &flags)) return fail(line, "bad flags");
    if (got.flags != flags) return mismatch("flags differ");
    int64_t start;
    uint32_t length;
    if (!parseRange(w[2], &start, &length)) return fail(line, "bad range");
    if (start >= 0 && got.seq - isn != static_cast<uint32_t>(start)) return mismatch("sequence differs");
    if (got.length != length) return mismatch("length differs");
    uint32_t rel = got.seq - isn - 1;
    for (uint32_t i = 0; i < got.length; ++i) {
      if (got.payload[i] != pattern(rel + i)) return mismatch("data byte " + std::to_string(i) + " differs");
    }
    for (size_t i = 3; i < w.size(); ++i) {
      if (w[i] == "ack" && i + 1 < w.size()) {
        uint32_t a = static_cast<uint32_t>(std::stoul(w[++i]));
        if (!(got.flags & 0x10) || got.ack - kPeerIsn != a) return mismatch("acknowledgement differs");
      } else if (w[i] == "win" && i + 1 < w.size()) {
        std::string v = w[++i];
        if (v != "*" && got.window != std::stoul(v)) return mismatch("window differs");
      } else if (w[i] == "urg" && i + 1 < w.size()) {
        if (got.urgent != std::stoul(w[++i])) return mismatch("urgent pointer differs");
      } else if (w[i] == "hl" && i + 1 < w.size()) {
        if (got.headerLength != std::stoul(w[++i])) return mismatch("header length differs");
      } else {
        return fail(line, "unknown word " + w[i]);
      }
    }
    if (has_opts) {
      std::stringstream ss(opts);
      std::string item;
      bool want_mss = false, want_ws = false, want_sack = false, want_ts = false, want_sackb = false;
      while (std::getline(ss, item, ',')) {
        std::stringstream is(item);
        std::vector<std::string> t;
        for (std::string x; is >> x;) t.push_back(x);
        if (t.empty()) continue;
        if (t[0] == "mss") {
          want_mss = true;
          if (t.size() > 1 && t[1] != "*" && got.mss != std::stoul(t[1])) return mismatch("MSS differs");
        } else if (t[0] == "wscale") {
          want_ws = true;
          if (t.size() > 1 && t[1] != "*" && got.wscale != std::stoul(t[1])) return mismatch("window scale differs");
        } else if (t[0] == "sackOK") {
          want_sack = true;
        } else if (t[0] == "TS") {
          want_ts = true;
          if (t.size() == 5 && t[4] != "*" && got.tsEcr != std::stoul(t[4])) return mismatch("timestamp echo differs");
        } else if (t[0] == "sack") {
          want_sackb = true;
          if (t.size() > 1 && got.sackBlocks != std::stoul(t[1])) return mismatch("SACK blocks differ");
        } else if (t[0] != "nop") {
          return fail(line, "unknown expected option " + item);
        }
      }
      if (want_mss != got.hasMss || want_ws != got.hasWscale || want_sack != got.hasSackOk ||
          want_ts != got.hasTs || want_sackb != (got.sackBlocks != 0))
        return mismatch("options differ");
    }
    return true;
  }
};
}  // namespace

TcpScriptResult tfRunTcpScript(const std::string& script) {
  Runner r;
  TcpScriptResult out;
  if (r.h.add("et0", kNode, 0xFFFFFF00u) != 0) {
    out.ok = false;
    out.message = "no interface";
    return out;
  }
  // The peer announces itself, so that no ARP exchange stands between the scripted segments.
  r.h.receive(tfEther(kBroadcastMac, kPeerMac, 0x0806, tfArp(1, kPeerMac, kPeer, nullptr, kNode)));
  r.h.take();
  std::stringstream ss(script);
  for (std::string line; std::getline(ss, line);) {
    if (!r.step(line)) {
      out.ok = false;
      out.message = r.error;
      return out;
    }
  }
  return out;
}
