// The suite runner of the TCP/IP server scenario: one table of cases, each a call sequence over
// the socket library (or, for the protocol's own rows, requests built by hand) against the
// server and the echo peer in another AddressSpace.  Each case prints one line; the last line
// says whether all passed.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/time/waiting.h"
#include "tests/machine/tcpip_server/client_support.h"

using namespace socket_protocol;

namespace {

char Why[160];

const char* Fail(const char* what, int32_t result = 0, int32_t error = -1) {
  if (error < 0) error = GetErrno();
  static const char kFormat[] = "%s (result %d, errno %d)";
  snprintf(Why, sizeof Why, kFormat, what, int(result), int(error));
  return Why;
}

#define EXPECT(condition, what, result) \
  do {                                  \
    if (!(condition)) return Fail(what, int32_t(result)); \
  } while (0)

int Udp() { return socket(AF_INET, SOCK_DGRAM, 0); }

// ---- raw requests ----------------------------------------------------------------------------

struct Raw {
  MessageBuffer In[8];
  MessageBuffer Out[4];
  uint32_t Arguments[8];
  uint32_t Inputs = 2, Outputs = 1;
  Raw(uint32_t code, std::initializer_list<uint32_t> arguments) {
    memset(Arguments, 0, sizeof Arguments);
    uint32_t i = 0;
    for (uint32_t a : arguments) Arguments[i++] = a;
    In[0] = {kBufferValue, code, 0, 0};
    In[1] = {kBufferData, uint32_t(uintptr_t(Arguments)), sizeof Arguments, 0};
    Out[0] = {kBufferValue, 0, 0, 0};
  }
  void Data(const void* p, uint32_t n) { In[Inputs++] = {kBufferData, uint32_t(uintptr_t(p)), n, 0}; }
  void Object(uint32_t o) {
    while (Inputs < 6) Data(nullptr, 0);
    In[Inputs++] = {kBufferObjectByHandle, o, 0, 0};
  }
  void Reply(void* p, uint32_t n) { Out[Outputs++] = {kBufferData, uint32_t(uintptr_t(p)), n, 0}; }
  int32_t Run() { return SocketRawCall(In, Inputs, Out, Outputs); }
  int32_t Result() const { return int32_t(Out[0].Address); }
  int32_t Errno() const { return int32_t(Out[0].Length); }
};

// The server's descriptor behind a socket descriptor of this task.
uint32_t Handle(int d) { return GetDescriptorHandle(d); }

// ---- cases -----------------------------------------------------------------------------------

const char* UdpEcho() {
  int u = Udp();
  EXPECT(u >= 0, "socket", u);
  sockaddr_in to = Loopback(kEchoPort);
  static const char kText[] = "ping over lo0";
  int32_t n = sendto(u, kText, sizeof kText, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT(n == int32_t(sizeof kText), "sendto", n);
  char back[64] = {};
  sockaddr_in from = {};
  socklen_t length = sizeof from;
  n = recvfrom(u, back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &length);
  EXPECT(n == int32_t(sizeof kText) && memcmp(back, kText, sizeof kText) == 0, "recvfrom", n);
  EXPECT(length == sizeof from && from.sin_port == htons(kEchoPort) &&
             from.sin_addr.s_addr == htonl(0x7F000001),
         "source address", length);
  close(u);
  return nullptr;
}

const char* HostName() {
  char name[64];
  memset(name, 'x', sizeof name);
  int r = gethostname(name, sizeof name);
  // The board's saved host name, served by its Ethernet device's settings: this fresh board's
  // is the default, "qrvprobe" and the serial number, and it ends inside the buffer.
  EXPECT(r == 0 && memcmp(name, "qrvprobe", 8) == 0 && memchr(name, 0, sizeof name) &&
             name[8] >= '0' && name[8] <= '9',
         "gethostname", r);
  return nullptr;
}

const char* ReceiveTimeout() {
  int u = Udp();
  timeval t = {2, 0};
  int r = setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  EXPECT(r == 0, "setsockopt", r);
  uint64_t before = NowMicroseconds();
  char b[8];
  int32_t n = recv(u, b, sizeof b, 0);
  uint64_t waited = NowMicroseconds() - before;
  EXPECT(n == -1 && GetErrno() == SOCKET_EWOULDBLOCK, "recv", n);
  EXPECT(waited >= 2000000 && waited < 3000000, "waited about 2 s", int32_t(waited / 1000));
  close(u);
  return nullptr;
}

// The time-out options: what is set reads back, and what no second holds is refused.
const char* TimeoutValues() {
  struct Row {
    int32_t seconds, microseconds;
    int32_t result, error;
  };
  static const Row kRows[] = {
      {1, 500000, 0, 0},     {0, 1, 0, 0},          {7, 999999, 0, 0}, {0, 0, 0, 0},
      {0, 1000000, -1, 22},  {1, -1, -1, 22},       {0, 0x7FFFFFFF, -1, 22},
  };
  int u = Udp();
  for (const Row& row : kRows) {
    for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      timeval t = {row.seconds, row.microseconds};
      SetErrno(0);
      int r = setsockopt(u, SOL_SOCKET, name, &t, sizeof t);
      if (r != row.result || (r < 0 && GetErrno() != row.error)) return Fail("setsockopt", r);
      if (r < 0) continue;
      timeval back = {-5, -5};
      socklen_t length = sizeof back;
      r = getsockopt(u, SOL_SOCKET, name, &back, &length);
      if (r != 0 || length != sizeof back || back.tv_sec != row.seconds ||
          back.tv_usec != row.microseconds)
        return Fail("getsockopt reads back", back.tv_usec);
    }
  }
  close(u);
  return nullptr;
}

const char* NonBlockingReceive() {
  int u = Udp();
  char b[8];
  uint64_t before = NowMicroseconds();
  int32_t n = recv(u, b, sizeof b, MSG_DONTWAIT);
  EXPECT(n == -1 && GetErrno() == SOCKET_EWOULDBLOCK, "recv MSG_DONTWAIT", n);
  uint32_t on = 1;
  int r = ioctl(u, FIONBIO, &on);
  EXPECT(r == 0, "FIONBIO", r);
  n = recv(u, b, sizeof b, 0);
  EXPECT(n == -1 && GetErrno() == SOCKET_EWOULDBLOCK, "recv non-blocking", n);
  EXPECT(NowMicroseconds() - before < 1000000, "answered at once", 0);
  close(u);
  return nullptr;
}

const char* SelectDontWait() {
  int u = Udp();
  fd_set r, w, x;
  FD_ZERO(&r);
  FD_ZERO(&x);
  FD_ZERO(&w);
  FD_SET(u, &r);
  FD_SET(u, &x);
  timeval zero = {0, 0};
  int n = select(u + 1, &r, nullptr, &x, &zero);
  EXPECT(n == 0 && !FD_ISSET(u, &r) && !FD_ISSET(u, &x), "select", n);
  // With a time-out, nothing ready answers 0 once it has passed.
  timeval wait = {0, 300000};
  FD_SET(u, &r);
  uint64_t before = NowMicroseconds();
  n = select(u + 1, &r, nullptr, nullptr, &wait);
  uint64_t waited = NowMicroseconds() - before;
  EXPECT(n == 0 && !FD_ISSET(u, &r) && waited >= 300000 && waited < 1300000, "select for 0.3 s",
         int32_t(waited / 1000));
  pollfd p = {};
  p.fd = u;
  p.events = POLLIN;
  before = NowMicroseconds();
  n = poll(&p, 1, 300);
  waited = NowMicroseconds() - before;
  EXPECT(n == 0 && p.revents == 0 && waited >= 300000 && waited < 1300000, "poll for 300 ms",
         int32_t(waited / 1000));
  // A UDP socket can always be written.
  FD_SET(u, &w);
  n = select(u + 1, nullptr, &w, nullptr, &zero);
  EXPECT(n == 1 && FD_ISSET(u, &w), "select writable", n);
  close(u);
  return nullptr;
}

const char* PollEntries() {
  int u = Udp();
  pollfd p[3] = {};
  p[0].fd = -1;
  p[0].events = POLLIN;
  p[1].fd = 3;  // the null device: no socket behind it
  p[1].events = POLLIN;
  p[2].fd = u;
  p[2].events = POLLOUT | POLLIN;
  int n = poll(p, 3, 0);
  EXPECT(n == 1, "poll count", n);
  EXPECT(p[0].revents == 0, "negative descriptor skipped", p[0].revents);
  EXPECT(p[1].revents == POLLNVAL, "no socket: 0x20", p[1].revents);
  EXPECT(p[2].revents == POLLOUT, "writable", p[2].revents);
  // A datagram waiting reads as readable.
  sockaddr_in to = Loopback(kEchoPort);
  sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  p[2].events = POLLIN;
  n = poll(&p[2], 1, -1);
  EXPECT(n == 1 && (p[2].revents & POLLIN), "readable after the echo", p[2].revents);
  close(u);
  return nullptr;
}

const char* FcntlRows() {
  int u = Udp();
  int r = fcntl(u, F_GETFL);
  EXPECT(r == 2, "F_GETFL", r);
  r = fcntl(u, F_SETFL, O_NONBLOCK);
  EXPECT(r == 0, "F_SETFL", r);
  r = fcntl(u, F_GETFL);
  EXPECT(r == 6, "F_GETFL non-blocking", r);
  r = fcntl(u, 99, 0);
  EXPECT(r == -1 && GetErrno() == 145, "unknown command", r);
  close(u);
  return nullptr;
}

const char* InterfaceRows() {
  int u = Udp();
  uint32_t count = 0;
  int r = ioctl(u, SIOCGIFNUM, &count);
  EXPECT(r == 0 && count >= 1, "SIOCGIFNUM", int32_t(count));
  ifreq q = {};
  strcpy(q.ifr_name, "lo0");
  r = ioctl(u, SIOCGIFADDR, &q);
  auto* a = reinterpret_cast<sockaddr_in*>(&q.ifru_addr);
  EXPECT(r == 0 && a->sin_family == AF_INET && a->sin_addr.s_addr == htonl(0x7F000001),
         "SIOCGIFADDR lo0", int32_t(ntohl(a->sin_addr.s_addr)));
  memset(&q.ifru_addr, 0, sizeof q.ifru_addr);
  r = ioctl(u, SIOCGIFNETMASK, &q);
  // lo0 holds 127.0.0.1 alone (the route to 127/8 is its own).
  EXPECT(r == 0 && a->sin_addr.s_addr == htonl(0xFFFFFFFF), "SIOCGIFNETMASK lo0",
         int32_t(ntohl(a->sin_addr.s_addr)));
  q.ifru_mtu = 0;
  r = ioctl(u, SIOCGIFMTU, &q);
  EXPECT(r == 0 && q.ifru_mtu >= 68, "SIOCGIFMTU lo0", int32_t(q.ifru_mtu));
  strcpy(q.ifr_name, "eth9");
  r = ioctl(u, SIOCGIFADDR, &q);
  EXPECT(r == -1 && GetErrno() == SOCKET_EINVAL, "no such interface", r);
  char list[512];
  ifconf c = {sizeof list, list};
  r = ioctl(u, SIOCGIFCONF, &c);
  EXPECT(r == 0 && c.ifc_len > 0 && c.ifc_buf == list && strncmp(list, "lo0", 4) == 0,
         "SIOCGIFCONF", int32_t(c.ifc_len));
  // Bytes waiting: the echo of 5 bytes.
  sockaddr_in to = Loopback(kEchoPort);
  sendto(u, "12345", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p = {};
  p.fd = u;
  p.events = POLLIN;
  poll(&p, 1, -1);
  uint32_t waiting = 0;
  r = ioctl(u, FIONREAD, &waiting);
  EXPECT(r == 0 && waiting >= 5, "FIONREAD", int32_t(waiting));
  close(u);
  return nullptr;
}

const char* OptionRows() {
  int u = Udp();
  int32_t v = -1;
  socklen_t length = sizeof v;
  int r = getsockopt(u, SOL_SOCKET, SO_ERROR, &v, &length);
  EXPECT(r == 0 && v == 0 && length == 4, "SO_ERROR", v);
  length = sizeof v;
  r = getsockopt(u, SOL_SOCKET, SO_TYPE, &v, &length);
  EXPECT(r == 0 && v == SOCK_DGRAM, "SO_TYPE", v);
  v = 4096;
  r = setsockopt(u, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
  EXPECT(r == 0, "SO_SNDBUF", r);
  length = sizeof v;
  r = getsockopt(u, SOL_SOCKET, SO_SNDBUF, &v, &length);
  EXPECT(r == 0 && v == 4096, "SO_SNDBUF reads back", v);
  close(u);
  return nullptr;
}

const char* BadDescriptors() {
  char b[4];
  int32_t n = recv(0, b, sizeof b, 0);
  EXPECT(n == -1 && GetErrno() == SOCKET_ENOTSOCK, "recv on a non-socket", n);
  // The server's own check: descriptor 200 of this space names nothing.
  Raw x(kCodeReceive, {200, 0, 4, 0, 0, 0});
  x.Reply(b, sizeof b);
  int32_t s = x.Run();
  EXPECT(s == 0 && x.Result() == -1 && x.Errno() == 9, "code 7 on descriptor 200", x.Errno());
  // A select naming descriptor 300.
  uint32_t set[10] = {};
  set[300 / 32] = 1u << (300 % 32);
  Raw y(kCodeSelect, {301, 1, 0, 0, 1, sizeof set});
  y.Data(set, sizeof set);
  y.Reply(set, sizeof set);
  s = y.Run();
  EXPECT(s == 0 && y.Result() == -1 && y.Errno() == 9, "select on descriptor 300", y.Errno());
  return nullptr;
}

const char* UnsupportedCodes() {
  int u = Udp();
  struct Row {
    uint32_t code;
    uint32_t descriptor;
  };
  const Row rows[] = {{25, 0}, {20, Handle(u)}, {26, Handle(u)}, {34, Handle(u)},
                      {37, Handle(u)}, {99, 0}};
  for (const Row& row : rows) {
    Raw x(row.code, {row.descriptor});
    int32_t s = x.Run();
    if (s != 0 || x.Result() != -1 || x.Errno() != 22) return Fail("unsupported code", int32_t(row.code), x.Errno());
  }
  // A poll whose payload is not 16 bytes per entry.
  uint8_t payload[20] = {};
  Raw p(kCodePoll, {0, 2, 1});
  p.Data(payload, sizeof payload);
  p.Reply(payload, sizeof payload);
  int32_t s = p.Run();
  EXPECT(s == 0 && p.Result() == -1 && p.Errno() == 22, "poll of 20 bytes", p.Errno());
  close(u);
  return nullptr;
}

// Counts the payload cannot hold, and counts that differ from the export.
const char* ExportImportCounts() {
  int u = Udp();
  Object token = 0;
  CreateCountingSemaphore(0, &token);
  struct Row {
    uint32_t code, count;
    int32_t result, error;
  };
  static const Row kRows[] = {{kCodeExport, 65535, -1, 22}, {kCodeImport, 65535, -1, 22},
                              {kCodeExport, 2305, -1, 22}};
  uint32_t words[4] = {Handle(u), 0, 0, 0};
  for (const Row& row : kRows) {
    Object copy = 0;
    DuplicateClock(LibraryClock, 4, &copy);  // any object serves as a token the server closes
    Raw x(row.code, {0, row.count});
    x.Data(words, sizeof words);
    x.Object(copy);
    x.Reply(words, sizeof words);
    int32_t s = x.Run();
    if (s != 0 || x.Result() != row.result || x.Errno() != row.error)
      return Fail("count refused", int32_t(row.count), x.Errno());
  }
  // A wrong count finds nothing; the right one brings the descriptor back.
  Raw e(kCodeExport, {0, 1});
  e.Data(words, 4);
  e.Object(token);
  int32_t s = e.Run();
  EXPECT(s == 0 && e.Result() == 0, "export", e.Errno());
  Raw w(kCodeImport, {0, 2});
  w.Object(token);
  w.Reply(words, 8);
  s = w.Run();
  EXPECT(s == 0 && w.Result() == -1 && w.Errno() == 9, "import with a wrong count", w.Errno());
  Raw i(kCodeImport, {0, 1});
  i.Object(token);
  i.Reply(words, 4);
  s = i.Run();
  EXPECT(s == 0 && i.Result() == 0 && words[0] == Handle(u), "import", int32_t(words[0]));
  close(u);
  return nullptr;
}

const char* SecondAttach() {
  Object token = 0;
  CreateCountingSemaphore(0, &token);
  Raw x(kCodeAttach, {});
  x.Object(token);
  int32_t s = x.Run();
  EXPECT(s == 0 && x.Result() == 0, "second attach", x.Errno());
  // Still in the first space: a socket made before it is served.
  int u = Udp();
  EXPECT(u >= 0, "socket after a second attach", u);
  close(u);
  return nullptr;
}

// A send whose length word claims more than its payload carried sends what came, no more.
const char* SendLengthAbovePayload() {
  int u = Udp();
  sockaddr_in to = Loopback(kEchoPort);
  static const char kTen[] = "0123456789";
  Raw x(kCodeSend, {Handle(u), 0, 100, 0, 0, sizeof to});
  x.Data(kTen, 10);
  x.Data(&to, sizeof to);
  int32_t s = x.Run();
  EXPECT(s == 0 && x.Result() == 10 && x.Errno() == 0, "code 9 of 10 bytes claiming 100", x.Result());
  char back[128];
  int32_t n = recv(u, back, sizeof back, 0);
  EXPECT(n == 10 && memcmp(back, kTen, 10) == 0, "the echo holds the 10 bytes", n);
  close(u);
  return nullptr;
}

// A write longer than one request's payload is all sent: the library sends 9216, 9216 and
// 1568 bytes, one request each.  (lo0 reassembles at most 9216 bytes, so of the three datagrams
// only the last comes back from the echo.)
const char* LongWrite() {
  static uint8_t data[20000], back[9216];
  for (uint32_t i = 0; i < sizeof data; i++) data[i] = uint8_t(i * 7 + 3);
  int u = Udp();
  sockaddr_in to = Loopback(kEchoPort);
  int r = connect(u, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT(r == 0, "connect", r);
  for (int how = 0; how < 2; how++) {
    int32_t n = how == 0 ? write(u, data, sizeof data) : send(u, data, sizeof data, 0);
    EXPECT(n == int32_t(sizeof data), how == 0 ? "write of 20000" : "send of 20000", n);
    n = recv(u, back, sizeof back, 0);
    EXPECT(n == 1568 && memcmp(back, data + 18432, 1568) == 0, "the last piece's echo", n);
  }
  // One request of 20000 bytes: the server takes 9216 and says there is more.
  Raw x(kCodeSend, {Handle(u), 0, sizeof data, 0, 0, 0});
  x.Data(data, sizeof data);
  int32_t s = x.Run();
  EXPECT(s == 0 && x.Result() == 9216 && x.Errno() == 7, "one request of 20000", x.Result());
  close(u);
  return nullptr;
}

// The server's names are the server's AddressSpace's: a client takes neither its listener end
// nor publishes under either name.
const char* NamesAreTheServers() {
  Object end = 0;
  Error e = ProcureResource(&end, kServerConnectionName, nullptr);
  EXPECT(e != Success, "procure of the server's own end", e);
  for (const char* name : {kServerConnectionName, kClientConnectionName}) {
    Object semaphore = 0;
    CreateCountingSemaphore(0, &semaphore);
    e = RegisterResourceLinkNonNull(semaphore, name, nullptr);
    EXPECT(e != Success, "publishing under the server's name", e);
  }
  return nullptr;
}

// Requests of random codes, argument words and buffer lengths, each answered once; what they
// leave behind (sockets, references) is released afterwards, and the suite's cases run after
// them.  Receives and waits are asked not to wait, so that every request has its answer.
const char* RandomRequests() {
  uint32_t state = 0x2545F491;  // the seed: the run is the same every time
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  static uint8_t payload[12000], second[256], third[40], back1[9216], back2[9216], back3[256];
  for (uint32_t i = 0; i < sizeof payload; i++) payload[i] = uint8_t(next());
  int32_t made[64];
  uint32_t made_count = 0;
  int u = Udp();
  constexpr uint32_t kRequests = 600;
  for (uint32_t n = 0; n < kRequests; n++) {
    uint32_t code = next() % 40;
    uint32_t a[8];
    for (uint32_t& w : a) w = (next() & 3) == 0 ? next() : next() % 12;
    if (next() % 3 == 0) a[0] = Handle(u);
    switch (code) {
      case kCodeReceive: a[3] |= kMessageDontWait; break;
      case kCodeReceiveMessage: a[2] |= kMessageDontWait; break;
      case kCodeSend: a[3] = kMessageDontWait; break;
      case kCodeSendMessage: a[2] = kMessageDontWait; break;
      case kCodeSelect: a[4] = 1; break;
      case kCodePoll: a[2] = 1; break;
      case kCodeAccept:
      case kCodeConnect:
        a[0] = Handle(u);  // a datagram socket never waits for either
        break;
      default: break;
    }
    Raw x(code, {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]});
    uint32_t slots = next() % 6;
    if (slots > 0) x.Data(payload, next() % (sizeof payload + 1));
    if (slots > 1) x.Data(second, next() % (sizeof second + 1));
    if (slots > 2) x.Data(third, next() % (sizeof third + 1));
    if (slots > 3 && (code == kCodeImport || code == kCodeExport || code == kCodeAttach)) {
      Object token = 0;
      DuplicateClock(LibraryClock, 4, &token);
      x.Object(token);
    }
    x.Reply(back1, sizeof back1);
    x.Reply(back2, sizeof back2);
    x.Reply(back3, sizeof back3);
    int32_t s = x.Run();
    if (s != 0 || !x.Out[0].Transferred) return Fail("a random request had no answer", int32_t(code), s);
    if (code == kCodeSocket && x.Result() >= 0 && made_count < 64) made[made_count++] = x.Result();
  }
  for (uint32_t i = 0; i < made_count; i++)
    for (int k = 0; k < 50; k++) {
      Raw r(kCodeRelease, {uint32_t(made[i])});
      if (r.Run() != 0 || r.Result() != 0) break;
    }
  // The random requests may have closed this socket or added references to it.
  close(u);
  return nullptr;
}

// sendmsg gathers its vectors into one datagram; recvmsg scatters the echo over its own and
// reports the sender.  A vector count outside 1-32 is refused with errno 40.
const char* MessageCalls() {
  int u = Udp();
  sockaddr_in to = Loopback(kEchoPort);
  char a[] = "scatter", b[] = "-", c[] = "gather";
  iovec out[3] = {{a, 7}, {b, 1}, {c, 6}};
  msghdr m = {&to, sizeof to, out, 3, nullptr, 0, 0};
  int32_t n = sendmsg(u, &m, 0);
  EXPECT(n == 14, "sendmsg", n);
  char first[5] = {}, rest[32] = {};
  iovec in[2] = {{first, 5}, {rest, sizeof rest}};
  sockaddr_in from = {};
  msghdr r = {&from, sizeof from, in, 2, nullptr, 0, -1};
  n = recvmsg(u, &r, 0);
  EXPECT(n == 14 && memcmp(first, "scatt", 5) == 0 && memcmp(rest, "er-gather", 9) == 0,
         "recvmsg", n);
  EXPECT(r.msg_namelen == sizeof from && from.sin_port == htons(kEchoPort) && r.msg_flags == 0,
         "recvmsg's sender", int32_t(r.msg_namelen));
  // The server's own check of the count, before it reads any vector.
  uint32_t header[7] = {0, 0, 0, 33, 0, 0, 0};
  Raw x(kCodeSendMessage, {Handle(u), 0, 0});
  x.Data(header, sizeof header);
  int32_t s = x.Run();
  EXPECT(s == 0 && x.Result() == -1 && x.Errno() == 40, "33 vectors", x.Errno());
  close(u);
  return nullptr;
}

// A set-up done by hand: until its request 35, a client's every request, code 1 too, answers
// -1/22; after it the client is served.
const char* BeforeAttach() {
  Object listener = 0;
  Error e = ProcureResource(&listener, kClientConnectionName, nullptr);
  EXPECT(e == Success, "procure of the clients' end", e);
  MessageBuffer request[1] = {{kBufferValue | kBufferLast, kSetupRequestPlain, 0, 0}};
  int32_t t = SynchronousSend(listener, request);
  MessageBuffer reply[4] = {{kBufferObjectMoved, 0, 0, 0}, {kBufferValue, 0, 0, 0},
                            {kBufferValue, 0, 0, 0}, {kBufferObjectMoved | kBufferLast, 0, 0, 0}};
  if (t == 0) t = SynchronousReceive(listener, reply);
  EXPECT(t == 0 && reply[0].Transferred && reply[2].Address == kServerFeatures &&
             reply[3].Transferred,
         "set-up reply", t);
  Object connection = reply[0].Address;
  auto call = [connection](uint32_t code, Object token, int32_t* error) {
    uint32_t arguments[8] = {2, 2, 0};
    MessageBuffer list[8] = {{kBufferValue, code, 0, 0},
                             {kBufferData, uint32_t(uintptr_t(arguments)), sizeof arguments, 0}};
    uint32_t n = 2;
    if (token) {
      while (n < 6) list[n++] = {kBufferData, 0, 0, 0};
      list[n++] = {kBufferObjectByHandle, token, 0, 0};
    }
    list[n - 1].Flags |= kBufferLastInput;
    list[n] = {kBufferValue | kBufferLast, 0, 0, 0};
    int32_t s = SynchronousSend(connection, list);
    *error = s == 0 ? int32_t(list[n].Length) : -100;
    return int32_t(list[n].Address);
  };
  int32_t error = 0;
  for (uint32_t code : {kCodeSocket, kCodeReceive, kCodeHostName, kCodeSelect, kCodeSharedMemoryFile}) {
    int32_t r = call(code, 0, &error);
    if (r != -1 || error != 22) return Fail("a request before attach", int32_t(code), error);
  }
  Object token = 0;
  CreateCountingSemaphore(0, &token);
  int32_t r = call(kCodeAttach, token, &error);
  EXPECT(r == 0 && error == 0, "attach", error);
  r = call(kCodeSocket, 0, &error);
  EXPECT(r >= 0 && error == 0, "socket after attach", error);
  CloseObject(connection);
  CloseObject(reply[3].Address);
  CloseObject(listener);
  return nullptr;
}

// ---- TCP -------------------------------------------------------------------------------------

// A stream to one of the echo peer's TCP services.  Each listener starts in a task of its own:
// a refused connect is tried again (each try after a short sleep of the board's clock), a
// bounded number of times.
int ConnectPeer(uint16_t port) {
  for (int attempt = 0; attempt < 50; attempt++) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    if (t < 0) return t;
    sockaddr_in to = Loopback(port);
    if (connect(t, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return t;
    int error = GetErrno();
    close(t);
    if (error != SOCKET_ECONNREFUSED) {
      SetErrno(error);
      return -1;
    }
    Time moment = {0, 0x10000000};
    Sleep(&moment);
  }
  return -1;
}

// Reads exactly n bytes; false at end-of-file or an error.
bool ReceiveAll(int d, uint8_t* into, uint32_t n) {
  while (n > 0) {
    int32_t r = recv(d, into, n, 0);
    if (r <= 0) return false;
    into += r;
    n -= uint32_t(r);
  }
  return true;
}

// Connect, a megabyte each way in pieces of 8 KiB (each piece read back before the next goes,
// so that neither side's buffers fill), then close.
const char* TcpEcho() {
  int t = ConnectPeer(kEchoPort);
  EXPECT(t >= 0, "connect to the TCP echo", t);
  static uint8_t out[8192], back[8192];
  constexpr uint32_t kTotal = 1u << 20;
  for (uint32_t done = 0; done < kTotal; done += sizeof out) {
    for (uint32_t i = 0; i < sizeof out; i++) out[i] = uint8_t((done + i) * 13 + (done >> 13));
    int32_t n = send(t, out, sizeof out, 0);
    EXPECT(n == int32_t(sizeof out), "send", n);
    EXPECT(ReceiveAll(t, back, sizeof back), "receive the echo", int32_t(done));
    EXPECT(memcmp(back, out, sizeof out) == 0, "the echo matches", int32_t(done));
  }
  int r = close(t);
  EXPECT(r == 0, "close", r);
  return nullptr;
}

// A connect to a port nobody listens on is refused: the refusal that came back over lo0 while
// the connect was under way is what the caller reads, not the connect's own "in progress".
const char* ConnectRefused() {
  int t = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = Loopback(1);
  int r = connect(t, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT(r == -1 && GetErrno() == SOCKET_ECONNREFUSED, "connect to a closed port", r);
  close(t);
  return nullptr;
}

// A non-blocking connect answers -1/36 and the socket turns writable once the handshake is
// done; the listener then accepts it, and bytes go both ways.
const char* NonBlockingConnect() {
  constexpr uint16_t kPort = 2001;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in here = Loopback(kPort);
  int r = bind(l, reinterpret_cast<sockaddr*>(&here), sizeof here);
  if (r == 0) r = listen(l, 2);
  EXPECT(r == 0, "listener", r);
  int t = socket(AF_INET, SOCK_STREAM, 0);
  uint32_t on = 1;
  r = ioctl(t, FIONBIO, &on);
  EXPECT(r == 0, "FIONBIO", r);
  r = connect(t, reinterpret_cast<sockaddr*>(&here), sizeof here);
  EXPECT(r == -1 && GetErrno() == SOCKET_EINPROGRESS, "non-blocking connect", r);
  fd_set w;
  FD_ZERO(&w);
  FD_SET(t, &w);
  timeval patience = {5, 0};
  int n = select(t + 1, nullptr, &w, nullptr, &patience);
  EXPECT(n == 1 && FD_ISSET(t, &w), "writable once connected", n);
  int32_t pending = -1;
  socklen_t length = sizeof pending;
  r = getsockopt(t, SOL_SOCKET, SO_ERROR, &pending, &length);
  EXPECT(r == 0 && pending == 0, "SO_ERROR after the connect", pending);
  sockaddr_in peer = {};
  length = sizeof peer;
  int a = accept(l, reinterpret_cast<sockaddr*>(&peer), &length);
  EXPECT(a >= 0 && peer.sin_addr.s_addr == htonl(0x7F000001), "accept", a);
  int32_t m = send(t, "hello", 5, 0);
  char back[8] = {};
  EXPECT(m == 5 && ReceiveAll(a, reinterpret_cast<uint8_t*>(back), 5) &&
             memcmp(back, "hello", 5) == 0,
         "bytes across", m);
  close(t);
  // The peer's close reads as end-of-file.
  m = recv(a, back, sizeof back, 0);
  EXPECT(m == 0, "end-of-file after the peer's close", m);
  close(a);
  close(l);
  return nullptr;
}

// A connected pair within this task: a stream to a listener of ours, and the end it accepted.
// Buffer sizes other than 0 are set on the listener (which its connections inherit) and on the
// near end before the connect.
bool StreamPair(uint16_t port, int* listener, int* near, int* far, int32_t far_receive = 0,
                int32_t near_send = 0) {
  *listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in here = Loopback(port);
  if (far_receive) setsockopt(*listener, SOL_SOCKET, SO_RCVBUF, &far_receive, sizeof far_receive);
  if (bind(*listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      listen(*listener, 2) != 0)
    return false;
  *near = socket(AF_INET, SOCK_STREAM, 0);
  if (near_send) setsockopt(*near, SOL_SOCKET, SO_SNDBUF, &near_send, sizeof near_send);
  // The handshake over lo0 ends within the connect; the listener holds the connection.
  if (connect(*near, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) return false;
  *far = accept(*listener, nullptr, nullptr);
  return *far >= 0;
}

// A timed send to a reader that never reads: the request takes part of its 9216 bytes, waits
// for room that never comes, and when its time-out fires answers the bytes that went (the
// reader then finds exactly those).  Nothing at all fits the next time: -1/11.
const char* TimedSendToStalledReader() {
  int l = -1, t = -1, r = -1;
  // Both ends' buffers are smaller than one request: its very first stack send is partial.
  EXPECT(StreamPair(2002, &l, &t, &r, 2048, 4096), "a connected pair", t);
  timeval patience = {1, 0};
  int e = setsockopt(t, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  EXPECT(e == 0, "SO_SNDTIMEO", e);
  static uint8_t data[kPayloadBytes], back[kPayloadBytes];
  for (uint32_t i = 0; i < sizeof data; i++) data[i] = uint8_t(i * 29 + 1);
  uint32_t sent = 0;
  // Request by request until one comes back short (the first, with these buffers).
  int32_t n = 0;
  for (int request = 0; request < 8; request++) {
    Raw x(kCodeSend, {Handle(t), 0, sizeof data, 0, 0, 0});
    x.Data(data, sizeof data);
    int32_t status = x.Run();
    EXPECT(status == 0, "a send request", status);
    n = x.Result();
    if (n != int32_t(sizeof data)) {
      EXPECT(n > 0 && x.Errno() == 0, "the timed-out send answers its count", x.Errno());
      sent += uint32_t(n);
      break;
    }
    sent += uint32_t(n);
  }
  EXPECT(n > 0 && n < int32_t(sizeof data), "a send came back short", n);
  n = send(t, data, sizeof data, 0);
  EXPECT(n == -1 && GetErrno() == SOCKET_EWOULDBLOCK, "nothing fits: timed out", n);
  // The reader finds every byte that was reported sent, and nothing more.
  timeval bounded = {5, 0};
  setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &bounded, sizeof bounded);
  for (uint32_t read = 0; read < sent;) {
    uint32_t want = sent - read < sizeof back ? sent - read : uint32_t(sizeof back);
    EXPECT(ReceiveAll(r, back, want), "the reader has what was sent", int32_t(read));
    for (uint32_t i = 0; i < want; i++)
      if (back[i] != data[(read + i) % sizeof data]) return Fail("a byte read back", int32_t(read + i));
    read += want;
  }
  n = recv(r, back, sizeof back, MSG_DONTWAIT);
  EXPECT(n == -1 && GetErrno() == SOCKET_EWOULDBLOCK, "nothing beyond what was sent", n);
  close(t);
  close(r);
  close(l);
  return nullptr;
}

// A receive with nothing there: a non-blocking one answers -1/11 at once; a blocking one that
// waits while the peer resets the connection answers -1/32.
const char* ReceiveOnReset() {
  int t = ConnectPeer(kResetPort);
  EXPECT(t >= 0, "connect to the reset service", t);
  char b[8];
  int32_t n = recv(t, b, sizeof b, MSG_DONTWAIT);
  EXPECT(n == -1 && GetErrno() == SOCKET_EWOULDBLOCK, "non-blocking receive, nothing there", n);
  n = send(t, "x", 1, 0);
  EXPECT(n == 1, "the byte that sets the reset off", n);
  n = recv(t, b, sizeof b, 0);
  EXPECT(n == -1 && GetErrno() == SOCKET_EPIPE, "a receive waiting through the reset", n);
  close(t);
  return nullptr;
}

struct Case {
  const char* Name;
  const char* (*Run)();
};
const Case kCases[] = {
    {"random_requests", RandomRequests},
    {"udp_echo", UdpEcho},
    {"tcp_echo", TcpEcho},
    {"connect_refused", ConnectRefused},
    {"non_blocking_connect", NonBlockingConnect},
    {"timed_send_to_stalled_reader", TimedSendToStalledReader},
    {"receive_on_reset", ReceiveOnReset},
    {"hostname", HostName},
    {"receive_timeout", ReceiveTimeout},
    {"timeout_values", TimeoutValues},
    {"non_blocking_receive", NonBlockingReceive},
    {"select_dont_wait", SelectDontWait},
    {"poll_entries", PollEntries},
    {"fcntl", FcntlRows},
    {"interfaces", InterfaceRows},
    {"options", OptionRows},
    {"bad_descriptors", BadDescriptors},
    {"unsupported_codes", UnsupportedCodes},
    {"export_import_counts", ExportImportCounts},
    {"second_attach", SecondAttach},
    {"send_length_above_payload", SendLengthAbovePayload},
    {"long_write", LongWrite},
    {"names_are_the_servers", NamesAreTheServers},
    {"message_calls", MessageCalls},
    {"before_attach", BeforeAttach},
};

}  // namespace

// The echo peer starts in its own AddressSpace at its own pace: the suite begins once a probe
// datagram comes back (each try waits 0.2 s of the board's time for its answer).
bool EchoPeerAnswers() {
  int u = Udp();
  timeval t = {0, 200000};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  sockaddr_in to = Loopback(kEchoPort);
  bool answered = false;
  for (int attempt = 0; attempt < 200 && !answered; attempt++) {
    sendto(u, "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char b[4];
    answered = recv(u, b, sizeof b, 0) == 1;
  }
  close(u);
  return answered;
}

int main(int, char**, char**) {
  uint32_t failed = 0;
  if (!EchoPeerAnswers()) {
    Say("tcpip suite: FAIL (the echo peer never answered)\n");
    for (;;) HaltTask(LibraryInitialTask);
  }
  for (const Case& c : kCases) {
    const char* why = c.Run();
    if (why) {
      failed++;
      Say("tcpip case %s: FAIL %s\n", c.Name, why);
    } else {
      Say("tcpip case %s: ok\n", c.Name);
    }
  }
  if (failed) Say("tcpip suite: FAIL (%u of %u cases)\n", unsigned(failed), unsigned(sizeof kCases / sizeof kCases[0]));
  else Say("tcpip suite: PASS (%u cases)\n", unsigned(sizeof kCases / sizeof kCases[0]));
  for (;;) HaltTask(LibraryInitialTask);
}
