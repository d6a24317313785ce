// The debugger's side of the loader, driven as the debug agent will drive it: a boot module of
// the test kernel asks for a load before the download region is set, then its task (below the
// loader's priority) makes the agent's requests once start-up is over: a load that falls back to
// host I/O with a second request refused as busy, names too long, a patch that turns the last
// download into a new image, one longer than the loader's page, a bad patch that falls back to
// the whole image, and the unloads.
// One console line per answer.
#include <stdint.h>
#include <string.h>

#include "kernel_services/console/console.h"
#include "kernel_services/kernel_service/kernel_service.h"
#include "kernel_services/loader/loader.h"
#include "kernel_services/startup/boot_modules.h"
#include "oslib/calls/library_calls.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"

// The network mini-stack's part, as this board has it: the debug host's address is known,
// and every TFTP read request is counted and cannot go out (the loader then reads the file
// through host I/O).
uint32_t TftpReadRequests;
uint32_t TftpStartRead(uint32_t, const char*, uint32_t, uint32_t) {
  TftpReadRequests++;
  return 1;
}
uint32_t AgentHostAddress() { return 0x0a000001; }

namespace {

constexpr uint32_t kScenarioPriority = 100;
const Time kTick = {0, uint32_t((uint64_t(10) << 32) / 1000)};

void Say(const char* what, uint32_t value) { KernelPrintf("agent %s: %d\n", what, value); }

// Until the loader's event is over: a bounded number of looks, a tick apart.
void WaitWhileBusy() {
  for (uint32_t look = 0; look < 2000 && LoaderBusy; look++) Sleep(&kTick);
}

uint32_t FileSize(const char* path) {
  int32_t d = HostOpen(path, kOpenReadOnly);
  if (d < 0) return 0;
  int64_t end = lseek(d, 0, 2);
  close(d);
  return end > 0 ? uint32_t(end) : 0;
}

void ScenarioMain() {
  for (uint32_t look = 0; look < 2000 && !DownloadRegionStart; look++) Sleep(&kTick);
  static char name[1100];
  memset(name, 'n', 1023);
  name[1023] = 0;
  Say("1023-character name", RequestDebugHostLoad(name));
  name[1022] = 0;
  Say("1022-character unload", RequestAgentUnload(name));
  Say("load", RequestDebugHostLoad("apps/one_space.elf"));
  Say("a second load while busy", RequestDebugHostLoad("apps/one_space.elf"));
  Say("an unload while busy", RequestAgentUnload("one_space.elf"));
  WaitWhileBusy();
  Say("patch name without a name", RequestPatchLoad(".patch"));
  Say("patch name without .patch", RequestPatchLoad("apps/app.elf"));
  PatchLength = FileSize("apps/app.elf.patch");
  Say("patch", RequestPatchLoad("apps/app.elf.patch"));
  WaitWhileBusy();
  Say("patched image unload", RequestAgentUnload("app.elf"));
  WaitWhileBusy();
  PatchLength = FileSize("apps/big.elf.patch");
  Say("a patch longer than the page", RequestPatchLoad("apps/big.elf.patch"));
  WaitWhileBusy();
  Say("first image unload", RequestAgentUnload("one_space.elf"));
  WaitWhileBusy();
  PatchLength = FileSize("apps/bad.elf.patch");
  Say("bad patch", RequestPatchLoad("apps/bad.elf.patch"));
  WaitWhileBusy();
  Say("full image unload", RequestAgentUnload("bad.elf"));
  WaitWhileBusy();
  // A command word with the prefix 'n' keeps the load off the network: straight to host I/O.
  const uint32_t before = TftpReadRequests;
  NoNetworkLoad = 1;
  Say("no-network load", RequestDebugHostLoad("apps/one_space.elf"));
  Say("no-network load asked the network", TftpReadRequests - before);
  WaitWhileBusy();
  Say("no-network flag after the load", NoNetworkLoad);
  Say("no-network image unload", RequestAgentUnload("one_space.elf"));
  WaitWhileBusy();
  Say("network load", RequestDebugHostLoad("apps/one_space.elf"));
  Say("a network load asks the network", TftpReadRequests - before);
  WaitWhileBusy();
  Say("network image unload", RequestAgentUnload("one_space.elf"));
  WaitWhileBusy();
  Say("scenario done", 0);
}

int StartScenario() {
  // Start-up is still on: the kernel service has not set the download region yet.
  // Inside the module's own boot line.
  KernelPrintf("[load before the region is set: %d]", RequestDebugHostLoad("apps/one_space.elf"));
  Object task = 0;
  Error e = CreateTaskWithHeapStack(kScenarioPriority, uint32_t(uintptr_t(&ScenarioMain)), 8192,
                                    "AgentScenario", &task);
  if (e == Success) e = RunTask(task);
  return e == Success ? 0 : 1;
}

BootModule AgentScenario = {StartScenario, nullptr, "Agent scenario", nullptr, 0, nullptr, 0, 0,
                            0};

}  // namespace

BOOT_MODULE(25, AgentScenario);
