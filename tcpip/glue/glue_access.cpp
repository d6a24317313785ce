// The access rows of the names the Ethernet glue procures: the board's Ethernet IODevices and
// the packet-buffer region they share are the TCP/IP server's (AddressSpace 4 in the boot
// table) alone, taken without a password.
#include "kernel_services/resource_manager/resource_manager.h"

namespace {

constexpr uint32_t kIp4Server = 4;

RESOURCE_ACCESS_ROWS(tcpip_glue_names) = {
    {"EtherDev", kResourceProcurer, kIp4Server},
    {"EtherDev2", kResourceProcurer, kIp4Server},
    {"EtherDev3", kResourceProcurer, kIp4Server},
    {"EtherDev4", kResourceProcurer, kIp4Server},
    {"EtherDev5", kResourceProcurer, kIp4Server},
    {"__qrv_tcpip_buffers", kResourceProcurer, kIp4Server},
};

}  // namespace
