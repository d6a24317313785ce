// What the fuzz targets of the probe library share: the task's error record ends with each
// input, as it ends with a task on the board.  Kept, it would be one input's allocation that no
// later input frees, which the leak checker rightly reports.
#pragma once

#include "probe/lib/pb_error.h"
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pb_os_vantorius.h"

inline void fuzz_end_error_record() {
  if (err_stack* s = err_stack_get()) {
    err_stack_destructor(s);
    pb_port_set_task_key(errstack_key, nullptr);
  }
}
