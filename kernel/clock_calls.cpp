// The Clock calls.
#include "kernel/call_table.h"

namespace calls {

// Each handler in this group ignores its call frame and answers KernelCallNotImplemented, so a
// caller gets that error whatever arguments it passes and no clock is read or changed. The
// parameter is unnamed because nothing uses it.
Error DuplicateClock(CallFrame&) { return KernelCallNotImplemented; }
Error SetClockTime(CallFrame&) { return KernelCallNotImplemented; }
Error GetClockTime(CallFrame&) { return KernelCallNotImplemented; }
Error SetClockAlarm(CallFrame&) { return KernelCallNotImplemented; }
Error GetClockAlarm(CallFrame&) { return KernelCallNotImplemented; }
Error GetClockPermissions(CallFrame&) { return KernelCallNotImplemented; }
Error GetClockResolution(CallFrame&) { return KernelCallNotImplemented; }
Error GetClockAlarmCount(CallFrame&) { return KernelCallNotImplemented; }
Error GetClockName(CallFrame&) { return KernelCallNotImplemented; }
Error AdjustClockTime(CallFrame&) { return KernelCallNotImplemented; }
Error ClearClockAlarmCount(CallFrame&) { return KernelCallNotImplemented; }

}  // namespace calls
