// The reference of the TCP stream figure: 64 MiB over Linux's loopback TCP from one process to
// another (a forked reader that discards what arrives), printed as
// "linux_tcp_64mib <ns> ns" (the whole transfer, connect to the reader's end-of-file).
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
    std::puts("usage: bench_linux_tcp_stream [MIB]\n"
              "Prints the time of a loopback TCP transfer of MIB mebibytes (64 by default).");
    return 0;
  }
  long mib = argc > 1 ? std::atol(argv[1]) : 64;
  if (mib <= 0) mib = 64;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    std::perror("linux_tcp_64mib not measured");
    return 1;
  }
  pid_t child = fork();
  if (child == 0) {
    int d = accept(listener, nullptr, nullptr);
    static char b[65536];
    while (d >= 0 && read(d, b, sizeof b) > 0) {
    }
    // One byte back says everything arrived.
    if (d >= 0) write(d, "!", 1);
    _exit(0);
  }
  close(listener);
  static char block[8192];
  std::memset(block, 'x', sizeof block);
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int d = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(d, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("linux_tcp_64mib not measured");
    return 1;
  }
  long long left = (long long)mib << 20;
  while (left > 0) {
    ssize_t n = write(d, block, size_t(left < long(sizeof block) ? left : long(sizeof block)));
    if (n <= 0) break;
    left -= n;
  }
  shutdown(d, SHUT_WR);
  char done = 0;
  ssize_t got = read(d, &done, 1);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  close(d);
  waitpid(child, nullptr, 0);
  if (left != 0 || got != 1) {
    std::puts("linux_tcp_64mib not measured: the transfer broke");
    return 1;
  }
  double ns = double(t1.tv_sec - t0.tv_sec) * 1e9 + double(t1.tv_nsec - t0.tv_nsec);
  std::printf("linux_tcp_64mib %.0f ns\n", ns);
  return 0;
}
