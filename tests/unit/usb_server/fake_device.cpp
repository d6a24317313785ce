// A fake "USBDeviceController" for the controller client's tests: it keeps the transfers the
// client starts, the register writes in order and a queue of event records the test posts,
// and moves bytes in and out of the fake kernel's regions as the host side of a test asks.
#include "tests/unit/usb_server/fake_device.h"

#include <cstring>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"

namespace fake {

Device* device = nullptr;

void Device::Post(uint32_t type, uint32_t flags, uint32_t length, uint32_t id) {
  std::array<uint8_t, 16> r{};
  uint32_t words[4] = {type, flags, length, id};
  memcpy(r.data(), words, 16);
  events.push_back(r);
}

bool Device::HostSetup(const uint8_t setup[8]) {
  auto it = out.find(0);
  if (it == out.end()) return false;
  Pending p = it->second;
  out.erase(it);
  auto& bytes = kernel->Bytes(p.region);
  memcpy(bytes.data() + (p.address - kernel->objects.at(kernel->Resolve(p.region)).first), setup,
         8);
  Post(1, 2, 8, 0);
  return true;
}

bool Device::HostIn(uint32_t endpoint, std::vector<uint8_t>* data) {
  auto it = in.find(endpoint);
  if (it == in.end()) return false;
  Pending p = it->second;
  in.erase(it);
  data->clear();
  uint32_t length = (p.flags & 2) ? 0 : p.length;
  if (length) {
    auto& bytes = kernel->Bytes(p.region);
    uint32_t at = p.address - kernel->objects.at(kernel->Resolve(p.region)).first;
    data->assign(bytes.begin() + at, bytes.begin() + at + length);
  }
  Post(2, 0, length, endpoint);
  return true;
}

bool Device::HostOut(uint32_t endpoint, const std::vector<uint8_t>& data) {
  auto it = out.find(endpoint);
  if (it == out.end()) return false;
  Pending p = it->second;
  out.erase(it);
  uint32_t n = uint32_t(data.size()) < p.length ? uint32_t(data.size()) : p.length;
  auto& bytes = kernel->Bytes(p.region);
  uint32_t at = p.address - kernel->objects.at(kernel->Resolve(p.region)).first;
  if (n) memcpy(bytes.data() + at, data.data(), n);
  Post(1, 0, n, endpoint);
  return true;
}

void ResetDevice() {
  delete device;
  device = new Device();
}

}  // namespace fake

using fake::device;

Error ReadIODeviceRegister(Object, uint32_t number, uint32_t* value) {
  auto it = device->registers.find(number);
  if (it == device->registers.end()) return IllegalRegisterNumber;
  *value = it->second;
  return Success;
}

Error WriteIODeviceRegister(Object, uint32_t number, uint32_t value) {
  device->writes.push_back({number, value});
  if (device->fail_register == number) return Failure;
  return Success;
}

Error ReadIODeviceStatus(Object, uint32_t status, uint32_t buffer, uint32_t length) {
  if (status != 2 || length != 16) return IllegalLength;
  auto* out = reinterpret_cast<uint8_t*>(uintptr_t(buffer));
  memset(out, 0, 16);
  if (device->events.empty()) return Success;
  memcpy(out, device->events.front().data(), 16);
  device->events.pop_front();
  return Success;
}

Error WriteIODeviceStatus(Object, uint32_t status, uint32_t buffer, uint32_t length) {
  if (status != 1 || length != 24) return IllegalLength;
  UdcEndpointConfig c;
  memcpy(&c, reinterpret_cast<void*>(uintptr_t(buffer)), 24);
  device->configs.push_back(c);
  return Success;
}

static Error Start(bool receive, uint32_t flags, uint32_t endpoint, Object region, uint32_t address,
                   uint32_t length) {
  auto& side = receive ? device->out : device->in;
  if (endpoint >= 16) return IllegalBlockNumber;
  if (side.count(endpoint)) return TooManyOutstandingRequests;
  if (device->halted.count((receive ? 0x100 : 0) | endpoint)) return UserSuspended;
  side[endpoint] = fake::Pending{flags, region, address, length};
  device->started.push_back({receive, endpoint, flags, length});
  return Success;
}

Error ReadIODeviceToMemoryRegion(Object, uint32_t flags, uint32_t endpoint, Object region,
                                 uint32_t address, uint32_t length) {
  return Start(true, flags, endpoint, region, address, length);
}
Error WriteIODeviceFromMemoryRegion(Object, uint32_t flags, uint32_t endpoint, Object region,
                                    uint32_t address, uint32_t length) {
  return Start(false, flags, endpoint, region, address, length);
}
Error ReadIODevice(Object, uint32_t, uint32_t, uint32_t) { return OperationNotImplemented; }
Error WriteIODevice(Object, uint32_t, uint32_t, uint32_t) { return OperationNotImplemented; }

Error AllocatePageRegion(Object, Object* region) {
  *region = fake::kernel->Region(0x00F00000 + uint32_t(fake::kernel->next) * 0x4000, 0x4000);
  return Success;
}
Error ReturnMemoryRegionToAddressSpace(Object, Object region) { return CloseObject(region); }
Error ReadMemoryRegion(Object, uint32_t, uint32_t, uint32_t) { return Failure; }

// The client's lock: one task, so a depth count is all there is to see.
Error CreateTaskMutex(TaskMutex** mutex) {
  *mutex = new TaskMutex{};
  return Success;
}
Error DeleteTaskMutex(TaskMutex* mutex) {
  delete mutex;
  return Success;
}
Error LockTaskMutex(TaskMutex* mutex) {
  mutex->Count++;
  return Success;
}
Error UnlockTaskMutex(TaskMutex* mutex) {
  mutex->Count--;
  return Success;
}
void WriteConsoleString(const char* text) { device->console += text; }
void CheckSuccess(Error error) {
  if (error != Success) device->check_failures.push_back(error);
}
