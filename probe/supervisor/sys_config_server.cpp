// The system-configuration server's set-up on the supervisors' request servers' one skeleton.
#include "probe/supervisor/sys_config_server.h"

#include "probe/lib/pb_os_vantorius.h"
#include "probe/supervisor/net_settings.h"

extern "C" __attribute__((weak)) const char SysConfigServerConnectionPassword[] = "malachite";

namespace {
const server_skeleton kServer = {"sys_config_server_connection",
                                 SysConfigServerConnectionPassword,
                                 "SysConfigServerMgr",
                                 190,
                                 0x4000,
                                 sys_config_request};
}  // namespace

int32_t sys_config_server_start(void) {
  // The supervisor has mapped the boot ROM's OTP block by now; the default host name takes its
  // serial number from there.
  netcfg_set_otp_block(reinterpret_cast<const uint8_t*>(uintptr_t(PB_OTP_INFO_ADDRESS)));
  return int32_t(server_skeleton_start(&kServer, nullptr));
}
