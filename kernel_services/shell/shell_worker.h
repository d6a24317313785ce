// The worker's internals: its two callbacks and the task operations they run.
#pragma once

#include <stdint.h>

#include "kernel_services/shell/kernel_shell.h"

// "RTOS_CreateTask": runs the pending command (argument: its code) and prints its message.
void RunWorkerCallback(uint32_t code);
// The object listings' callback (argument: the print routine).
void RunListingCallback(uint32_t print);
// One queued command: the message to print after it (0: none).  Runs with KernelSpace's first
// task current.
const char* RunTaskOperation(uint32_t code, const char* line, ShellPrint print);
// "sm": the injection of the line's data into the named object (0: nothing to print).
const char* ShellInjectMessage(const char* line, const char* usage, ShellPrint print);
bool ShellCommandPending();
// A test's look at the worker while it runs a command with KernelSpace's first task current
// (0 in the firmware: nothing sets it).
extern void (*ShellWorkerTestHook)();
// The agent's start and tick steps.
void ShellWorkerStart();
void ShellWorkerStep();
