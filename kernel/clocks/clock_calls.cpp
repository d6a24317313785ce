// The Clock calls: the dispatcher's operations, which read a call's inputs from its block and
// run the Clock operations.
#include "kernel/calls/call_table.h"
#include "kernel/clocks/clock.h"

namespace calls {

namespace {

// A Time input is the two value words of its entry.
Time TimeInput(const MessageBuffer* entry) { return {int32_t(entry->Address), entry->Length}; }

// A Time output is two words of its entry: seconds, then fraction; written on success.
Error TimeOutput(uint32_t* word, Error answer, const Time& t) {
  if (answer == Success && word) {
    word[0] = uint32_t(t.Seconds);
    word[1] = t.Fraction;
  }
  return answer;
}

}  // namespace

Error DuplicateClock(CallFrame& f) { return ::DuplicateClock(f.Self, f.V(0), f.OutObject(0)); }

Error SetClockTime(CallFrame& f) {
  // The wanted word tells whether the Time is given.
  Time t = TimeInput(f.In[0]);
  return ::SetClockTime(f.Self, f.Wanted[0] ? &t : nullptr);
}

Error GetClockTime(CallFrame& f) {
  Time t = {0, 0};
  return TimeOutput(f.OutWord[0], ::GetClockTime(f.Self, f.OutWord[0] ? &t : nullptr), t);
}

Error SetClockAlarm(CallFrame& f) {
  Time first = TimeInput(f.In[1]);
  Time interval = TimeInput(f.In[2]);
  return ::SetClockAlarm(f.Self, f.V(0), f.Wanted[0] ? &first : nullptr,
                         f.Wanted[1] ? &interval : nullptr);
}

Error GetClockAlarm(CallFrame& f) {
  Time alarm = {0, 0}, remaining = {0, 0};
  Error answer = ::GetClockAlarm(f.Self, f.OutWord[0], f.OutWord[1] ? &alarm : nullptr,
                                 f.OutWord[2] ? &remaining : nullptr);
  TimeOutput(f.OutWord[1], answer, alarm);
  return TimeOutput(f.OutWord[2], answer, remaining);
}

Error GetClockPermissions(CallFrame& f) { return ::GetClockPermissions(f.Self, f.OutWord[0]); }

Error GetClockResolution(CallFrame& f) {
  Time t = {0, 0};
  return TimeOutput(f.OutWord[0], ::GetClockResolution(f.Self, &t), t);
}

Error GetClockAlarmCount(CallFrame& f) { return ::GetClockAlarmCount(f.Self, f.OutWord[0]); }

Error GetClockName(CallFrame& f) {
  MessageBuffer* e = f.Out[0];
  return ::GetClockName(f.Self, f.Caller, e->Address, e->Length, &e->Transferred);
}

Error AdjustClockTime(CallFrame& f) {
  Time t = TimeInput(f.In[0]);
  return ::AdjustClockTime(f.Self, f.Wanted[0] ? &t : nullptr);
}

Error ClearClockAlarmCount(CallFrame& f) { return ::ClearClockAlarmCount(f.Self, f.OutWord[0]); }

}  // namespace calls
