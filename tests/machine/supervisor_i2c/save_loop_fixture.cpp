// The kernel's I2C traffic beside the supervisor's: a boot module starts a low-priority task
// that, once the supervisor has published "i2c_mutex", saves interface 0's network settings
// (the configuration EEPROM on bus 0) again and again, while the system monitor reads the
// TMP421 (bus 1) after each polling round.  The test reads both buses' messages from the I2C
// model's trace; the task only says how far it has come.
#include "bsp/board/network_settings.h"
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "tests/machine/supervisor_fixture/kernel_task.h"

namespace {

// Below every AddressSpace's tasks, so that its EEPROM waits never hold up the supervisor.
constexpr uint32_t kSaverPriority = 20;
constexpr uint32_t kReportEvery = 25;
Object nap_clock;

void SaveLoop(uint32_t) {
  if (!fixture::AwaitName("i2c_mutex", &nap_clock)) ExitTask(SelfTask(), 0);
  KernelPrintf("net save loop: started\n");
  uint32_t saves = 0, refused = 0;
  for (;;) {
    // Each save writes the record's next slot, so every one reaches the EEPROM.
    if (BSP_SaveNetworkSettings() != 0) refused++;
    if (++saves % kReportEvery == 0)
      KernelPrintf("net save loop: %d saves, %d refused\n", int(saves), int(refused));
    // A nap lets the AddressSpaces below the supervisor run between saves.
    fixture::Nap(&nap_clock);
  }
}

int StartSaver() { return fixture::StartTask("NetSaveLoop", SaveLoop, kSaverPriority); }

BootModule saver = {StartSaver, nullptr, "Net Save Loop", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, saver);
