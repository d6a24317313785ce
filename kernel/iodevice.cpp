// IODevices: driver records registered with the kernel, the objects that open them, their
// interrupt signals and the waits on them.
#include "kernel/iodevice.h"

#include "kernel/object.h"

Error CloseIODevice(KernelObject*, Object*) { return Success; }
Error MoveIODevice(KernelObject*, KernelObject*) { return Success; }
int32_t ConsumeIODeviceSignal(KernelObject*, int32_t) { return 1; }
