// What the command service image's kernel adds to the firmware's: the board's test window
// mapped (test_window.cpp) and the frame channel's driver, registered while the devices start,
// so that the boot table hands the channel to the supervisor's space, where the command
// service takes its command lines from it.
#include "kernel_services/startup/boot_modules.h"
#include "tests/machine/frame_channel/frame_channel_driver.h"

namespace {

void RegisterChannel() { RegisterFrameChannel(); }

InitHook ChannelHook = {RegisterChannel};

}  // namespace

DEVICE_INIT_HOOK(90, ChannelHook);
