// The reference figures of bench/libc: glibc's fprintf of the same short line to /dev/null
// (line-buffered, like the firmware's stream) and glibc's malloc and free pair.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace {
double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (argv[1][0] == '-')) {
    printf("usage: bench_libc_glibc [LINES [PAIRS]]\nglibc's fprintf to /dev/null and malloc/free pair, ns each\n");
    return 0;
  }
  unsigned lines = argc > 1 ? unsigned(atoi(argv[1])) : 100000;
  unsigned pairs = argc > 2 ? unsigned(atoi(argv[2])) : 200000;
  FILE* f = fopen("/dev/null", "w");
  if (!f) return 1;
  setvbuf(f, nullptr, _IOLBF, 512);
  double start = Now();
  for (unsigned i = 0; i < lines; i++) fprintf(f, "line %u of %s\n", i, "bench");
  printf("glibc_fprintf_devnull_line %.3f ns\n", (Now() - start) / lines);
  fclose(f);
  void* volatile keep;
  start = Now();
  for (unsigned i = 0; i < pairs; i++) {
    keep = malloc(16 + (i & 31));
    free(keep);
  }
  printf("glibc_malloc_free_pair %.3f ns\n", (Now() - start) / pairs);
  return 0;
}
