// The heads and ends of the kernel's registration lists, and the build checksum word that
// precedes them.  Components add their records with KERNEL_LIST_ENTRY at order keys between
// the begin marker ("0") and the terminator ("9") of their list.
#include "kernel_services/startup/registration_lists.h"

#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/build_checksum.h"

__attribute__((section(KERNEL_LIST_SECTION(KERNEL_LIST_CHECKSUM, "0")), used))
const uint32_t KernelBuildChecksum = KERNEL_BUILD_CHECKSUM;

#define KERNEL_LIST_BOUNDS(key, name)                                                        \
  __attribute__((section(KERNEL_LIST_SECTION(key, "0")), used)) void* const name##_begin[0] = {}; \
  __attribute__((section(KERNEL_LIST_SECTION(key, "9")), used)) void* const name##_end[1] = {nullptr}

KERNEL_LIST_BOUNDS(KERNEL_LIST_LOADER, loader_list);
KERNEL_LIST_BOUNDS(KERNEL_LIST_ETHERNET, ethernet_list);
KERNEL_LIST_BOUNDS(KERNEL_LIST_PHY, phy_list);
KERNEL_LIST_BOUNDS(KERNEL_LIST_MEMORY_TABLE, memory_table_list);
KERNEL_LIST_BOUNDS(KERNEL_LIST_KLFS2, klfs2_list);
KERNEL_LIST_BOUNDS(KERNEL_LIST_EARLY_HOOKS, early_hook_list);
KERNEL_LIST_BOUNDS(KERNEL_LIST_DEVICE_HOOKS, device_hook_list);
KERNEL_LIST_BOUNDS(KERNEL_LIST_BOOT_MODULES, boot_module_list);
KERNEL_LIST_BOUNDS(KERNEL_LIST_FILE_SYSTEMS, file_system_list);

InitHook* const* EarlyInitHooks = reinterpret_cast<InitHook* const*>(early_hook_list_begin);
InitHook* const* DeviceInitHooks = reinterpret_cast<InitHook* const*>(device_hook_list_begin);
BootModule* const* BootModules = reinterpret_cast<BootModule* const*>(boot_module_list_begin);
void* const* KernelLoaderList = loader_list_begin;
void* const* KernelEthernetList = ethernet_list_begin;
void* const* KernelPhyList = phy_list_begin;
void* const* KernelMemoryTableList = memory_table_list_begin;
void* const* Klfs2BackEndList = klfs2_list_begin;
void* const* KernelFileSystemList = file_system_list_begin;
