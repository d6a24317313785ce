// Reference for the board's clock wake-up: how far past 10 ms a Linux thread wakes from
// nanosleep(10 ms), by the monotonic clock.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

long long Nanoseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000ll + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--help") {
    std::puts(
        "usage: bench_nanosleep [SLEEPS]\n"
        "Prints the mean and largest overshoot of nanosleep(10 ms) in microseconds.");
    return 0;
  }
  long n = argc > 1 ? std::atol(argv[1]) : 200;
  if (n <= 0) {
    std::fprintf(stderr, "bench_nanosleep: SLEEPS must be a positive number\n");
    return 2;
  }
  const timespec ten_ms = {0, 10000000};
  long long total = 0, worst = 0;
  for (long i = 0; i < n; i++) {
    long long start = Nanoseconds();
    nanosleep(&ten_ms, nullptr);
    long long late = Nanoseconds() - start - 10000000;
    total += late;
    if (late > worst) worst = late;
  }
  std::printf("linux_nanosleep_10ms_overshoot mean %.1f us max %.1f us (%ld sleeps)\n",
              double(total) / n / 1000.0, double(worst) / 1000.0, n);
  return 0;
}
