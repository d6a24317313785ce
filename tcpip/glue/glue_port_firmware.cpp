// The glue's surroundings in the TCP/IP server's AddressSpace: the kernel's IODevice and
// MemoryRegion calls through the OS library, the Resource Manager, and the server's jobs,
// streams and host name.
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/time/waiting.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/glue/glue_port.h"
#include "tcpip/server/server.h"

namespace {

// The IODevice calls take buffer and list addresses as 32-bit numbers, so pointers are narrowed
// here through uintptr_t.
uint32_t address(const void* p) { return uint32_t(uintptr_t(p)); }

// Every interrupt job of the glue runs the handler it was made with (the Ethernet interfaces'
// and the PPP line's differ).
struct GlueJob {
  GlueJobHandler handler;
  uint32_t argument;
};
constexpr uint32_t kGlueJobs = 8;
GlueJob Jobs[kGlueJobs];
// Counts the filled slots and so is also the index of the next free one. It only grows: a slot,
// once taken, stays with its job.
uint32_t JobsMade;

// The slot number comes back from the server job as its argument and selects the handler. A slot
// at or above JobsMade has no completed registration and is ignored.
int32_t RunGlueJob(ServerJob*, uint32_t slot, Object, Error) {
  if (slot < JobsMade) Jobs[slot].handler(Jobs[slot].argument);
  return 0;
}

}  // namespace

// The names the glue procures are given to this AddressSpace by its access rows, without a
// password.
Error gluePortProcure(const char* name, Object* object) {
  return ProcureResource(object, name, nullptr);
}
Error gluePortReadRegister(Object device, uint32_t number, uint32_t* value) {
  return ReadIODeviceRegister(device, number, value);
}
Error gluePortWriteRegister(Object device, uint32_t number, uint32_t value) {
  return WriteIODeviceRegister(device, number, value);
}
Error gluePortReadStatus(Object device, uint32_t number, void* buffer, uint32_t length) {
  return ReadIODeviceStatus(device, number, address(buffer), length);
}
Error gluePortWriteStatus(Object device, uint32_t number, const void* buffer, uint32_t length) {
  return WriteIODeviceStatus(device, number, address(buffer), length);
}
Error gluePortRead(Object device, uint32_t type, uint32_t block, MessageBuffer* list) {
  return ReadIODevice(device, type, block, address(list));
}
Error gluePortWrite(Object device, uint32_t type, uint32_t block, MessageBuffer* list) {
  return WriteIODevice(device, type, block, address(list));
}
Error gluePortReadToRegion(Object device, uint32_t type, uint32_t block, Object region,
                           uint32_t at, uint32_t length) {
  return ReadIODeviceToMemoryRegion(device, type, block, region, at, length);
}
Error gluePortWriteFromRegion(Object device, uint32_t type, uint32_t block, Object region,
                              uint32_t at, uint32_t length) {
  return WriteIODeviceFromMemoryRegion(device, type, block, region, at, length);
}
Error gluePortClearInterruptCount(Object device) {
  uint32_t count = 0;
  return ClearIODeviceInterruptCount(device, &count);
}
Error gluePortRegionFirst(Object region, uint32_t* first) {
  uint32_t last = 0;
  return GetMemoryRegionAddresses(region, first, &last);
}
// The mapping object is dropped on return, so the caller is left with the address alone.
Error gluePortMapRegion(Object region, uint32_t* at) {
  Object mapping = 0;
  return MapMemory(LibraryMemoryPool, region, &mapping, at, nullptr);
}
// The sizes are read off a page region borrowed from the AddressSpace just for this. The kernel
// answers in shifts, so a line shift of 5 means 32 bytes and a page shift of 12 means 4096.
Error gluePortMemoryGeometry(uint32_t* line, uint32_t* page) {
  Object region = 0;
  uint32_t line_shift = 0, page_shift = 0;
  Error e = AllocatePageRegion(OwnAddressSpace(), &region);
  if (e != Success) return e;
  e = GetMemoryRegionCacheLineShift(region, &line_shift);
  if (e == Success) e = GetMemoryRegionPageShift(region, &page_shift);
  // The region goes back even when a query failed, or each failure would cost a page. The first
  // error is the one reported.
  Error back = ReturnMemoryRegionToAddressSpace(OwnAddressSpace(), region);
  if (e == Success) e = back;
  *line = 1u << line_shift;
  *page = 1u << page_shift;
  return e;
}
uint32_t gluePortOwnSpace() { return InetRunMode; }
void gluePortCheck(Error error) { CheckSuccess(error); }

void gluePortWriteText(int32_t stream, const char* text) {
  if (stream == kGlueConsole) {
    tfPortWrite(TF_PORT_STREAM_CONSOLE, text, uint32_t(strlen(text)));
    return;
  }
  write(stream, text, uint32_t(strlen(text)));
}

// The slot is filled before the job is created, so the job never refers to an empty entry.
// JobsMade rises only on success, so a failed creation leaves the slot to the next call.
Error gluePortCreateJob(GlueJobHandler handler, uint32_t argument, uint32_t priority,
                        Object* activity) {
  if (JobsMade == kGlueJobs) return MaximumNumberOfResourcesExceeded;
  Jobs[JobsMade] = {handler, argument};
  Error e = CreateServerJob(RunGlueJob, JobsMade, CurrentTask(), priority, activity, nullptr);
  if (e == Success) JobsMade++;
  return e;
}
// Only an activity still waiting for a send is cancelled; in any other state it is left alone.
void gluePortCancelWait(Object activity) {
  if (GetActivityStatus(activity) == WaitingForSend) CancelActivity(activity, nullptr);
}
Error gluePortWaitDevice(Object device, uint32_t milliseconds) {
  // Time holds whole seconds and a fraction in units of 1/2^32 second: 1500 ms gives 1 and
  // 0x80000000. The shift needs 64 bits, since a remainder of up to 999 would overflow 32.
  Time wait = {int32_t(milliseconds / 1000),
               uint32_t((uint64_t(milliseconds % 1000) << 32) / 1000)};
  return ReceiveWithTimeout(device, nullptr, &wait);
}
Error gluePortArmWait(Object activity, Object device) {
  RearmReceive("etherGlueInterrupt", activity, device, nullptr);
  return Success;
}
// There is one hook: a later call replaces the earlier one.
void gluePortSetWorkHook(uint32_t (*hook)()) { InterfaceWorkHook = hook; }
const char* gluePortHostName() {
  if (!HostName) InitializeHostname();
  return HostName;
}
// A base of 0 means no setting, and then neither output is written. Larger bases are capped at 255
// to fit the byte: 300 becomes 255, where a plain cast would give 44.
bool gluePortDhcpRetry(uint8_t* base, int32_t* limit) {
  const ServerTestSettings& s = TcpipServerTestSettings;
  if (s.DhcpRetryBase == 0) return false;
  *base = uint8_t(s.DhcpRetryBase > 255 ? 255 : s.DhcpRetryBase);
  *limit = int32_t(s.DhcpRetryLimit);
  return true;
}
