#pragma once
// What a module start needs of the supervisor besides the image files: the kernel's free-page
// count, the identity channel to the xswitch manager, the preparation of and the wait for a
// started module (activities, semaphores and the module clock), closing a task handle and the
// atomic word of the module being loaded.  The supervisor implements them over its boot-table
// objects (module_mgr_firmware.cpp); host tests give fakes.
#include <stdint.h>

struct module_record;

// 0 with the count, or the kernel service's failure.
uint32_t mm_port_free_pages(uint32_t* pages);
// One send on the identity channel: the value entry {version, target_server}, then the name
// with its NUL (empty when null).
int32_t mm_port_announce(const char* name, uint32_t version, uint32_t target_server);
// Activities, the module-started semaphore, the xswitch manager's semaphore and the module
// clock, ready for one start.
int32_t mm_port_prepare_start(void);
// After a TargetServer's start: 209 when it neither reported nor stopped within 10 s, else 0.
// After a module with xswitches: the wait on the xswitch manager's semaphore.
int32_t mm_port_wait_target_server(module_record* record, uint32_t task, const char* name);
int32_t mm_port_wait_xswitches(void);
void mm_port_release_started(void);
void mm_port_close_task(uint32_t task);
// Compare-and-swap of the OS library: true when *word held expected and now holds value.
bool mm_port_compare_and_swap(uintptr_t* word, uintptr_t expected, uintptr_t value);
void mm_port_sleep_second(void);
// Registers the argument strings for a child that starts under that name (the "__args_"
// record); bound weakly, so that host tests that start no Program from the shell need none.
int32_t mm_port_register_arguments(const char* child, uint32_t count, const char* const* strings)
    __attribute__((weak));
