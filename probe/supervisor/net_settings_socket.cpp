// The network settings' routing socket over the socket library: a datagram socket of the TCP/IP
// server's routing family, requests sent to the family's address, answers taken without
// waiting (the server has queued a dump's answers by the time the send returns).
#include <string.h>

#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/heap_break.h"
#include "probe/supervisor/net_settings_rtnl.h"
#include "tcpip/socklib/sockets.h"

namespace {

constexpr int kDatagram = 2;
constexpr uint32_t kAddressLength = 12;

int32_t open_socket(void*) { return socket(int(RTNL_FAMILY), kDatagram, 0); }

int32_t send_request(void*, int32_t d, const void* message, uint32_t length) {
  sockaddr to;
  memset(&to, 0, sizeof to);
  to.sa_family = sa_family_t(RTNL_FAMILY);
  return sendto(d, message, length, 0, &to, kAddressLength);
}

int32_t receive_answer(void*, int32_t d, void* buffer, uint32_t length) {
  sockaddr from;
  socklen_t size = kAddressLength;
  return recvfrom(d, buffer, length, int(RTNL_RECEIVE_DONT_WAIT), &from, &size);
}

void close_socket(void*, int32_t d) { close(d); }

uint32_t process(void*) { return uint32_t(getpid()); }

const rtnl_transport kSocket = {open_socket, send_request, receive_answer, close_socket, process,
                                nullptr};

}  // namespace

const rtnl_transport* rtnl_image_transport(void) { return &kSocket; }
