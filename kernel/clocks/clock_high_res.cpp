// The "HighResTimer" clock: the processor's time base read as a Time, and the decrementer that
// it programs both for the standard tick and for alarms that fall between ticks.
//
// Time is kept in epochs, one per standard tick: an epoch is the time base and the Time at the
// start of the tick, and the current Time is the epoch's plus the time-base ticks since, scaled.
// Two epochs are used in turn, so that the one being read is never the one being written.  All
// division happens in the calibration; afterwards a conversion is a 32 x 32 product and a
// shift.
#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/scheduling/callback.h"
#include "kernel/clocks/clock.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"

uint32_t DecrementerProfileSample;

namespace {

struct Epoch {
  uint64_t TimeBase;     // pre-shifted
  Time Now;
  uint32_t SubFraction;  // the tick length's low word accumulated, in 2^-64 s
};

struct HighResTimerState {
  uint64_t (*ReadTimeBase)();
  void (*SetDecrementer)(uint32_t value);
  uint32_t TickLengthHigh;  // the standard tick as a 64-bit fraction of a second
  uint32_t TickLengthLow;
  uint32_t DecrementerInterval;
  ClockDriver Driver;
  uint32_t TimeSet;
  uint32_t HardwareAlarmArmed;
  HighResTimerCalibration Calibration;
  const Time* Programming;  // the alarm being programmed
  uint32_t AlarmRequested;
  Time AlarmRequest;
  Time LastTime;
  Epoch Epochs[2];
  uint32_t CurrentEpoch;
  volatile uint32_t Busy;
  volatile uint32_t Rerun;
};

HighResTimerState timer;
KernelCallback interrupt_call;
bool registered;

// --- Conversions ---------------------------------------------------------------------------

// Time-base ticks (pre-shifted) to 2^-32 s units.
uint64_t TicksToUnits(uint32_t ticks) {
  return (uint64_t(ticks) * timer.Calibration.ToTimeScale) >> timer.Calibration.ToTimeShift;
}

// 2^-32 s units to time-base ticks (truncated).
uint32_t UnitsToTicks(uint32_t units) {
  return uint32_t((uint64_t(units) * timer.Calibration.ToTicksScale) >>
                  timer.Calibration.ToTicksShift);
}

void AddUnits(Time* t, uint64_t units) {
  Time step = {int32_t(uint32_t(units >> 32)), uint32_t(units)};
  AddTime(t, &step);
}

// floor(d x 2^64 / l) for a quotient below 2^32: a long division of the 96-bit numerator.
uint32_t ScaledQuotient(uint32_t d, uint64_t l) {
  uint64_t remainder = 0, quotient = 0;
  for (int bit = 95; bit >= 0; bit--) {
    bool carry = remainder >> 63;
    uint32_t in = bit >= 64 ? (d >> (bit - 64)) & 1 : 0;
    remainder = (remainder << 1) | in;
    quotient <<= 1;
    if (carry || remainder >= l) {
      remainder -= l;
      quotient |= 1;
    }
  }
  return uint32_t(quotient);
}

bool Calibrate() {
  HighResTimerCalibration& c = timer.Calibration;
  memset(&c, 0, sizeof c);
  uint64_t l = (uint64_t(timer.TickLengthHigh) << 32) | timer.TickLengthLow;
  uint32_t d = timer.DecrementerInterval;
  if (d == 0 || l == 0) return false;
  // A time-base tick must be longer than the Time's own unit, or the scale from ticks to Time
  // would not fit 32 bits: the time base is read shifted right until it is.
  while (d && (uint64_t(d) << 32) >= l) {
    d >>= 1;
    c.PreShift++;
  }
  if (!d) return false;
  c.Reload = d;
  uint64_t to_time = l / d;  // 2^-64 s per tick, at least 2^32
  c.Resolution = {0, uint32_t(to_time >> 32)};
  uint32_t lz = uint32_t(__builtin_clzll(to_time));
  c.ToTimeScale = uint32_t((to_time << lz) >> 32);
  c.ToTimeShift = lz;
  uint32_t to_ticks = ScaledQuotient(d, l);  // ticks per 2^-32 s, in units of 2^-32
  if (!to_ticks) return false;
  uint32_t lz_ticks = uint32_t(__builtin_clz(to_ticks));
  c.ToTicksScale = to_ticks << lz_ticks;
  c.ToTicksShift = 32 + lz_ticks;
  return true;
}

uint64_t ReadShiftedTimeBase() { return timer.ReadTimeBase() >> timer.Calibration.PreShift; }

// --- Epochs --------------------------------------------------------------------------------

// Opens the epochs of every tick that has begun and answers the current Time (and *time_base).
Time Advance(uint64_t* time_base) {
  uint64_t tb = ReadShiftedTimeBase();
  Epoch* e = &timer.Epochs[timer.CurrentEpoch];
  // A time base written back behind the epoch (the debugger's thaw) counts from the epoch.
  if (tb < e->TimeBase) tb = e->TimeBase;
  uint32_t reload = timer.Calibration.Reload;
  while (tb - e->TimeBase >= reload) {
    Epoch* next = &timer.Epochs[timer.CurrentEpoch ^ 1];
    next->TimeBase = e->TimeBase + reload;
    next->Now = e->Now;
    Time step = {0, timer.TickLengthHigh};
    AddTime(&next->Now, &step);
    next->SubFraction = e->SubFraction + timer.TickLengthLow;
    if (next->SubFraction < e->SubFraction) IncrementTime(&next->Now);
    timer.CurrentEpoch ^= 1;
    e = next;
    CountTick();
  }
  Time now = e->Now;
  AddUnits(&now, TicksToUnits(uint32_t(tb - e->TimeBase)));
  timer.LastTime = now;
  if (time_base) *time_base = tb;
  return now;
}

// The Time at an offset (pre-shifted ticks) from the start of the current epoch.
Time EpochTime(const Epoch* e, uint32_t offset) {
  Time t = e->Now;
  AddUnits(&t, TicksToUnits(offset));
  return t;
}

// The fewest ticks from the epoch offset at which the clock reads at least the alarm, looked
// for below limit; limit when it is not reached before.
uint32_t TicksUntil(const Epoch* e, uint32_t offset, const Time& alarm, uint32_t estimate,
                    uint32_t limit) {
  auto reaches = [&](uint32_t k) {
    Time t = EpochTime(e, offset + k);
    return CompareTime(&t, &alarm) >= 0;
  };
  uint32_t k = estimate == 0 ? 1 : estimate;
  if (k >= limit) return limit;
  while (k < limit && !reaches(k)) k++;
  while (k > 1 && reaches(k - 1)) k--;
  return k;
}

// Loads the decrementer for the next tick or an alarm before it, and posts an alarm that is
// due already.
void Program() {
  const HighResTimerCalibration& c = timer.Calibration;
  if (SystemHalted) {
    // The time base stands still; the ticks go on for the debug agent.
    timer.SetDecrementer(c.Reload << c.PreShift);
    CountTick();
    return;
  }
  uint64_t tb;
  Time now = Advance(&tb);
  const Epoch* e = &timer.Epochs[timer.CurrentEpoch];
  uint32_t offset = uint32_t(tb - e->TimeBase);
  uint32_t to_tick = c.Reload - offset;
  uint32_t load = to_tick;
  timer.HardwareAlarmArmed = 0;
  if (timer.AlarmRequested) {
    timer.Programming = &timer.AlarmRequest;
    Time alarm = timer.AlarmRequest;
    if (CompareTime(&alarm, &now) <= 0) {
      PostClockAlarm(&timer.Driver);
    } else {
      Time left = alarm;
      SubtractTime(&left, &now);
      // Only an alarm less than a second away can come before the next tick.
      if (left.Seconds == 0) {
        uint32_t k = TicksUntil(e, offset, alarm, UnitsToTicks(left.Fraction), to_tick);
        if (k < to_tick) {
          load = k;
          timer.HardwareAlarmArmed = 1;
        }
      }
    }
    timer.Programming = nullptr;
  }
  timer.SetDecrementer(load << c.PreShift);
}

// The entry points set Busy around their work; one that arrives meanwhile asks for a re-run,
// which the one that holds Busy makes before it lets go.
bool Enter() {
  if (timer.Busy) {
    timer.Rerun = 1;
    return false;
  }
  timer.Busy = 1;
  return true;
}

void Leave() {
  while (timer.Rerun) {
    timer.Rerun = 0;
    Program();
  }
  timer.Busy = 0;
}

// --- Driver operations ---------------------------------------------------------------------

int SetTime(ClockDriver*, const Time* time) {
  bool entered = Enter();
  uint64_t tb;
  if (entered) Advance(&tb);
  else tb = ReadShiftedTimeBase();
  const Epoch* e = &timer.Epochs[timer.CurrentEpoch];
  Epoch* other = &timer.Epochs[timer.CurrentEpoch ^ 1];
  if (tb < e->TimeBase) tb = e->TimeBase;
  // The tick keeps its phase: the other epoch starts where the current one did, at the Time
  // that makes the clock read the given time now.
  Time elapsed = {0, 0};
  AddUnits(&elapsed, TicksToUnits(uint32_t(tb - e->TimeBase)));
  other->TimeBase = e->TimeBase;
  other->SubFraction = e->SubFraction;
  other->Now = *time;
  SubtractTime(&other->Now, &elapsed);
  timer.CurrentEpoch ^= 1;
  timer.TimeSet = 1;
  timer.LastTime = *time;
  if (entered) {
    Program();
    Leave();
  } else {
    timer.Rerun = 1;
  }
  return 1;
}

int GetTime(ClockDriver*, Time* time) {
  if (!timer.TimeSet) return 0;
  Time now = timer.LastTime;
  if (Enter()) {
    now = Advance(nullptr);
    Leave();
  }
  if (time) *time = now;
  return 1;
}

int SetAlarm(ClockDriver*, const Time* time) {
  if (!time) {
    timer.AlarmRequested = timer.Driver.Armed = 0;
  } else {
    if (!timer.TimeSet) return 0;
    timer.AlarmRequest = *time;
    timer.AlarmRequested = timer.Driver.Armed = 1;
  }
  // While busy the request is only stored: the running computation takes it up.
  if (Enter()) {
    Program();
    Leave();
  }
  return 1;
}

void GetResolution(ClockDriver*, Time* resolution) { *resolution = timer.Calibration.Resolution; }

// The driver's "TimerInterruptHandler".
void AlarmRoutine(uint32_t) {
  if (!Enter()) return;
  Time now = Advance(nullptr);
  if (timer.AlarmRequested && CompareTime(&timer.AlarmRequest, &now) <= 0)
    ProcessClockAlarms(&timer.Driver, &now);
  Program();
  Leave();
}

// "HighResTimerInterruptCall": what a decrementer interrupt leaves to the main loop.
void InterruptCall(uint32_t) {
  if (!Enter()) return;
  Program();
  Leave();
}

}  // namespace

