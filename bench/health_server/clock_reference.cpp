// The host's reference for reading a clock: clock_gettime (CLOCK_MONOTONIC) per call, in the
// bench line's form.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] == '-') {
    printf("usage: bench_clock_reference [calls]\nPrints the cost of one clock_gettime call.\n");
    return 0;
  }
  long calls = argc > 1 ? atol(argv[1]) : 1000000;
  if (calls <= 0) calls = 1000000;
  timespec a, b, t;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (long i = 0; i < calls; i++) clock_gettime(CLOCK_MONOTONIC, &t);
  clock_gettime(CLOCK_MONOTONIC, &b);
  double ns = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / double(calls);
  printf("linux_clock_gettime %.3f ns\n", ns);
  return 0;
}
