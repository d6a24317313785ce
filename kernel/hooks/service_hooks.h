// The kernel services that the start-up steps hand over to.  Each service includes this header
// where it defines its entry; an image without the service skips the step (the boot table is
// then the empty one, and the task "Initial" parks where the kernel service would run).
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

#define SERVICE_HOOK __attribute__((weak))

// The Resource Manager: its server task and its client's connection and names.
int StartResourceManager() SERVICE_HOOK;
Error CreateResourceManagerConnection(uint32_t space_number, Object* client_end) SERVICE_HOOK;
Error CreateClassedResourceManagerConnection(uint32_t space_number, uint32_t classes,
                                             Object* client_end) SERVICE_HOOK;
Error ReserveResourceName(const char* name) SERVICE_HOOK;
Error RegisterResourceLink(Object object, const char* name, const char* password) SERVICE_HOOK;

// Start-up's lookup of a boot clock by its name.
Object FindClockByName(const char* name) SERVICE_HOOK;

// The boot table, the network-boot mini-stack and the kernel service.
Error InstallBootTable() SERVICE_HOOK;
void NetInit() SERVICE_HOOK;
Error KernelServiceMain() SERVICE_HOOK;
