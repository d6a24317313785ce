// The system-configuration server's set-up on the supervisors' shared server skeleton.
#include "probe/supervisor/sys_config_server.h"

extern "C" __attribute__((weak)) const char SysConfigServerConnectionPassword[] = "malachite";

namespace {
const server_skeleton kServer = {"sys_config_server_connection",
                                 SysConfigServerConnectionPassword,
                                 "SysConfigServerMgr",
                                 190,
                                 0x4000,
                                 sys_config_request};
}  // namespace

int32_t sys_config_server_start(void) { return int32_t(server_skeleton_start(&kServer)); }
