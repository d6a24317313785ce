// The host's references for the OS library benchmark, measured in the same run: a pthread
// mutex lock and unlock, a mutex ping-pong between two threads, one system call, and the same
// errno-writing and static-writing calls as the board program.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// Times each operation in a loop between two monotonic clock readings in nanoseconds and prints
// the mean. The loops run one after another, and the mutex is first timed alone, before the second
// thread exists. For the ping-pong, main and Partner then share that mutex, a condition variable
// and a turn flag.
double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
// Guarded by mutex: 1 lets Partner go on, 0 lets main go on.
int turn;
constexpr int kHandOvers = 20000;

void* Partner(void*) {
  // Must match main's round count; with fewer rounds here main would wait forever for its turn.
  for (int i = 0; i < kHandOvers; i++) {
    pthread_mutex_lock(&mutex);
    while (turn != 1) pthread_cond_wait(&turn_changed, &mutex);
    turn = 0;
    pthread_cond_signal(&turn_changed);
    pthread_mutex_unlock(&mutex);
  }
  return nullptr;
}

// Volatile keeps the compiler from dropping the repeated stores, and noinline below keeps a real
// call in each round.
volatile int plain_static;
__attribute__((noinline)) void WriteErrno(int v) { errno = v; }
__attribute__((noinline)) void WriteStatic(int v) { plain_static = v; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] == '-') {
    printf("usage: %s\nPrints the host's reference figures of the OS library benchmark.\n", argv[0]);
    return 0;
  }
  constexpr int kRounds = 2000000, kTraps = 20000;
  double t0 = Now();
  for (int i = 0; i < kRounds; i++) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  printf("linux_pthread_mutex_lock_unlock %.3f ns\n", (Now() - t0) / kRounds);

  pthread_t thread;
  pthread_create(&thread, nullptr, Partner, nullptr);
  t0 = Now();
  for (int i = 0; i < kHandOvers; i++) {
    pthread_mutex_lock(&mutex);
    // Set under the mutex, so a Partner that is not yet waiting sees the new turn when it takes
    // the lock and cannot miss the signal.
    turn = 1;
    pthread_cond_signal(&turn_changed);
    while (turn != 0) pthread_cond_wait(&turn_changed, &mutex);
    pthread_mutex_unlock(&mutex);
  }
  double ping = Now() - t0;
  pthread_join(thread, nullptr);
  // Each round passes the turn there and back, so 20000 rounds count as 40000 hand-overs.
  printf("linux_pthread_mutex_hand_over %.3f ns\n", ping / (2 * kHandOvers));

  t0 = Now();
  for (int i = 0; i < kTraps; i++) syscall(SYS_getppid);
  printf("linux_syscall_getppid %.3f ns\n", (Now() - t0) / kTraps);

  t0 = Now();
  for (int i = 0; i < kRounds; i++) WriteErrno(i);
  printf("linux_errno_call %.3f ns\n", (Now() - t0) / kRounds);
  t0 = Now();
  for (int i = 0; i < kRounds; i++) WriteStatic(i);
  printf("linux_static_call %.3f ns\n", (Now() - t0) / kRounds);
  return 0;
}
