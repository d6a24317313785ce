// Reference for the board's round trips: one byte there and back over two pipes, between two
// processes (the cheapest way two Linux processes hand control to each other) or, with
// --threads, between two threads of one process.
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// The main thread writes one byte to a pipe and blocks until Echo, in a forked child or a second
// thread, sends it back on the other, so at most one byte is in flight. Both pipes must exist
// before the partner starts, since it reaches them through these globals. Closing the main side's
// write end afterwards is what ends the partner.
int there[2], back[2];

void Echo() {
  char c;
  while (read(there[0], &c, 1) == 1)
    if (write(back[1], &c, 1) != 1) break;
}

void* EchoThread(void*) {
  Echo();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bool threads = false;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--help") {
    std::puts(
        "usage: bench_pipe_rtt [--threads] [ROUND_TRIPS]\n"
        "Prints the mean pipe round trip between two processes, or with --threads between two\n"
        "threads of one process.");
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "--threads") {
    threads = true;
    first = 2;
  }
  long n = argc > first ? std::atol(argv[first]) : 50000;
  if (n <= 0) {
    std::fprintf(stderr, "bench_pipe_rtt: ROUND_TRIPS must be a positive number\n");
    return 2;
  }
  if (pipe(there) || pipe(back)) return 1;
  pthread_t thread{};
  pid_t child = -1;
  if (threads) {
    if (pthread_create(&thread, nullptr, EchoThread, nullptr)) return 1;
  } else {
    child = fork();
    if (child == 0) {
      // A write end left open in the child would keep its own read from seeing end of file, and
      // the parent's waitpid would then hang.
      close(there[1]);
      close(back[0]);
      Echo();
      _exit(0);
    }
  }
  char c = 'x';
  // These 1000 untimed trips keep the partner's start-up out of the figure.
  for (int i = 0; i < 1000; i++)
    if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) return 1;
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (long i = 0; i < n; i++)
    if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) return 1;
  clock_gettime(CLOCK_MONOTONIC, &b);
  close(there[1]);
  if (threads) pthread_join(thread, nullptr);
  else waitpid(child, nullptr, 0);
  // The nanosecond difference may be negative; the seconds make up for it: 1.9 s to 2.1 s gives
  // 1e9 - 8e8 = 2e8 ns.
  double ns = double(b.tv_sec - a.tv_sec) * 1e9 + double(b.tv_nsec - a.tv_nsec);
  std::printf(threads ? "linux_thread_pipe_round_trip %.3f ns\n" : "linux_pipe_round_trip %.3f ns\n",
              ns / double(n));
  return 0;
}
