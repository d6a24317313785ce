// The Resource Manager: the system's name service for kernel objects, served by the kernel
// task "ResourceManager" on one CallbackService.  Every AddressSpace talks to it over a
// connection pair of its own, whose server end carries the AddressSpace number, so that the
// server always knows who asks.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "kernel_services/resource_manager/resource_registry.h"

// The boot module's Init: starts the task "ResourceManager" one below the Initial task's
// maximum priority.  Stops start-up through CheckSuccess on any failure; answers 0.
int StartResourceManager();
// A pair whose server end joins the Resource Manager's service with space_number as its user
// word (0 is KernelSpace); *client_end is the other end, in KernelSpace's table.  Requests
// made before the task started wait until it serves them.
Error CreateResourceManagerConnection(uint32_t space_number, Object* client_end);
// Keeps a name for KernelSpace: no AddressSpace can publish it.
Error ReserveResourceName(const char* name);

// The image's access table: which AddressSpaces may procure which of KernelSpace's names.
// An image without one lets KernelSpace alone procure them.
extern const ResourceAccessEntry ResourceAccessTable[] __attribute__((weak));
extern const uint32_t ResourceAccessTableCount __attribute__((weak));

// The replaceable answer to a text that begins with no known verb.
typedef Error (*UnknownVerbHandler)(const char* text, uint32_t space_number);
extern UnknownVerbHandler ResourceUnknownVerbHandler;

// How long the server offers a reply to a client that does not take it.
constexpr Time kResourceReplySendBound = {2, 0};

// The registry, and the deepest use of the task's stack in bytes, for the checks of tests.
ResourceRegistry* ResourceManagerRegistry();
uint32_t ResourceManagerStackUse();
