// The fake kernel's calls: the names and signatures are the library's, the behaviour the least
// the USB server relies on.
#include "tests/unit/usb_server/fake_kernel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "bsp/usb_server/usb_server_port.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/task_keys.h"
#include "oslib/time/waiting.h"

// The manager's and the server's records live as long as the server, so nothing frees them.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace fake {

Kernel* kernel = nullptr;
static std::vector<std::vector<uint8_t>*> region_memory;

void Reset() {
  delete kernel;
  for (auto* m : region_memory) delete m;
  region_memory.clear();
  kernel = new Kernel();
}

Object Kernel::Region(uint32_t first, uint32_t size) {
  auto* m = new std::vector<uint8_t>(size);
  region_memory.push_back(m);
  Thing t{Kind::Region};
  t.first = first;
  t.last = first + size - 1;
  t.bytes = m;
  return Add(t);
}

}  // namespace fake

using fake::kernel;
using fake::Kind;

Error CloseObject(Object object) {
  kernel->closes++;
  if (!kernel->objects.erase(object)) return Error(21);
  return Success;
}

Error GetMemoryRegionAddresses(Object object, uint32_t* first, uint32_t* last) {
  auto it = kernel->objects.find(kernel->Resolve(object));
  if (it == kernel->objects.end() || it->second.kind != Kind::Region) return Error(21);
  *first = it->second.first;
  *last = it->second.last;
  return Success;
}

Error SplitMemoryRegion(Object object, uint32_t length, Object* out) {
  if (kernel->Fails("SplitMemoryRegion")) return Failure;
  auto it = kernel->objects.find(object);
  if (it == kernel->objects.end() || it->second.kind != Kind::Region) return Error(21);
  fake::Thing whole = it->second;
  if (length != whole.last - whole.first + 1) return Failure;  // only whole splits are used
  *out = kernel->Add(whole);
  return Success;
}

Error WriteMemoryRegion(Object object, uint32_t address, uint32_t buffer, uint32_t length) {
  if (kernel->Fails("WriteMemoryRegion")) return Failure;
  auto it = kernel->objects.find(kernel->Resolve(object));
  if (it == kernel->objects.end() || it->second.kind != Kind::Region) return Error(21);
  fake::Thing& t = it->second;
  if (address < t.first || address > t.last || t.last - address + 1 < length) return IllegalAddress;
  memcpy(t.bytes->data() + (address - t.first), reinterpret_cast<void*>(uintptr_t(buffer)), length);
  return Success;
}

Error CreateCountingSemaphore(uint32_t initial, Object* semaphore) {
  if (kernel->Fails("CreateCountingSemaphore")) return MemoryAllocationFailed;
  fake::Thing t{Kind::Semaphore};
  t.count = int32_t(initial);
  *semaphore = kernel->Add(t);
  return Success;
}

Error ReleaseSemaphore(Object semaphore) {
  auto it = kernel->objects.find(semaphore);
  if (it == kernel->objects.end() || it->second.kind != Kind::Semaphore) return Error(21);
  it->second.count++;
  return Success;
}

Error CreateConnection(Object* a, Object* b) {
  if (kernel->Fails("CreateConnection")) return MemoryAllocationFailed;
  uint32_t pair = ++kernel->pairs;
  fake::Thing t{Kind::End};
  t.pair = pair;
  *a = kernel->Add(t);
  *b = kernel->Add(t);
  return Success;
}

Error CompareObjects(Object a, Object b) {
  if (!kernel->Open(a) || !kernel->Open(b)) return Error(21);
  return kernel->Resolve(a) == kernel->Resolve(b) ? Success : Error(39);
}

Error UsbLinkObject(Object object, Object* link) {
  if (kernel->Fails("UsbLinkObject")) return Error(27);
  fake::Thing t{Kind::Link};
  t.target = object;
  *link = kernel->Add(t);
  return Success;
}

// The mapping is the region's host memory itself.
MemoryPool* UsbMemoryPool() { return reinterpret_cast<MemoryPool*>(uintptr_t(0x1000)); }

