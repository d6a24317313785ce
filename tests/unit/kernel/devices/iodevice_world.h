// A driver for the IODevice tests: a record whose operations note what the kernel handed them,
// on top of the transfer tests' world (KernelSpace and a small virtual AddressSpace).
#pragma once

#include <stdint.h>

#include "kernel/devices/iodevice.h"
#include "tests/unit/kernel/activities/transfer_world.h"

struct FakeDriver {
  IODeviceRecord record;  // first, as drivers keep it
  int opens, resets, reads, writes;
  Error open_answer;
  uint32_t registers[4];
  uint8_t status[32];
  uint32_t status_number, status_length;
  uint32_t type, block, physical, length;
  MessageBuffer pieces[20];
  uint32_t piece_count;
};

// A driver with every operation (Open always) and a name; the flags as given.
void MakeFakeDriver(FakeDriver* driver, const char* name, bool io_coherent_not_required);
// The world of the transfer tests, and an empty device ring.
void BuildIODeviceWorld();
KernelObject* Slot(Object handle);
