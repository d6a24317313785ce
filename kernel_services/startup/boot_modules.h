// Init hooks and boot modules: the early and device hook lists that kernel start-up runs, and
// the boot modules that the task "Initial" runs once each, every module after the modules it
// depends on.
#pragma once

#include <stdint.h>

#include "kernel_services/startup/registration_lists.h"

struct InitHook {
  void (*Routine)();
};

struct BootModule {
  int (*Init)();
  int (*DependencyFailed)(const char* name);  // 0: ignore that dependency and go on
  const char* Name;
  const char* const* Dependencies;  // NULL-terminated, or 0
  // Run state, cleared before every run.
  uint32_t NextDependency;
  BootModule* Waiter;
  uint32_t Visiting;
  uint32_t Done;
  uint32_t Result;
};
static_assert(sizeof(BootModule) == 36, "a boot module is nine words");

// The lists (NULL-terminated).  Kernel start-up reads the linker's; a test may point them at
// lists of its own.
extern InitHook* const* EarlyInitHooks;
extern InitHook* const* DeviceInitHooks;
extern BootModule* const* BootModules;

void RunEarlyInitHooks();
void RunDeviceInitHooks();
void InitializeBootModules();
void RunBootModule(BootModule* module);
BootModule* FindBootModule(const char* name);
void PrintBootModuleResult(const char* name, const char* text);
// The failure text's buffer: "Failed: Missing " and a dependency name of at most 43 characters.
constexpr uint32_t kBootModuleTextBytes = 60;

// Registers a boot module at its place in the list (order: digits, compared as text).
#define BOOT_MODULE(order, record) KERNEL_LIST_ENTRY(KERNEL_LIST_BOOT_MODULES, order, BootModule, record)
#define EARLY_INIT_HOOK(order, record) KERNEL_LIST_ENTRY(KERNEL_LIST_EARLY_HOOKS, order, InitHook, record)
#define DEVICE_INIT_HOOK(order, record) KERNEL_LIST_ENTRY(KERNEL_LIST_DEVICE_HOOKS, order, InitHook, record)

// The order keys of this image's modules and hooks.
#define BOOT_ORDER_RESOURCE_MANAGER 10
#define BOOT_ORDER_DYNAMIC_LOADER 20
#define BOOT_ORDER_DEBUG_AGENT 30
#define BOOT_ORDER_ETH_BOOT 40
#define BOOT_ORDER_KLFS2 50
#define BOOT_ORDER_SYSTEM_RESOURCES 60
#define BOOT_ORDER_LATE_RANGE_CLEAR 70
#define EARLY_ORDER_BOARD 10
#define EARLY_ORDER_KLFS2 20
