// The supervisor's names and the KernelSpace names it takes.
//
// It alone publishes the I2C lock and the overheat notice: anyone else could otherwise register
// either name first (the supervisor's start-up then halts on its registration), delete it, or
// hand out a lock of its own.  The kernel takes the I2C lock once it is published, so that its
// transfers and the supervisor's never overlap; program modules take both.
#include "kernel_services/resource_manager/resource_manager.h"

namespace {
constexpr uint32_t kSupervisor = 1;

RESOURCE_ACCESS_ROWS(supervisor_access) = {
    {"i2c_mutex", kResourcePublisher, kSupervisor},
    {"i2c_mutex", kResourceProcurer, kKernelSpaceRequester},
    {"i2c_mutex", kResourceProcurer, kEveryModuleSpace},
    {"overheat_notice", kResourcePublisher, kSupervisor},
    {"overheat_notice", kResourceProcurer, kEveryModuleSpace},
    // Its server: published and deleted by the supervisor alone, procured by the modules.
    {"sys_super_server_connection2", kResourcePublisher, kSupervisor},
    {"sys_super_server_connection2", kResourceProcurer, kEveryModuleSpace},
    // The boot-ROM sector (for the one-time-programmable block), the boot-info block and the
    // peripheral registers it maps, and the serial lines it drives.
    {"pb_rom_bootsect", kResourceProcurer, kSupervisor},
    {"pb_boot_info", kResourceProcurer, kSupervisor},
    {"periph_memory", kResourceProcurer, kSupervisor},
    {"SerialDev0", kResourceProcurer, kSupervisor},
    {"SerialDev1", kResourceProcurer, kSupervisor},
    // Its request servers' names rest on fixed texts of the image: only the supervisor may
    // register (or delete) them, and the program modules procure them.
    {"sys_config_server_connection", kResourcePublisher, kSupervisor},
    {"sys_config_server_connection", kResourceProcurer, kEveryModuleSpace},
    {"targetserv_manager_connection", kResourcePublisher, kSupervisor},
    {"targetserv_manager_connection", kResourceProcurer, kEveryModuleSpace},
};
}  // namespace
