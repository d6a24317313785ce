// A small kernel for the USB server's host tests: objects in a table (memory regions with
// bytes behind them, counting semaphores, connection ends, links), the Resource Manager's
// names, the callback service's list and the task keys, each as plain host state the tests
// read back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kernel/objects/types.h"
#include "oslib/services/callback_service.h"

namespace fake {

enum class Kind { Region, Semaphore, End, Link };

struct Thing {
  Kind kind;
  // Region: its addresses and bytes (host memory, so that a mapping can be a host pointer).
  uint32_t first = 0, last = 0;
  std::vector<uint8_t>* bytes = nullptr;
  bool mapped = false;
  // Semaphore.
  int32_t count = 0;
  // End: its pair's number; Link: the object it names.
  uint32_t pair = 0;
  Object target = 0;
};

struct Kernel {
  std::map<Object, Thing> objects;
  Object next = 100;
  std::map<std::string, Object> names;  // registered objects (held by the "manager")
  std::vector<ReceiveCallback*> callbacks;
  uint32_t pairs = 0;
  uint32_t closes = 0;
  // Failure injection: the nth call of a name fails (1-based; 0 never).
  std::map<std::string, uint32_t> fail_at;
  std::map<std::string, uint32_t> calls;
  std::vector<std::string> log;
  // Notification sends: what was sent and what the module answers.
  std::vector<uint32_t> notices;
  Error notify_answer = Success;
  bool asserted = false;
  std::string assertion;

  Object Add(Thing t) {
    Object o = next++;
    objects[o] = t;
    return o;
  }
  bool Fails(const std::string& name) {
    uint32_t n = ++calls[name];
    auto f = fail_at.find(name);
    return f != fail_at.end() && f->second == n;
  }
  // A region of size bytes at the given (module) address.
  Object Region(uint32_t first, uint32_t size);
  std::vector<uint8_t>& Bytes(Object region) { return *objects.at(Resolve(region)).bytes; }
  Object Resolve(Object o) const {
    auto it = objects.find(o);
    if (it != objects.end() && it->second.kind == Kind::Link) return it->second.target;
    return o;
  }
  bool Open(Object o) const { return objects.count(o) != 0; }
  int32_t Count(Object semaphore) const { return objects.at(semaphore).count; }
  size_t OpenCount(Kind kind) const {
    size_t n = 0;
    for (auto& [o, t] : objects)
      if (t.kind == kind) n++;
    return n;
  }
};

extern Kernel* kernel;

// Resets the fake; every test starts from an empty kernel.
void Reset();

}  // namespace fake
