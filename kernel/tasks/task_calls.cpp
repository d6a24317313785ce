// The Task calls that belong to the scheduler, and the calls with fixed answers.
#include "kernel/calls/call_table.h"
#include "kernel/scheduling/scheduler.h"

namespace calls {

Error RequeueTask(CallFrame& f) { return ::RequeueTask(f.Self); }

Error TaskNoOperation(CallFrame&) { return Success; }

Error ReservedTaskCallA(CallFrame&) { return NotSupported; }

Error ReservedTaskCallB(CallFrame&) { return NotSupported; }

Error RaiseTaskPriority(CallFrame& f) { return ::RaiseTaskPriority(f.Self, f.V(0), f.OutWord[0]); }

Error LowerTaskPriority(CallFrame& f) { return ::LowerTaskPriority(f.Self, f.V(0), f.OutWord[0]); }

Error GetTaskActivePriority(CallFrame& f) { return ::GetTaskActivePriority(f.Self, f.OutWord[0]); }

}  // namespace calls
