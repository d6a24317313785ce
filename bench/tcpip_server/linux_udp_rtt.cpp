// The reference of the UDP echo figure: a 1-byte UDP round trip over Linux's loopback between
// two processes (a forked echo), printed as "linux_udp_round_trip <ns> ns".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::puts("usage: bench_linux_udp_rtt [COUNT]\nPrints the 1-byte UDP loopback round trip.");
    return 0;
  }
  long count = argc > 1 ? std::atol(argv[1]) : 20000;
  if (count <= 0) count = 20000;
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(server, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    std::perror("linux_udp_round_trip not measured");
    return 1;
  }
  pid_t child = fork();
  if (child == 0) {
    char b[4];
    sockaddr_in from{};
    for (long i = 0; i < count + 100; i++) {
      socklen_t l = sizeof from;
      ssize_t n = recvfrom(server, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n > 0) sendto(server, b, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), l);
    }
    _exit(0);
  }
  int client = socket(AF_INET, SOCK_DGRAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char b[4];
  for (int i = 0; i < 100; i++) {
    send(client, "x", 1, 0);
    recv(client, b, sizeof b, 0);
  }
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (long i = 0; i < count; i++) {
    send(client, "x", 1, 0);
    recv(client, b, sizeof b, 0);
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  waitpid(child, nullptr, 0);
  double ns = (double(t1.tv_sec - t0.tv_sec) * 1e9 + double(t1.tv_nsec - t0.tv_nsec)) / double(count);
  std::printf("linux_udp_round_trip %.3f ns\n", ns);
  return 0;
}
