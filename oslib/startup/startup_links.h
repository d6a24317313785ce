// The optional components the start-up uses, each bound weakly: an image that does not link the
// component sees a null address and the start-up skips its step in silence.  The declarations
// must be exactly the components' own (a different signature would name another symbol and
// skip the step for ever); the test images check with nm that each binds.
#pragma once

#include <stdint.h>

#include "kernel/hooks/library_hooks.h"  // InitializeCLibrary
#include "kernel/objects/types.h"
#include "oslib/posix/file_system_switch.h"  // InstallFileSystems

struct FileOps;
struct FileSystemEntry;
struct MemoryPool;

#define STARTUP_WEAK __attribute__((weak))

// The memory pool.
Error StartMemoryPool(const Object* regions, uint32_t count, MemoryPool** pool,
                      uint32_t* failed) STARTUP_WEAK;
Error AllocateFromMemoryPool(MemoryPool* pool, uint32_t size, Object* region) STARTUP_WEAK;

// The heap: the library's fixed range, or the break over the start-up's heap range that grows
// onto pages of the pool.
void SetHeapRange(uintptr_t start, uintptr_t end) STARTUP_WEAK;
void SetBreakRange(uintptr_t start, uintptr_t end) STARTUP_WEAK;
typedef int32_t (*StartupHeapGrowthRoutine)(int32_t increment, uintptr_t* start, uintptr_t* end,
                                            uintptr_t* brk, uintptr_t* result);
void SetHeapGrowthRoutine(StartupHeapGrowthRoutine routine) STARTUP_WEAK;
int32_t AllocateHeapPages(int32_t increment, uintptr_t* start, uintptr_t* end, uintptr_t* brk,
                          uintptr_t* result) STARTUP_WEAK;

// The C library and the POSIX layer.
extern "C" {
extern char** environ STARTUP_WEAK;
int32_t close(int32_t d) STARTUP_WEAK;
int32_t chdir(const char* path) STARTUP_WEAK;
void exit(int status) STARTUP_WEAK;
}
int32_t ReserveDescriptor(int32_t d) STARTUP_WEAK;
int32_t SetDescriptorHandle(int32_t d, uint32_t handle) STARTUP_WEAK;
int32_t SetDescriptorFile(int32_t d, FileOps* ops) STARTUP_WEAK;
extern FileOps NullConsoleFileOps STARTUP_WEAK;
extern FileOps HostFileOps STARTUP_WEAK;

// The socket library (the supervisor's), and the symbol with which a server-side socket
// component keeps its step off.
extern "C" {
int32_t libsocket_init() STARTUP_WEAK;
void libsocket_exit() STARTUP_WEAK;
extern const uint32_t LibsocketServerSide STARTUP_WEAK;
// posix_shm: linked by no image of this firmware.
int32_t posix_shm_enable(int32_t shared) STARTUP_WEAK;
void posix_shm_exit() STARTUP_WEAK;
}

// The in-memory trace start.
void StartInMemoryTrace() STARTUP_WEAK;
