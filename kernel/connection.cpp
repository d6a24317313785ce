/*
 * Close and move do no work here and answer Success unconditionally.
 */
#include "kernel/activity.h"

Error CloseConnectionEnd(KernelObject*, Object*) { return Success; }
Error MoveConnectionEnd(KernelObject*, KernelObject*) { return Success; }
