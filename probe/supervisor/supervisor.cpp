// The supervisor's initial task: start-up, the work loop and the reboot request; and the small
// services of the supervisor that other parts call.
#include "probe/supervisor/supervisor.h"
#include "probe/supervisor/supervisor_servers.h"
#include "probe/supervisor/supervisor_switches.h"

#include <stdio.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/posix/path_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/time/waiting.h"
#include "probe/lib/pb_bootconfig.h"
#include "probe/lib/pb_eepid.h"
#include "probe/lib/pb_i2c.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/port_firmware/pb_health_client.h"
#include "probe/lib/port_firmware/pb_xswitch.h"
#include "probe/supervisor/kernel_service_client.h"
#include "probe/supervisor/module_mgr.h"
#include "probe/supervisor/sysmon.h"
#include "kernel_services/startup/boot_modules.h"

// The build's date and time ("Tue Feb 20 13:55:47 2018"), a word of the data image; null when
// the build gives none.
extern "C" const char* const SupervisorBuildDate;

// The console shell's start-up record (console_shell_firmware.cpp).
extern BootModule ConsoleShellRecord;

volatile uint32_t super_update_requested = 0;
volatile uint32_t super_first_boot = 1;

namespace {

constexpr uint32_t kSupervisorPriority = 254;
constexpr uint32_t kPeriphMemoryAddress = 0xE0000000, kBootInfoAddress = 0x10010000;
constexpr uint32_t kBootInfoHostImage = 0x8;  // boot-info flag: the image is the debug host's
constexpr int kSyncsBeforeReboot = 3;
constexpr uint32_t kSyncEveryPasses = 3;
constexpr Time kPassWait = {1, 0};

uint32_t pass_counter;
char fpga_path[64];

void register_switches() {
  pb_xswitch_init(kSuperXswitchManager, kSuperXswitchRegion, "supervisor", SupervisorSwitchList());
}

void set_priority() {
  uint32_t priority = 0, weight = 0;
  Object self = CurrentTask();
  if (GetTaskPriorityAndWeight(self, &priority, &weight) == Success)
    SetTaskPriorityAndWeight(self, kSupervisorPriority, weight, 0);
}

void load_fpga() {
  const char* type = board_fpga_type();
  if (!type) {
    pb_printf("UNKNOWN FPGA TYPE\n");
    return;
  }
  const char* image = type;
  if (*SupervisorSwitches[kSupervisorSwitchFpgaLowdrive].value != 0 && strcmp(type, "K7LM") == 0) image = "K7LM-16ma";
  snprintf(fpga_path, sizeof fpga_path, "//f/sys/fpga/main/%s.bin", image);
  // A failed load leaves the start-up going; the kernel says why.
  kernel_service_load_fpga(kSuperKernelService, fpga_path);
}

void config_defaults() {
  load_boot_config();
  load_net_config();
}

void board_start() {
  load_fpga();
  // Without the monitor's code the board is one whose controller never answers.
  CheckSuccess(Error(sysmon_start ? sysmon_start() : 0));
  config_defaults();
}

// Step 8: the request servers in their order.  Their results are not looked at: a board whose
// server failed still boots its modules.
void super_start_servers() {
  if (sys_config_server_start) sys_config_server_start();
  if (sys_super_server_start) sys_super_server_start();
  if (targetserv_manager_start) targetserv_manager_start();
}

// The supervisor's start-up list: records in the boot-module layout whose routines run once the
// modules are booting.  A test image's option puts the console shell there; the production
// image starts none.
#if SUPERVISOR_START_CONSOLE_SHELL
BootModule* const supervisor_startup_list[] = {&ConsoleShellRecord, nullptr};
#else
BootModule* const supervisor_startup_list[] = {nullptr};
#endif

void run_startup_list() {
  for (BootModule* const* m = supervisor_startup_list; *m; m++) (*m)->Init();
}

}  // namespace

Error pb_map_periph_memory(void) {
  return Error(pb_map_region("periph_memory", kPeriphMemoryAddress, 0x503, 0, nullptr));
}

