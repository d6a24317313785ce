// The "StandardTick" clock: a time that advances by one tick period at every standard tick the
// kernel counts, with its alarms checked on every tick.  The period is kept to 2^-64 s: the
// extra fraction word accumulates and carries one 2^-32 s unit into the time when it wraps.
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/scheduling/callback.h"
#include "kernel/clocks/clock.h"
#include "kernel/scheduling/scheduler.h"

namespace {

struct StandardTickClock {
  ClockDriver Driver;
  uint32_t AlarmArmed;
  uint32_t TimeSet;
  Time Current;
  uint32_t SubFraction;
  Time Alarm;
  Time Period;
  uint32_t PeriodExtra;  // in units of 2^-64 s
};

StandardTickClock standard_tick;
KernelCallback standard_tick_routine;
bool registered;

StandardTickClock* Of(ClockDriver* driver) { return reinterpret_cast<StandardTickClock*>(driver); }
StandardTickClock* Of(uint32_t argument) {
  return reinterpret_cast<StandardTickClock*>(uintptr_t(argument));
}

bool AlarmDue(const StandardTickClock* c) {
  return c->AlarmArmed && CompareTime(&c->Alarm, &c->Current) <= 0;
}

int SetTime(ClockDriver* driver, const Time* time) {
  StandardTickClock* c = Of(driver);
  c->Current = *time;
  c->TimeSet = 1;
  if (AlarmDue(c)) PostClockAlarm(driver);
  return 1;
}

int GetTime(ClockDriver* driver, Time* time) {
  StandardTickClock* c = Of(driver);
  if (!c->TimeSet) return 0;
  if (time) *time = c->Current;
  return 1;
}

int SetAlarm(ClockDriver* driver, const Time* time) {
  StandardTickClock* c = Of(driver);
  if (!time) {
    c->AlarmArmed = driver->Armed = 0;
    return 1;
  }
  if (!c->TimeSet) return 0;
  c->Alarm = *time;
  c->AlarmArmed = driver->Armed = 1;
  if (AlarmDue(c)) PostClockAlarm(driver);
  return 1;
}

void GetResolution(ClockDriver* driver, Time* resolution) { *resolution = Of(driver)->Period; }

void AlarmRoutine(uint32_t argument) {
  StandardTickClock* c = Of(argument);
  ProcessClockAlarms(&c->Driver, &c->Current);
}

void TickRoutine(uint32_t argument) {
  StandardTickClock* c = Of(argument);
  // While the debug agent holds the system the time stands still.
  if (SystemHalted) return;
  AddTime(&c->Current, &c->Period);
  uint32_t sub = c->SubFraction + c->PeriodExtra;
  if (sub < c->SubFraction) IncrementTime(&c->Current);
  c->SubFraction = sub;
  ProcessClockAlarms(&c->Driver, &c->Current);
}

}  // namespace

uint32_t GetTickRate() {
  uint32_t rate = 0, fraction = 0;
  BSP_GetTickRate(&rate, &fraction, nullptr, nullptr);
  return rate + (fraction >> 31);
}

Error InitializeStandardTick() {
  if (registered && FindClockDriver("StandardTick") == &standard_tick.Driver)
    return AlreadyRegistered;
  memset(&standard_tick, 0, sizeof standard_tick);
  uint32_t high = 0, low = 0;
  BSP_GetTickRate(nullptr, nullptr, &high, &low);
  standard_tick.Period = {0, high};
  standard_tick.PeriodExtra = low;
  Error error = RegisterClockDriver(&standard_tick.Driver, "StandardTick", 7, SetTime, GetTime,
                                    SetAlarm, GetResolution, AlarmRoutine);
  if (error != Success) return error;
  registered = true;
  AddTickRoutine(&standard_tick_routine, TickRoutine, uint32_t(uintptr_t(&standard_tick)),
                 nullptr);
  return Success;
}

ClockDriver* StandardTickDriver() { return registered ? &standard_tick.Driver : nullptr; }
