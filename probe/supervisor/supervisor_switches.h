// The supervisor's switches, in the order it registers them, with their defaults.  The
// supervisor and its stand-in (which the servers' test images run in its place) register the
// same nine, so the xswitch manager sees one supervisor whichever runs.
#pragma once

#include <stdint.h>

#include "probe/lib/port_firmware/pb_xswitch.h"

inline xswitch_desc SupervisorSwitches[] = {
    {nullptr, "sysmon.voltage_check", 1, 0},
    {nullptr, "sysmon.stricter_voltage_check", 0, 0},
    {nullptr, "sysmon.poll_10Hz", 0, 0},
    {nullptr, "fpga.lowdrive", 0, 0},
    {nullptr, "super.update_compare", 1, 0},
    {nullptr, "super.check_hw_support", 1, 0},
    {nullptr, "tservmgr.ignore_release_tag", 0, 0},
    {nullptr, "pb_error.simplify_errors", 1, 0},
    {nullptr, "pb_os.no_heap_expansion", 1, 0},
};
constexpr uint32_t kSupervisorSwitchCount = sizeof SupervisorSwitches / sizeof SupervisorSwitches[0];
constexpr uint32_t kSupervisorSwitchFpgaLowdrive = 3, kSupervisorSwitchUpdateCompare = 4,
                   kSupervisorSwitchCheckHwSupport = 5;

// The list pb_xswitch_init takes: every switch, its value pointing at its own request until the
// manager answers, then the null that ends it.
inline xswitch_desc** SupervisorSwitchList() {
  static xswitch_desc* list[kSupervisorSwitchCount + 1];
  for (uint32_t i = 0; i < kSupervisorSwitchCount; i++) {
    SupervisorSwitches[i].value = &SupervisorSwitches[i].requested;
    list[i] = &SupervisorSwitches[i];
  }
  return list;
}
