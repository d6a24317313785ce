// The Resource Manager: the system's name service for kernel objects, served by the kernel
// task "ResourceManager" on one CallbackService.  Every AddressSpace talks to it over a
// connection pair of its own, whose server end carries the AddressSpace number, so that the
// server always knows who asks.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "kernel_services/resource_manager/resource_registry.h"
// Its start, its connections and its reserved names are service hooks as well.
#include "kernel/hooks/service_hooks.h"

// The boot module's Init: starts the task "ResourceManager" one below the Initial task's
// maximum priority.  Stops start-up through CheckSuccess on any failure; answers 0.
int StartResourceManager();
// A pair whose server end joins the Resource Manager's service with space_number as its user
// word (0 is KernelSpace); *client_end is the other end, in KernelSpace's table.  Requests
// made before the task started wait until it serves them.  The AddressSpace counts as a
// virtual one unless it is KernelSpace.
Error CreateResourceManagerConnection(uint32_t space_number, Object* client_end);
// The same for an AddressSpace of the given classes (ResourceSpaceClass bits): where a space is
// made, its maker says what it is, so that the access rows that name a class hold for it (the
// loader marks the spaces it makes for program modules kResourceSpaceModule).  KernelSpace
// belongs to no class.
Error CreateClassedResourceManagerConnection(uint32_t space_number, uint32_t classes,
                                             Object* client_end);
// Keeps a name for KernelSpace: no AddressSpace can publish it.
Error ReserveResourceName(const char* name);

// The image's access rows, collected by the linker from every component that adds some: each
// adds a table of its own, from its own folder, in a file linked into the kernel image:
//
//   RESOURCE_ACCESS_ROWS(trfs_access) = {
//       {"TRFSServerConnection", kResourcePublisher, kTrfsServerSpace},
//       {"TRFSServerConnection", kResourceProcurer, kTrfsServerSpace},
//   };
//
// The rows are constant data of the image, so they hold from the first request on, before any
// AddressSpace runs.  Rows of every table for the same name add up.  The list's key sorts
// after the kernel's build checksum and beside the kernel's other registration lists.
#define RESOURCE_ACCESS_LIST_SECTION(order) ".list.c4_resource_access." order
#define RESOURCE_ACCESS_ROWS(table)                                                          \
  __attribute__((section(RESOURCE_ACCESS_LIST_SECTION("1")), used, aligned(4)))            \
  const ResourceAccessRule table[]
// The rows the image carries, from all its tables.
const ResourceAccessRule* ResourceAccessRows(uint32_t* count);

// The replaceable answer to a text that begins with no known verb.
typedef Error (*UnknownVerbHandler)(const char* text, uint32_t space_number);
extern UnknownVerbHandler ResourceUnknownVerbHandler;

// How long the server offers a reply to a client that does not take it.
constexpr Time kResourceReplySendBound = {2, 0};

// The registry, and the deepest use of the task's stack in bytes, for the checks of tests.
ResourceRegistry* ResourceManagerRegistry();
uint32_t ResourceManagerStackUse();
