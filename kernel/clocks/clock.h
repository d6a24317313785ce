// Clocks: the drivers that supply time ("StandardTick", "HighResTimer"), Clock objects with
// their alarms and overrun counts, the kernel's Time arithmetic, and the kernel-space forms of
// the Clock calls.
//
// A driver keeps the Clock objects made on it in three places: the list of those without an
// alarm, and two heaps of those with one, earliest on top.  An absolute alarm is kept as the
// time it names; an interval alarm is kept relative to the driver's offset, so that adjusting
// the driver's time moves every interval alarm with it and no absolute one.
#pragma once

#include <stdint.h>

#include "kernel/scheduling/callback.h"
#include "kernel/objects/error.h"
#include "kernel/clocks/time_arithmetic.h"
#include "kernel/objects/types.h"

struct KernelObject;
struct AddressSpaceRecord;
struct ExceptionFrame;

// --- Time arithmetic: kernel/clocks/time_arithmetic.h ---------------------------------------
inline bool TimeIsZero(const Time& t) { return t.Seconds == 0 && t.Fraction == 0; }

// --- Drivers -------------------------------------------------------------------------------

struct ClockDriver;
typedef int (*ClockSetTime)(ClockDriver* driver, const Time* time);
typedef int (*ClockGetTime)(ClockDriver* driver, Time* time);
typedef int (*ClockSetAlarm)(ClockDriver* driver, const Time* time);
typedef void (*ClockGetResolution)(ClockDriver* driver, Time* resolution);

// Flags of a driver.
constexpr uint32_t kClockDriverReprogramAfterSet = 0x4;
constexpr uint32_t kClockDriverNameLimit = 32;

struct ClockDriver {
  uint32_t Flags;
  ClockSetTime SetTime;              // answers 1
  ClockGetTime GetTime;              // time may be 0; answers 0 when never set
  ClockSetAlarm SetAlarm;            // 0 disarms; answers 0 when the time was never set
  ClockGetResolution GetResolution;
  ClockDriver* Next;                 // the ring of drivers, in registration order
  ClockDriver* Prev;
  const char* Name;
  uint32_t NameLength;
  KernelCallback AlarmCallback;      // "TimerInterruptHandler", argument: the driver
  KernelObject* PrimaryClock;
  Time Offset;                       // added to every interval alarm
  void* AbsoluteAlarms;              // heaps of Clock objects, earliest alarm on top
  void* IntervalAlarms;
  void* Clocks;                      // the driver's Clock objects without a queued alarm
  uint32_t Armed;                    // driver-specific
  uint32_t Index;                    // 0-based registration number
};

extern ClockDriver* ClockDriverRing;
extern uint32_t ClockDriverCount;

Error RegisterClockDriver(ClockDriver* driver, const char* name, uint32_t flags,
                          ClockSetTime set_time, ClockGetTime get_time, ClockSetAlarm set_alarm,
                          ClockGetResolution get_resolution, void (*alarm_routine)(uint32_t));
// The driver of that name, 0 when none is registered.
ClockDriver* FindClockDriver(const char* name);

// Posts the driver's "TimerInterruptHandler", except while the debug agent holds the time.
void PostClockAlarm(ClockDriver* driver);
// The earliest alarm of the driver (the absolute one on a tie); 0 when none is queued.
KernelObject* EarliestAlarm(ClockDriver* driver, Time* when);
// Hands the earliest alarm (or none) to the driver; answers the driver's SetAlarm.
int ReprogramDriverAlarm(ClockDriver* driver);
// Handles at most kAlarmsPerRun alarms that are due at now, then re-programs the driver.
constexpr uint32_t kAlarmsPerRun = 5;
void ProcessClockAlarms(ClockDriver* driver, const Time* now);

// --- Clock objects -------------------------------------------------------------------------

// StateFlags bits of a Clock (below the generic bits).
constexpr uint32_t kClockPermissionMask = 0x7;
constexpr uint32_t kClockReadTime = 1, kClockSetTime = 2, kClockAlarms = 4;
constexpr uint32_t kClockRepeat = 0x08;
constexpr uint32_t kClockInterval = 0x10;  // the alarm is relative to the driver's offset
constexpr uint32_t kClockQueued = 0x20;    // in one of the driver's heaps
constexpr uint32_t kClockListed = 0x40;    // on the driver's list of clocks without alarm

// Class words of a Clock.  Its Next and Prev words are its links on the driver's list, or its
// left and right links in a heap while an alarm is queued.
constexpr unsigned kClockAlarmWord = 0;      // alarm Time: seconds, fraction
constexpr unsigned kClockPeriodWord = 2;     // period Time: seconds, fraction
constexpr unsigned kClockOverrunsWord = 4;   // signed
constexpr unsigned kClockDriverWord = 5;
constexpr unsigned kClockHeapParentWord = 6;
constexpr unsigned kClockQueuedByWord = 7;   // the AddressSpaceRecord that queued the alarm

ClockDriver* DriverOfClock(const KernelObject* clock);
int32_t ClockOverruns(const KernelObject* clock);

