/*
 * Closing or moving an activity answers Success and touches neither argument.
 */
#include "kernel/activity.h"

Error CloseActivity(KernelObject*, Object*) { return Success; }
Error MoveActivity(KernelObject*, KernelObject*) { return Success; }