Error MapMemory(MemoryPool*, Object physical, Object* mapping, uint32_t* address, uint32_t*) {
  if (kernel->Fails("MapMemory")) return MemoryPoolExhausted;
  auto it = kernel->objects.find(physical);
  if (it == kernel->objects.end() || it->second.kind != Kind::Region) return Error(21);
  it->second.mapped = true;
  fake::Thing t{Kind::Region};
  t.target = physical;
  t.first = it->second.first;
  t.last = it->second.last;
  t.bytes = it->second.bytes;
  t.pair = 1;  // marks a mapping
  *mapping = kernel->Add(t);
  *address = uint32_t(uintptr_t(it->second.bytes->data()));
  return Success;
}

Error UnmapMemory(MemoryPool*, Object mapping) {
  auto it = kernel->objects.find(mapping);
  if (it == kernel->objects.end()) return Error(21);
  auto target = kernel->objects.find(it->second.target);
  if (target != kernel->objects.end()) target->second.mapped = false;
  kernel->objects.erase(it);
  return Success;
}

Error AddReceiveCallback(CallbackService*, ReceiveCallback** callback,
                         const ReceiveCallbackOps* ops, Object connection, MessageBuffer* buffers,
                         uint32_t user_data) {
  if (kernel->Fails("AddReceiveCallback")) return MemoryAllocationFailed;
  auto* c = new ReceiveCallback{};
  c->UserData = user_data;
  c->Connection = connection;
  c->Buffers = buffers;
  c->Ops = ops;
  kernel->callbacks.push_back(c);
  *callback = c;
  return Success;
}

Error RemoveReceiveCallback(CallbackService*, ReceiveCallback* callback) {
  for (auto it = kernel->callbacks.begin(); it != kernel->callbacks.end(); ++it) {
    if (*it != callback) continue;
    kernel->callbacks.erase(it);
    if (callback->Ops->Closed) callback->Ops->Closed(callback, callback->UserData, 0, 0);
    CloseObject(callback->Connection);
    delete callback;
    return Success;
  }
  return MustNotBeNULL;
}

Error ProcureResource(Object* object, const char* name, const char* password) {
  kernel->log.push_back(std::string("procure ") + name);
  (void)password;
  *object = 0;
  auto it = kernel->names.find(name);
  if (it == kernel->names.end()) return ResourceNotAvailable;
  fake::Thing t{Kind::Link};
  t.target = it->second;
  *object = kernel->Add(t);
  return Success;
}

Error RegisterResourceLink(Object object, const char* name, const char*) {
  kernel->log.push_back(std::string("register ") + name);
  if (kernel->Fails("RegisterResourceLink")) return AlreadyRegistered;
  // The object moves to the Resource Manager, which keeps it under the name.
  kernel->names[name] = object;
  return Success;
}

Error DeleteResource(const char* name, const char*) {
  kernel->log.push_back(std::string("delete ") + name);
  return kernel->names.erase(name) ? Success : ResourceNotAvailable;
}

namespace {
std::map<TaskKey*, uint32_t> task_keys;
TaskKey the_key;
}  // namespace

Error AllocateTaskKey(TaskKey** key, void (*)(uint32_t)) {
  *key = &the_key;
  return Success;
}
Error GetTaskKey(TaskKey* key, uint32_t* value) {
  *value = task_keys[key];
  return Success;
}
Error SetTaskKey(TaskKey* key, uint32_t value) {
  task_keys[key] = value;
  return Success;
}

Error SendWithTimeout(Object connection, MessageBuffer* list, const Time* relative) {
  if (!kernel->Open(connection)) return Error(21);
  if (!relative || relative->Seconds <= 0) return Failure;  // the wait must be bounded
  kernel->notices.push_back(list[1].Address);
  if (kernel->notify_answer != Success) return kernel->notify_answer;
  list[2].Address = 0;
  return Success;
}

void* UsbAllocateZeroed(uint32_t size) {
  if (kernel->Fails("UsbAllocateZeroed")) return nullptr;
  return std::calloc(1, size ? size : 1);
}
void UsbFree(void* memory) { std::free(memory); }
void UsbPrint(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  kernel->log.push_back(std::string("print ") + text);
}
void UsbAssertFailed(const char*, int, const char* expression) {
  kernel->asserted = true;
  kernel->assertion = expression;
  throw std::runtime_error(expression);
}
