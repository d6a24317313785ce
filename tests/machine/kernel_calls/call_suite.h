// The call-conformance table and the object-lifecycle, CallBlock and copy cases, driven through
// the system-call entry exactly as a trap of the user space's task reaches it.  The same
// source runs on the board and in host tests.
#pragma once

#include "tests/machine/kernel_calls/call_world.h"

// Answers the number of failed checks.
int RunCallSuite(const SuiteEnvironment& environment);
