/*
 * Repeats a task's synchronous transfers through the kernel trap until the result is not negative,
 * and reads the library clock as seconds and microseconds in both flavours.
 */
#include "oslib/calls/special_stubs.h"

#include "oslib/calls/library_calls.h"
#include "oslib/time/time_arithmetic.h"
#include "oslib/time/waiting.h"

#if !FIRMWARE_KERNEL
namespace {

__attribute__((always_inline)) inline int32_t Transfer(Object object, MessageBuffer* list,
                                                       uint32_t mode) {
  // Forced inlining makes this the return address of SynchronousSend or SynchronousReceive, so the
  // site passed is in their caller.
  uint32_t site = uint32_t(uintptr_t(__builtin_return_address(0)));
  int32_t result;
  do {
    result = SystemCallTrap(object, list, mode, site);
  } while (result < 0);
  return result;
}

}  // namespace

int32_t SynchronousSend(Object object, MessageBuffer* list) {
  return Transfer(object, list, kTrapExecute);
}

int32_t SynchronousReceive(Object object, MessageBuffer* list) {
  return Transfer(object, list, kTrapReceive);
}

Object ObjectFromIndex(uint32_t index) { return index; }
uint32_t IndexOfObject(Object object) { return object; }
#endif

int32_t GetClockTimeMicroseconds(uint32_t* words) {
  Time now = {0, 0};
  // Failure shows only as two zero words, since the answer is 0 either way.
  if (GetClockTime(LibraryClock, &now) != Success) {
    words[0] = 0;
    words[1] = 0;
  } else {
    words[0] = uint32_t(now.Seconds);
    words[1] = FractionToMicroseconds(now.Fraction);
  }
  return 0;
}
