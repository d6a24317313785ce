// The kernel stops on a fault of its own with "Exception encountered in Kernel": with the
// library linked, its CheckSuccess takes the stop and must print the kernel's text with its
// report.  A device hook (the console is up by then) stops the kernel the way the exception dispatcher does.
#include "kernel/processor/exception.h"
#include "kernel_services/startup/boot_modules.h"

namespace {
void StopLikeAFault() { KernelHalt("Exception encountered in Kernel"); }
InitHook stop_hook = {StopLikeAFault};
}  // namespace

DEVICE_INIT_HOOK(92, stop_hook);
