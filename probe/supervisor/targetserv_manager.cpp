// The target-server manager on the supervisor: its port over the OS library, the module
// manager and the supervisor's event connection, and its set-up on the request servers'
// skeleton with the task "TargetServMgr".
#include "probe/supervisor/targetserv_manager.h"

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/callback_service.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/supervisor/module_mgr.h"
#include "probe/supervisor/supervisor.h"
#include "probe/supervisor/supervisor_switches.h"

// Joins the portable manager core to the running supervisor. kPort hands the core plain functions
// for objects, pages, the lock and module state, and kServer names targetserv_request as the
// handler, so requests go from the skeleton straight into the core. The core calls back through
// kPort, and a closed watch connection re-enters it through targetserv_remove. The lock and the
// callback service are shared state that targetserv_manager_start must fill.
extern "C" __attribute__((weak)) const char TargetservManagerConnectionPassword[] = "azurite";

namespace {

// A position in SupervisorSwitches, so it must move with that table's order.
constexpr uint32_t kIgnoreReleaseTagSwitch = 6;

const server_skeleton kServer = {"targetserv_manager_connection",
                                 TargetservManagerConnectionPassword,
                                 "TargetServMgr",
                                 150,
                                 0x10000,
                                 targetserv_request};
PbMutex lock_cell;
// The manager task's CallbackService, on which the watch callbacks run.
CallbackService* callbacks;

// The watch connection: its close (or any message on it) ends the registration.
uint32_t watch_closed(ReceiveCallback*, uint32_t server, uint32_t, uint32_t) {
  targetserv_remove(reinterpret_cast<target_server*>(uintptr_t(server)));
  return 0;
}
uint32_t watch_message(ReceiveCallback*, uint32_t, uint32_t, uint32_t) { return 1; }
uint32_t watch_error(ReceiveCallback*, uint32_t, uint32_t status, uint32_t) { return status; }
const ReceiveCallbackOps kWatch = {watch_closed, nullptr, watch_message, watch_error};

void close_object(Object object) { CloseObject(object); }

// The record's address travels as a 32-bit value and watch_closed casts it back. This needs 32-bit
// addresses and a record that never moves, which the core's fixed registry array gives.
int32_t add_watch(Object connection, target_server* server, void** callback) {
  if (!callbacks) return MustNotBeNULL;
  ReceiveCallback* added = nullptr;
  Error e = AddReceiveCallback(callbacks, &added, &kWatch, connection, nullptr,
                               uint32_t(uintptr_t(server)));
  *callback = added;
  return e;
}

int32_t allocate_page(Object* region) { return AllocatePageRegion(OwnAddressSpace(), region); }
int32_t free_page_count(uint32_t* count) { return GetFreePageCount(OwnAddressSpace(), count); }
int32_t unmap_page(Object region) { return UnmapMemoryRegion(region); }

void* loading_module(uint32_t* version) {
  module_record* record = module_mgr_loading();
  *version = record ? record->version : 0;
  return record;
}

void module_started(void* module) { module_mgr_notify(static_cast<module_record*>(module)); }
void set_event_connection(Object object) { super_set_event_connection(object); }
void lock() { PbMutexGet(lock_cell); }
void unlock() { PbMutexPut(lock_cell); }
bool ignore_release_tag() { return *SupervisorSwitches[kIgnoreReleaseTagSwitch].value != 0; }

// Filled by position, so the order must match the members of targetserv_port.
const targetserv_port kPort = {close_object, add_watch,    allocate_page,
                               free_page_count, unmap_page, loading_module,
                               module_started, set_event_connection, lock,
                               unlock,         ignore_release_tag};

}  // namespace

// The order matters: targetserv_init takes no lock and may run before the mutex exists, but
// requests do take it, so both must be ready before the server starts.
int32_t targetserv_manager_start(void) {
  CheckSuccess(Error(targetserv_init(&kPort)));
  CheckSuccess(Error(PbMutexCreate(&lock_cell)));
  CheckSuccess(server_skeleton_start(&kServer, &callbacks));
  return 0;
}