void StartHighResTimer() {
  InitializeKernelCallback(&interrupt_call, InterruptCall, "HighResTimerInterruptCall");
  if (registered && FindClockDriver("HighResTimer") == &timer.Driver) return;
  memset(&timer, 0, sizeof timer);
  registered = false;
  timer.Busy = 1;
  timer.ReadTimeBase =
      TimerHardwareDescription.ReadTimeBase ? TimerHardwareDescription.ReadTimeBase : ReadTimeBase;
  timer.SetDecrementer = TimerHardwareDescription.SetDecrementer
                             ? TimerHardwareDescription.SetDecrementer
                             : SetDecrementer;
  timer.TickLengthHigh = TimerHardwareDescription.TickLengthHigh;
  timer.TickLengthLow = TimerHardwareDescription.TickLengthLow;
  timer.DecrementerInterval = TimerHardwareDescription.DecrementerInterval;
  // A board without a decrementer tick has no high-resolution timer; its decrementer is left
  // alone.
  if (!Calibrate()) {
    timer.Busy = 0;
    interrupt_call.Routine = nullptr;
    return;
  }
  timer.Epochs[0] = {ReadShiftedTimeBase(), {0, 0}, 0};
  timer.CurrentEpoch = 0;
  Error error = RegisterClockDriver(&timer.Driver, "HighResTimer", 7, SetTime, GetTime, SetAlarm,
                                    GetResolution, AlarmRoutine);
  if (error == Success) {
    registered = true;
  } else if (ConsolePutString) {
    ConsolePutString("Unable to register HighResTimer!  StandardTick ");
    ConsolePutString("timer will not function!\n");
  }
  timer.SetDecrementer(timer.Calibration.Reload << timer.Calibration.PreShift);
  // Busy is still held: a request that came meanwhile runs now, then Busy is let go.
  Leave();
}

void ReprogramHighResTimer() {
  if (!interrupt_call.Routine) return;
  if (!Enter()) return;
  Program();
  Leave();
}

int DecrementerHandler(ExceptionFrame* frame, uint32_t) {
  if (SystemHalted && timer.DecrementerInterval) timer.SetDecrementer(timer.DecrementerInterval);
  // Code of a virtual AddressSpace is not the kernel's to sample.
  DecrementerProfileSample = frame->Depth == 0 && InVirtualAddressSpace() ? 0 : frame->Pc;
  if (interrupt_call.Routine) PostKernelCallback(&interrupt_call, 0);
  return 0;
}

ClockDriver* HighResTimerDriver() { return registered ? &timer.Driver : nullptr; }

const HighResTimerCalibration* GetHighResTimerCalibration() { return &timer.Calibration; }

Time HighResTimerTickTime() { return timer.Epochs[timer.CurrentEpoch].Now; }
