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
bool ShellCommandPending();
// The agent's start and tick steps.
void ShellWorkerStart();
void ShellWorkerStep();
