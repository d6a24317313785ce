// The kernel-space forms of the Clock calls: what kernel tasks call instead of trapping.
#include "kernel/memory/address_space.h"
#include "kernel/clocks/clock.h"
#include "kernel/calls/kernel_form_support.h"

// Lets kernel tasks run the Clock operations on an Object handle by direct call. Each form hands
// RunForm the handle, kClassClock and a lambda, and answers what RunForm returns. Inside the
// lambda the argument is a KernelObject*, so the same name picks the operation's overload and not
// the form again. The lambdas capture by reference, so they must not outlive the call.
Error DuplicateClock(Object clock, uint32_t permissions, Object* new_clock) {
  FORM_SITE();
  return RunForm(clock, kClassClock,
                 [&](KernelObject* o) { return DuplicateClock(o, permissions, new_clock); });
}

Error SetClockTime(Object clock, const Time* time) {
  FORM_SITE();
  return RunForm(clock, kClassClock, [&](KernelObject* o) { return SetClockTime(o, time); });
}

Error GetClockTime(Object clock, Time* time) {
  FORM_SITE();
  return RunForm(clock, kClassClock, [&](KernelObject* o) { return GetClockTime(o, time); });
}

// A null first or interval means that Time is not given; the trapping call expresses the same with
// its wanted words.
Error SetClockAlarm(Object clock, uint32_t repeat, const Time* first, const Time* interval) {
  FORM_SITE();
  return RunForm(clock, kClassClock, [&](KernelObject* o) {
    return SetClockAlarm(o, repeat, first, interval);
  });
}

// The operation gets the caller's own pointers, null for an output not wanted, with no local copy
// in between as in the dispatcher's version.
Error GetClockAlarm(Object clock, uint32_t* repeat, Time* alarm, Time* remaining) {
  FORM_SITE();
  return RunForm(clock, kClassClock, [&](KernelObject* o) {
    return GetClockAlarm(o, repeat, alarm, remaining);
  });
}

Error GetClockPermissions(Object clock, uint32_t* permissions) {
  FORM_SITE();
  return RunForm(clock, kClassClock,
                 [&](KernelObject* o) { return GetClockPermissions(o, permissions); });
}

Error GetClockResolution(Object clock, Time* resolution) {
  FORM_SITE();
  return RunForm(clock, kClassClock,
                 [&](KernelObject* o) { return GetClockResolution(o, resolution); });
}

Error GetClockAlarmCount(Object clock, uint32_t* count) {
  FORM_SITE();
  return RunForm(clock, kClassClock,
                 [&](KernelObject* o) { return GetClockAlarmCount(o, count); });
}

Error GetClockName(Object clock, uint32_t buffer, uint32_t length) {
  FORM_SITE();
  return RunForm(clock, kClassClock, [&](KernelObject* o) {
    // buffer is an address in the calling task's space, hence CallerAddressSpace(); the null drops
    // the count of bytes written.
    return GetClockName(o, CallerAddressSpace(), buffer, length, nullptr);
  });
}

// The difference is signed with the fraction counting upwards, so half a second back is Seconds
// -1, Fraction 0x80000000.
Error AdjustClockTime(Object clock, const Time* difference) {
  FORM_SITE();
  return RunForm(clock, kClassClock,
                 [&](KernelObject* o) { return AdjustClockTime(o, difference); });
}

Error ClearClockAlarmCount(Object clock, uint32_t* count) {
  FORM_SITE();
  return RunForm(clock, kClassClock,
                 [&](KernelObject* o) { return ClearClockAlarmCount(o, count); });
}
