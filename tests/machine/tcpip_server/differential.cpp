// The differential scenario: one sequence of socket calls, built as a client program of the
// TCP/IP server (the socket library, lo0) and as a Linux program (glibc, 127.0.0.1).  Each step
// prints "diff <step> <result> <errno name>"; differential.py runs both and compares the lines
// by name, with the differences the two systems are known to have in one table.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if FIRMWARE_USER
#include "oslib/calls/library_calls.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "tests/machine/tcpip_server/client_support.h"
namespace {
int Errno() { return GetErrno(); }
void ClearErrno() { SetErrno(0); }
const struct {
  int number;
  const char* name;
} kNames[] = {{SOCKET_EINTR, "EINTR"},        {SOCKET_EBADF, "EBADF"},
              {SOCKET_EAGAIN, "EAGAIN"},      {SOCKET_EINVAL, "EINVAL"},
              {SOCKET_EPIPE, "EPIPE"},        {SOCKET_EINPROGRESS, "EINPROGRESS"},
              {SOCKET_ENOTSOCK, "ENOTSOCK"},  {SOCKET_EMSGSIZE, "EMSGSIZE"},
              {SOCKET_EADDRINUSE, "EADDRINUSE"}, {SOCKET_ENOTCONN, "ENOTCONN"},
              {SOCKET_ECONNREFUSED, "ECONNREFUSED"}, {33, "EDOM"}};
void Line(const char* text) { Say("%s", text); }
sockaddr_in Address(uint16_t port) { return Loopback(port); }
constexpr int kNonBlock = O_NONBLOCK;
void Finish() {
  Say("diff end\n");
  for (;;) HaltTask(LibraryInitialTask);
}
}  // namespace
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
namespace {
int Errno() { return errno; }
void ClearErrno() { errno = 0; }
const struct {
  int number;
  const char* name;
} kNames[] = {{EINTR, "EINTR"},         {EBADF, "EBADF"},         {EAGAIN, "EAGAIN"},
              {EINVAL, "EINVAL"},       {EPIPE, "EPIPE"},         {EINPROGRESS, "EINPROGRESS"},
              {ENOTSOCK, "ENOTSOCK"},   {EMSGSIZE, "EMSGSIZE"},   {EADDRINUSE, "EADDRINUSE"},
              {ENOTCONN, "ENOTCONN"},   {ECONNREFUSED, "ECONNREFUSED"}, {EDOM, "EDOM"}};
void Line(const char* text) { fputs(text, stdout); }
sockaddr_in Address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
constexpr int kNonBlock = O_NONBLOCK;
void Finish() {
  Line("diff end\n");
  fflush(stdout);
}
}  // namespace
#endif

namespace {

const char* ErrnoName(int e) {
  if (e == 0) return "-";
  for (const auto& n : kNames)
    if (n.number == e) return n.name;
  return "other";
}

// Results that are descriptors or byte counts print as they are, except descriptors, which
// differ between the systems and print as "fd".
void Step(const char* name, long result, bool descriptor = false) {
  char line[128];
  int e = result < 0 ? Errno() : 0;
  if (descriptor && result >= 0)
    snprintf(line, sizeof line, "diff %s fd %s\n", name, ErrnoName(e));
  else
    snprintf(line, sizeof line, "diff %s %ld %s\n", name, result, ErrnoName(e));
  Line(line);
  ClearErrno();
}

sockaddr* As(sockaddr_in* a) { return reinterpret_cast<sockaddr*>(a); }

void Run() {
  ClearErrno();
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  Step("socket_dgram", u, true);
  sockaddr_in any = Address(0);
  Step("bind_loopback", bind(u, As(&any), sizeof any));
  sockaddr_in self{};
  socklen_t length = sizeof self;
  Step("getsockname", getsockname(u, As(&self), &length));
  Step("sendto_self", sendto(u, "hello", 5, 0, As(&self), sizeof self));
  char b[16];
  Step("recvfrom_self", recvfrom(u, b, sizeof b, 0, nullptr, nullptr));
  Step("recv_dontwait_empty", recv(u, b, sizeof b, MSG_DONTWAIT));
  timeval t = {0, 100000};
  Step("set_rcvtimeo", setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t));
  Step("recv_times_out", recv(u, b, sizeof b, 0));
  timeval back{};
  length = sizeof back;
  long r = getsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &back, &length);
  Step("get_rcvtimeo", r == 0 && back.tv_sec == 0 && back.tv_usec == 100000 ? 0 : -1);
  timeval whole = {0, 1000000};
  Step("set_rcvtimeo_million_us", setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &whole, sizeof whole));
  int type = -1;
  length = sizeof type;
  r = getsockopt(u, SOL_SOCKET, SO_TYPE, &type, &length);
  Step("get_type_dgram", r == 0 && type == SOCK_DGRAM ? 0 : -1);
  int error = -1;
  length = sizeof error;
  r = getsockopt(u, SOL_SOCKET, SO_ERROR, &error, &length);
  Step("get_error_none", r == 0 ? error : -1);
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(u, &read_set);
  timeval zero = {0, 0};
  Step("select_nothing_ready", select(u + 1, &read_set, nullptr, nullptr, &zero));
  pollfd p{};
  p.fd = u;
  p.events = POLLOUT;
  r = poll(&p, 1, 0);
  Step("poll_writable", r == 1 && (p.revents & POLLOUT) ? 1 : -1);
  r = fcntl(u, F_SETFL, kNonBlock);
  long flags = fcntl(u, F_GETFL);
  Step("fcntl_nonblock", r == 0 && (flags & kNonBlock) ? 0 : -1);
  Step("recv_nonblocking_empty", recv(u, b, sizeof b, 0));
  Step("sendto_not_a_socket", sendto(1, "x", 1, 0, As(&self), sizeof self));
  char name[64];
  Step("gethostname", gethostname(name, sizeof name));
  Step("close", close(u));
  Step("recv_closed", recv(u, b, sizeof b, 0));
}

}  // namespace

int main(int, char**, char**) {
  Run();
  Finish();
  return 0;
}
