// The kernel service's benchmark image records when it serves each code-7 request: the
// service's free-page count call is wrapped (the link's --wrap), and the time base is read at
// the first and the last one.
#include <stdint.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/processor/processor.h"

uint32_t BenchStatisticsCalls;
uint64_t BenchFirstCall, BenchLastCall;

extern "C" Error __real__Z16GetFreePageCountjPj(Object space, uint32_t* count);
extern "C" Error __wrap__Z16GetFreePageCountjPj(Object space, uint32_t* count) {
  uint64_t now = ReadTimeBase();
  if (BenchStatisticsCalls++ == 0) BenchFirstCall = now;
  BenchLastCall = now;
  return __real__Z16GetFreePageCountjPj(space, count);
}
