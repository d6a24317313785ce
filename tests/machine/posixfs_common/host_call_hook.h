// The test images' binding of the board's host-file device (HostFileDeviceCall, which the
// kernel asks when no host debugger takes a builtin host call): such a call of any task is
// answered at once from the device's sandbox, with the debug agent linked or not.  A task's buffer and path arguments are copied through
// kernel buffers, since the device sees physical memory only.
//
// Besides the builtin host codes, code kFixtureCall (a1: one of the device's test file-system
// codes, a2: the address of three argument words) reaches the device's second sandbox, for the
// test images' fixture file system.
#pragma once

#include <stdint.h>

constexpr uint32_t kFixtureCall = 0x3000F;
// The device's test file-system codes (beside the builtin ones, which the fixture uses too).
enum FixtureCode : uint32_t {
  kFixtureMakeDirectory = 0x30020,
  kFixtureRemoveDirectory = 0x20021,
  kFixtureDirectoryEntries = 0x40022,
  kFixtureTruncate = 0x30023,
  kFixtureDuplicate = 0x20024,
  kFixtureFileStat = 0x30025,
};
