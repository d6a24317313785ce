#pragma once
// The TRFS disk on the block device "KLFSDev0", driven from the file-system server through the
// IODevice calls: the device's operations for the core and the record they work on.
#include <stdint.h>

#include "storage/trfs/trfs_core.h"

struct TrfsKlfsDevice {
  uint32_t object;       // the procured IODevice
  uint32_t blockBytes;   // register 9
  uint32_t fsBlockBytes; // the file system's block: the device is used in whole ones
  bool flushGone;        // the device has no flush: later flushes are skipped
  uint32_t interrupts;   // events taken since the open
};

const TrfsDeviceOps* trfs_klfs_device_ops();
