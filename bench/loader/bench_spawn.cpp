// The loader benchmark's host reference: posix_spawn and waitpid of a static i386 program of
// the one-space image's size (spawn_target.c), round after round.  Prints
// "linux_spawn_wait <ns> ns" and the program's size.
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    printf("usage: bench_loader_spawn PROGRAM [rounds]\n"
           "Spawns PROGRAM and waits for it, round after round; prints the mean round.\n");
    return argc < 2 ? 2 : 0;
  }
  const int rounds = argc > 2 ? atoi(argv[2]) : 200;
  struct stat st;
  if (rounds <= 0 || stat(argv[1], &st) != 0) {
    fprintf(stderr, "bench_loader_spawn: no program %s or no rounds\n", argv[1]);
    return 2;
  }
  char* child_argv[] = {argv[1], nullptr};
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (int i = 0; i < rounds; i++) {
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      fprintf(stderr, "bench_loader_spawn: round %d failed\n", i);
      return 1;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  const double ns = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / rounds;
  printf("linux_spawn_wait %.3f ns (mean of %d rounds, a static i386 program of %lld bytes)\n",
         ns, rounds, static_cast<long long>(st.st_size));
  return 0;
}
