#pragma once
// The supervisor: its initial task's start-up in a fixed order, the work loop in which the
// first boot and every firmware update run, the reboot request, and the small services other
// parts of the probe call (the I2C lock, the monitor's events, the event connection a target
// server hands in, debug-text forwarding).
#include <stdint.h>

#include "kernel/objects/types.h"
#include "probe/lib/pb_error.h"

// The supervisor's boot-table objects.
constexpr Object kSuperStop = 11, kSuperWake = 12, kSuperKernelService = 13,
                 kSuperIdentityChannel = 14, kSuperXswitchConnected = 15,
                 kSuperXswitchRegion = 16, kSuperHealthServer = 17, kSuperXswitchManager = 18,
                 kSuperOverheat = 19, kSuperOverheatLink = 20, kSuperI2cMutex = 21,
                 kSuperI2cMutexLink = 22;

// Set by the firmware update's start request (then super_wake); taken by the work loop.
extern volatile uint32_t super_update_requested;
extern volatile uint32_t super_first_boot;

void super_main(void);
void super_work_loop(void);
void super_wake(void);
err_code super_i2c_lock(void);
err_code super_i2c_unlock(void);
void super_set_event_connection(Object connection);
bool super_has_event_connection(void);
Error super_button_event(uint32_t pressed);
Error super_overheat_event(void);
int32_t super_debug_text(uint32_t word1, uint32_t word2, const char* text, uint32_t word3,
                         uint32_t* out);
void super_sleep_seconds(int32_t n);
uint32_t super_image_method(void);
void super_reboot(void);
Error pb_map_periph_memory(void);
Error pb_map_boot_info(void);

// The firmware update's run in the work loop: bound weakly, absent until the update exists.
void super_run_update(void) __attribute__((weak));
