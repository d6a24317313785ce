// The firmware image's access rows: which AddressSpace may take which of the names KernelSpace
// publishes (its IODevices, clocks and memory regions), and which names a server keeps for
// itself.  The AddressSpace numbers are the boot table's (image/boottable/boottable.desc).
//
// A server's rows belong in its own folder, beside the code that publishes the names; the
// servers below are not in the tree yet, so their rows stand here and move with each server.
#include "kernel_services/resource_manager/resource_manager.h"

namespace {

constexpr uint32_t kSupervisor = 1, kXswitchManager = 2, kHealthServer = 3, kIp4Server = 4,
                   kTrfsServer = 5;

// KernelSpace's names: what "System Resources" publishes and the AddressSpaces that procure it.
RESOURCE_ACCESS_ROWS(kernel_names) = {
    // Every AddressSpace's probe library reads the time base's frequency from the board's
    // information device.
    {"ProbeBSPInfo", kResourceProcurer, kEveryVirtualSpace},
    // The debug-snoop device: the supervisor's console runs shell requests through it, and the
    // TCP/IP server relays the kernel's UDP ports through it while it holds the Ethernet.
    {"DebugSnoopDev", kResourceProcurer, kSupervisor},
    {"DebugSnoopDev", kResourceProcurer, kIp4Server},
    // The TCP/IP server drives the Ethernet ports through the packet buffers they share.
    {"EtherDev", kResourceProcurer, kIp4Server},
    {"EtherDev2", kResourceProcurer, kIp4Server},
    {"__qrv_tcpip_buffers", kResourceProcurer, kIp4Server},
    // The file-system server's block device.
    {"KLFSDev0", kResourceProcurer, kTrfsServer},
};

// The servers' own names: published by the server alone.  The ends a server keeps for itself
// (and takes back after a restart) are procured by it alone; the ends its clients call on are
// procured by anyone who has the password.  These move with each server into its folder.
RESOURCE_ACCESS_ROWS(server_names) = {
    // The supervisor's request servers.
    {"sys_config_server_connection", kResourcePublisher, kSupervisor},
    {"sys_super_server_connection2", kResourcePublisher, kSupervisor},
    {"targetserv_manager_connection", kResourcePublisher, kSupervisor},
    // The file-system server: its own end, and the one every AddressSpace's client calls on.
    {"TRFSServerConnection", kResourcePublisher, kTrfsServer},
    {"TRFSServerConnection", kResourceProcurer, kTrfsServer},
    {"TRFSClientConnection", kResourcePublisher, kTrfsServer},
    {"TRFSClientConnection", kResourceProcurer, kKernelSpaceRequester},
    {"TRFSClientConnection", kResourceProcurer, kSupervisor},
    {"TRFSClientConnection", kResourceProcurer, kXswitchManager},
};

}  // namespace
