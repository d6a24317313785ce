// The read-only page at the top of every virtual AddressSpace in which the kernel publishes
// the register-14 word (the TaskDataBlock address) of the task it enters.
#pragma once

#include <stdint.h>

constexpr uint32_t kUserTaskPageAddress = 0xbfffc000u;