void AttachClockToDriver(ClockDriver* driver, KernelObject* clock);
void QueueClockAlarm(KernelObject* clock);
void DequeueClockAlarm(KernelObject* clock);
void DetachClock(KernelObject* clock);

// A Clock object bound to the driver in the space's table, with every permission, which
// becomes the driver's primary clock (kernel start-up makes one per driver in KernelSpace).
Error CreatePrimaryClock(ClockDriver* driver, AddressSpaceRecord* space, Object* handle);

// The operations behind the Clock calls and their kernel-space forms.  A Time that a call
// may be given or not is passed as a pointer, 0 for none; an output as a pointer, 0 when it
// is not wanted.
Error DuplicateClock(KernelObject* clock, uint32_t permissions, Object* new_clock);
Error SetClockTime(KernelObject* clock, const Time* time);
Error GetClockTime(KernelObject* clock, Time* time);
Error SetClockAlarm(KernelObject* clock, uint32_t repeat, const Time* first, const Time* interval);
Error GetClockAlarm(KernelObject* clock, uint32_t* repeat, Time* alarm, Time* remaining);
Error GetClockPermissions(KernelObject* clock, uint32_t* permissions);
Error GetClockResolution(KernelObject* clock, Time* resolution);
Error GetClockAlarmCount(KernelObject* clock, uint32_t* count);
// Copies the name and its NUL into the caller's buffer (an address of the calling task's
// space); *copied (when given) receives the bytes written.
Error GetClockName(KernelObject* clock, AddressSpaceRecord* caller, uint32_t buffer,
                   uint32_t length, uint32_t* copied);
Error AdjustClockTime(KernelObject* clock, const Time* difference);
Error ClearClockAlarmCount(KernelObject* clock, uint32_t* count);

// The Clock class's methods.
int IsClockResource(KernelObject* clock);
Error CloseClock(KernelObject* clock, Object* output);
Error MoveClock(KernelObject* source, KernelObject* destination);
int32_t ConsumeClock(KernelObject* clock, int32_t delta);

// --- The standard tick ---------------------------------------------------------------------

// Ticks per second of the standard tick (60 on this board).
uint32_t GetTickRate();
// Registers "StandardTick" and its tick routine.
Error InitializeStandardTick();
// The registered drivers of this kernel, 0 until they are registered.
ClockDriver* StandardTickDriver();
ClockDriver* HighResTimerDriver();

// --- The high-resolution timer -------------------------------------------------------------

// Calibrates from TimerHardwareDescription, registers "HighResTimer" and loads the decrementer
// (InitializeExceptions calls it).
void StartHighResTimer();
// Advances the timer's epochs to the time base (counting the standard ticks that passed) and
// loads the decrementer for the next tick or an earlier alarm.
void ReprogramHighResTimer();
// The time of the last counted standard tick (the current epoch's start): exact, however late
// the main loop gets to the tick.
Time HighResTimerTickTime();
// The decrementer's exception handler: posts "HighResTimerInterruptCall".
int DecrementerHandler(ExceptionFrame* frame, uint32_t argument);
// The interrupted program counter of the last decrementer interrupt (0 for code of a virtual
// AddressSpace), the debug agent's profiling sample.
extern uint32_t DecrementerProfileSample;

// The calibration of the high-resolution timer, for inspection.
struct HighResTimerCalibration {
  uint32_t Reload;       // pre-shifted time-base ticks per standard tick
  uint32_t PreShift;
  Time Resolution;
  uint32_t ToTimeScale;  // time-base ticks to Time: (ticks x scale) >> shift, in 2^-32 s
  uint32_t ToTimeShift;
  uint32_t ToTicksScale; // Time to time-base ticks: (units x scale) >> shift
  uint32_t ToTicksShift;
};
const HighResTimerCalibration* GetHighResTimerCalibration();

// --- Kernel-space forms --------------------------------------------------------------------
// Each checks its Clock (state, one Link, class), runs the operation above and passes the
// scheduler's preemption point.
Error DuplicateClock(Object clock, uint32_t permissions, Object* new_clock);
Error SetClockTime(Object clock, const Time* time);
Error GetClockTime(Object clock, Time* time);
Error SetClockAlarm(Object clock, uint32_t repeat, const Time* first, const Time* interval);
Error GetClockAlarm(Object clock, uint32_t* repeat, Time* alarm, Time* remaining);
Error GetClockPermissions(Object clock, uint32_t* permissions);
Error GetClockResolution(Object clock, Time* resolution);
Error GetClockAlarmCount(Object clock, uint32_t* count);
Error GetClockName(Object clock, uint32_t buffer, uint32_t length);
Error AdjustClockTime(Object clock, const Time* difference);
Error ClearClockAlarmCount(Object clock, uint32_t* count);

// --- The debug agent's time freeze ------------------------------------------------------------

// Saves the time base and the decrementer; ThawTimeBase writes both back, so the time between
// the two calls never happened for the target.
void FreezeTimeBase();
void ThawTimeBase();
