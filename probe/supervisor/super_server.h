#pragma once
// The supervisor server: the requests through which program modules and, through them, the
// host tools reach the supervisor's own services (EEPROM partitions, monitor commands, program
// starts, the download buffer and the firmware update, the reboot, statistics, image paths).
// Its connection is published as "sys_super_server_connection2"; its entry is declared in
// supervisor_servers.h.
#include <stdint.h>

#include "probe/supervisor/super_server_frame.h"

constexpr char kSysSuperServerName[] = "sys_super_server_connection2";

// The password of the published name: a setting of the image (a weak default in
// probe/server_settings.cpp that an image replaces by defining the symbol).
extern "C" const char SysSuperServerConnectionPassword[];

// The request codes.
enum : uint32_t {
  kSuperFindPartition = 0,
  kSuperReadPartition = 1,
  kSuperWritePartition = 2,
  kSuperUpdatePartition = 3,
  kSuperMonitorCommand = 4,
  kSuperTargetValue = 6,
  kSuperRunProgram = 8,
  kSuperDownloadBuffer = 10,
  kSuperWriteBlock = 11,
  kSuperStartUpdate = 12,
  kSuperUpdateOutput = 13,
  kSuperEndUpdate = 14,
  kSuperRebootCookie = 15,
  kSuperReboot = 16,
  kSuperManagerState = 17,
  kSuperStatisticsDomains = 18,
  kSuperStatistics = 19,
  kSuperImagePath = 20,
  kSuperLastCode = 20,
};
