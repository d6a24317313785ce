// Reference for the board's trap round trip: one byte there and back over two pipes between
// two processes, the cheapest way two Linux processes hand control to each other.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--help") {
    std::puts("usage: bench_pipe_rtt [ROUND_TRIPS]\nPrints the mean pipe round trip between two processes.");
    return 0;
  }
  long n = argc > 1 ? std::atol(argv[1]) : 50000;
  int there[2], back[2];
  if (pipe(there) || pipe(back)) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(there[1]);
    close(back[0]);
    char c;
    while (read(there[0], &c, 1) == 1)
      if (write(back[1], &c, 1) != 1) break;
    _exit(0);
  }
  char c = 'x';
  for (int i = 0; i < 1000; i++)
    if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) return 1;
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (long i = 0; i < n; i++)
    if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) return 1;
  clock_gettime(CLOCK_MONOTONIC, &b);
  close(there[1]);
  waitpid(child, nullptr, 0);
  double ns = double(b.tv_sec - a.tv_sec) * 1e9 + double(b.tv_nsec - a.tv_nsec);
  std::printf("linux_pipe_round_trip %.3f ns\n", ns / double(n));
  return 0;
}
