// The scenario kernels' bound on a run that went wrong.  A row reads the console until its
// client's last line and the server's texts have come; when one never comes the board goes on
// idling, and the row would only end at ctest's limit, long after anything could still come.
// So the kernel stops the board itself once its own clock has counted kLimitSeconds of standard
// ticks since start-up: ten times what every row needs (each ends within 30 s of board time;
// the longest wait is about 10 s for a name), and on the virtual clock reached in a few
// seconds of the host's time once the board idles, however loaded the host.  The test device's exit ends the board; the row then
// fails at once, naming what it waited for.
#include "bsp/board/soc.h"
#include "kernel/clocks/clock.h"
#include "kernel/scheduling/callback.h"
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

constexpr uint32_t kLimitSeconds = 300;
constexpr uint32_t kTestDeviceExit = 0xD0000004;
constexpr uint32_t kExitStatus = 124;  // as at the board's own host time limit

KernelCallback LimitWatch;
uint32_t Ticks;

void WatchLimit(uint32_t) {
  if (++Ticks < kLimitSeconds * GetTickRate()) {
    PostKernelCallbackAtTick(&LimitWatch, 0);
    return;
  }
  KernelPrintf("board time limit: %d s of the board's own time have passed, the board stops\r\n",
               int32_t(kLimitSeconds));
  FlushConsoleSynchronously();
  BSP_WriteWord(kTestDeviceExit, kExitStatus);
}

void StartLimitWatch() {
  InitializeKernelCallback(&LimitWatch, WatchLimit, "BoardTimeLimit");
  PostKernelCallbackAtTick(&LimitWatch, 0);
}

InitHook limit_hook = {StartLimitWatch};

}  // namespace

EARLY_INIT_HOOK(95, limit_hook);
