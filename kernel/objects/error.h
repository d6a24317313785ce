// The kernel's result codes.  Every kernel call and most library calls answer one of these; the
// names and values come from error_list.h, the single list shared with the libraries' name table.
#pragma once

#include <stdint.h>

enum Error : int32_t {
#define KERNEL_ERROR(value, name) name = value,
#include "kernel/objects/error_list.h"
};

// The range that the list covers: every value from the first to the last is used.
constexpr int32_t kFirstError = -1;
constexpr int32_t kLastErrorValue = 224;
constexpr int32_t kErrorCount = kLastErrorValue - kFirstError + 1;
static_assert(LastError == kLastErrorValue && Preempted == kFirstError, "error list is complete");
