// The library's assertion and its small diagnostic routines.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/diagnostics/error_names.h"
#include "oslib/diagnostics/number_format.h"

// Returns at once for Success; otherwise reports the error on the console and halts the
// calling task (returning when it is resumed).  Never returns an error.
void CheckSuccess(Error error);
// The last error CheckSuccess reported in this image.
extern int32_t LastFailedError;
extern "C" [[noreturn]] void RaiseIllegalInstruction();
void PrintDebugMessage(const char* text);
Error CloseObject(Object object);
#if FIRMWARE_KERNEL
const char* GetKernelVersionString();
uint32_t GetMaximumTransferUnit();
Object AllocateKernelPage();
Error SendDataBuffer(Object connection, uint32_t address, uint32_t length);
Error SendTaskControl(Object task, uint32_t first, uint32_t second);
#else
// Writes a NUL-terminated text to the console through the builtin console call.
void WriteConsoleString(const char* text);
#endif