Error pb_map_boot_info(void) {
  return Error(pb_map_region("pb_boot_info", kBootInfoAddress, 3, 0, nullptr));
}

void super_main(void) {
  set_priority();
  if (SupervisorBuildDate) pb_printf("ProbeK7 Kernel Build Date %s\n", SupervisorBuildDate);
  CheckSuccess(Error(pb_map_rom_bootsect()));
  // The OTP page is the last 4 KB of the mapped boot sector: the serial number, the board's
  // revision (and with it the identity EEPROMs and the monitor's supply threshold) are read there.
  pb_set_otp_block(reinterpret_cast<const uint8_t*>(uintptr_t(PB_OTP_INFO_ADDRESS)));
  CheckSuccess(pb_map_periph_memory());
  CheckSuccess(pb_map_boot_info());
  boot_info_set_block(reinterpret_cast<pb_boot_info*>(uintptr_t(kBootInfoAddress)));
  CheckSuccess(RegisterResourceLink(kSuperI2cMutexLink, "i2c_mutex", nullptr));
  CheckSuccess(RegisterResourceLink(kSuperOverheatLink, "overheat_notice", nullptr));
  CheckSuccess(health_client_connect(kSuperHealthServer, "supervisor"));
  register_switches();
  board_start();
  super_start_servers();
  module_mgr_boot(super_image_method(), nullptr);
  run_startup_list();
  pb_set_time(0);
  super_work_loop();
  for (int i = 0; i < kSyncsBeforeReboot; i++) sync();
  super_reboot();
}

void super_work_loop(void) {
  if (TryObtainSemaphore(kSuperStop) == Success) return;
  do {
    if (CompareAndSwap(&super_update_requested, 1, 0) == 0 && super_run_update)
      super_run_update();
    if (CompareAndSwap(&super_first_boot, 1, 0) == 0) module_mgr_first_boot();
    if (pass_counter % kSyncEveryPasses == 0) sync();
    pass_counter++;
    ReceiveWithTimeout(kSuperWake, nullptr, &kPassWait);
  } while (TryObtainSemaphore(kSuperStop) != Success);
}

void super_wake(void) { ReleaseSemaphore(kSuperWake); }

err_code super_i2c_lock(void) {
  CheckSuccess(Error(SynchronousReceive(kSuperI2cMutex, nullptr)));
  return ERR_NONE;
}

err_code super_i2c_unlock(void) {
  CheckSuccess(ReleaseSemaphore(kSuperI2cMutex));
  return ERR_NONE;
}

void super_set_event_connection(Object connection) {
  if (pb_event_connection) CloseObject(pb_event_connection);
  pb_event_connection = connection;
}

bool super_has_event_connection(void) { return pb_event_connection != 0; }

Error super_button_event(uint32_t pressed) {
  pb_printf(pressed ? "Sysmon: user button press event.\n"
                    : "Sysmon: user button release event.\n");
  return event_client_button(pb_event_connection, pressed ? 1 : 0);
}

Error super_overheat_event(void) {
  pb_printf("Sysmon: Overheated!\n");
  return ReleaseSemaphore(kSuperOverheat);
}

int32_t super_debug_text(uint32_t word1, uint32_t word2, const char* text, uint32_t word3,
                         uint32_t* out) {
  event_client_text(pb_event_connection, word1, word2, text, word3, out);
  return 0;
}

void super_sleep_seconds(int32_t n) {
  for (int32_t i = 0; i < n; i++) SleepSeconds(1);
}

uint32_t super_image_method(void) {
  const pb_boot_info* block = boot_info_block();
  return block && (block->flags & kBootInfoHostImage) ? kImageMethodHostIo
                                                      : kImageMethodFileSystem;
}

void super_reboot(void) {
  uint32_t cookie = 0;
  kernel_service_reboot_cookie(kSuperKernelService, &cookie);
  kernel_service_reboot(kSuperKernelService, cookie);
}

int main() {
  super_main();
  return 0;
}
