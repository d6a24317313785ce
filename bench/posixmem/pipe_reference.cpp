// The host's reference for the queue benchmark, measured in the same run: 4-byte words written
// into a pipe by one thread and read by another.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint32_t kMessages = 60000;
int fds[2];
uint64_t sum;

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

void* Reader(void*) {
  for (uint32_t i = 0; i < kMessages; i++) {
    uint32_t word = 0;
    if (read(fds[0], &word, sizeof word) != sizeof word) break;
    sum += word;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    printf("usage: %s\nPrints the time of one 4-byte pipe write and its read between two "
           "threads.\n", argv[0]);
    return 0;
  }
  if (pipe(fds) != 0) return 1;
  pthread_t reader;
  pthread_create(&reader, nullptr, Reader, nullptr);
  double t0 = Now();
  for (uint32_t i = 1; i <= kMessages; i++)
    if (write(fds[1], &i, sizeof i) != sizeof i) return 1;
  pthread_join(reader, nullptr);
  double t1 = Now();
  if (sum != uint64_t(kMessages) * (kMessages + 1) / 2) return 1;
  printf("linux_pipe_thread_send_receive %.3f ns\n", (t1 - t0) / kMessages);
  return 0;
}
