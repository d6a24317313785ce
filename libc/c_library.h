// The image's C library over the POSIX layer: 20 streams (0-2 the standard ones, 3 and 4 the
// null device and the kernel console, opened "r+"), formatting through musl's pure core, the
// heap grown through sbrk, time, getenv, assert and exit.
#pragma once

#include <stdint.h>

// The C library's start-up: the descriptor table, the stream locks and the five first streams.
// The AddressSpace start-up calls it once, in the initial task, after the OS library's start-up
// and before main (test programs call it themselves); the kernel's Initial task calls it once
// as well.  Answers 0, or the failure of the descriptor table.
#include "kernel/hooks/library_hooks.h"  // InitializeCLibrary

// Writes every stream's pending output (exit does this before its handlers run).
extern "C" void FlushAllStreams();

// The environment getenv reads: a null-terminated array of "NAME=value" texts, which the
// start-up sets (null: none).
extern "C" char** environ;
