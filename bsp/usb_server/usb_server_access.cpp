// The access rows of the USB server's names.  Only the USB server's AddressSpace (6 in the
// boot table) procures the controller, its page pool and the boot-ROM sector (for the serial
// number), and only it publishes the transfer service; it alone takes back the end it keeps
// under the service's name with a backslash.  The clients' end is procured by the program
// modules and by the server itself (which finds an earlier run's pair).
#include "kernel_services/resource_manager/resource_manager.h"

namespace {

constexpr uint32_t kUsbServer = 6;

RESOURCE_ACCESS_ROWS(usb_server_names) = {
    {"USBDeviceController", kResourceProcurer, kUsbServer},
    {"__qrv_UDC_pages", kResourceProcurer, kUsbServer},
    {"pb_rom_bootsect", kResourceProcurer, kUsbServer},
    {"usb_server_connection3", kResourcePublisher, kUsbServer},
    {"usb_server_connection3", kResourceProcurer, kUsbServer},
    {"usb_server_connection3", kResourceProcurer, kEveryModuleSpace},
    {"usb_server_connection3\\", kResourcePublisher, kUsbServer},
    {"usb_server_connection3\\", kResourceProcurer, kUsbServer},
};

}  // namespace
