// The pool scenario's first client: it takes 250 of the server's 320 socket proxies, then tells
// the second client (127.0.0.1:9002) how many it holds, until that one answers.
#include "oslib/calls/library_calls.h"
#include "oslib/posix/errno_calls.h"
#include "tests/machine/tcpip_server/client_support.h"

int main(int, char**, char**) {
  int signal = socket(AF_INET, SOCK_DGRAM, 0);
  timeval t = {0, 200000};
  setsockopt(signal, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  uint32_t held = signal >= 0 ? 1 : 0;
  while (held < 250 && socket(AF_INET, SOCK_DGRAM, 0) >= 0) held++;
  sockaddr_in to = Loopback(9002);
  bool answered = false;
  for (int attempt = 0; attempt < 500 && !answered; attempt++) {
    sendto(signal, &held, sizeof held, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint32_t ack = 0;
    answered = recv(signal, &ack, sizeof ack, 0) == int32_t(sizeof ack);
  }
  Say("tcpip pool filler: %u sockets held, %s\n", unsigned(held), answered ? "told" : "not told");
  for (;;) HaltTask(LibraryInitialTask);
}
