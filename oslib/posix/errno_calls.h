// errno: word 0 of the calling task's TaskDataBlock.  A caller without a block has none:
// what it writes is dropped and it reads 0.
#pragma once

#include "oslib/posix/posix_scope.h"

POSIX_BEGIN

int32_t* ErrnoLocation();
void SetErrno(int32_t value);
int32_t GetErrno();

// A builtin call to the host through the debugger (code = words << 16 | function).  A failure
// the kernel reports stores its errno and answers -1; otherwise the call's result.
int32_t BuiltinSystemCall(uint32_t code, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0);

POSIX_END
