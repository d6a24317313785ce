/*
 * Plays the system underneath the network glue: the gluePort calls act on named devices in World,
 * answer from scripted values and record what the glue does. A device must be in World before
 * gluePortProcure turns its name into an Object, which the other calls turn back into the device.
 * A register write can queue events, which gluePortWaitDevice reports as present and a read of
 * status 2 takes out one at a time. World and the list of names outlast a test, so ResetWorld has
 * to run between tests.
 */
#include "tests/unit/tcpip_glue/scripted_device.h"

#include <cstring>

#include "tcpip/glue/config_access.h"
#include "tcpip/glue/ether_glue.h"
#include "tcpip/glue/glue_port.h"
#include "tcpip/glue/standard_iodevice.h"

ScriptedWorld World;

namespace {

// Objects are indexes into the list of names, from 1.
std::vector<std::string> names;

// Object 1 is names[0]. Zero and numbers past the end give null, which the read and write calls
// answer with Failure.
ScriptedDevice* of(Object object) {
  if (object == 0 || object > names.size()) return nullptr;
  return &World.devices[names[object - 1]];
}

// The list ends with the first entry that has bit 0x80 in Flags, and that entry is included, so
// the result has at least one element. The descriptors are copied, not the bytes they point to.
std::vector<MessageBuffer> listOf(const MessageBuffer* list) {
  std::vector<MessageBuffer> out;
  for (const MessageBuffer* b = list;; b++) {
    out.push_back(*b);
    if (b->Flags & 0x80) break;
  }
  return out;
}

}  // namespace

ScriptedDevice& Device(const std::string& name) { return World.devices[name]; }

ScriptedDevice& BlockCallEthernet(const uint8_t* mac) {
  // Naming the device is enough to create its entry, without which gluePortProcure would answer
  // ResourceNotAvailable.
  Device("__qrv_tcpip_buffers");
  ScriptedDevice& d = Device("EtherDev");
  d.implementsRead = false;
  d.registers = {{0x16, 16}, {0x17, 15}, {0x2a, 0}, {0x38, 16}, {0x52, 2048}, {0x5f, 0},
                 {0x18, 1}, {0x19, 1000}, {0x36, 1}};
  memcpy(d.record.data(), mac, 6);
  return d;
}

void ResetWorld() {
  World = ScriptedWorld();
  // Clearing the names makes Objects from before the reset invalid until names are procured again.
  names.clear();
  StandardIODeviceReset();
  tfConfigReset();
  etherGlueReset();
}

Error gluePortProcure(const char* name, Object* object) {
  if (!World.devices.count(name)) return ResourceNotAvailable;
  for (uint32_t i = 0; i < names.size(); i++) {
    // A name procured twice gives the same Object, so both users reach the same device.
    if (names[i] == name) {
      *object = i + 1;
      return Success;
    }
  }
  names.push_back(name);
  *object = uint32_t(names.size());
  return Success;
}

Error gluePortReadRegister(Object device, uint32_t number, uint32_t* value) {
  ScriptedDevice* d = of(device);
  if (!d) return Failure;
  // Each read takes one character from the queue. Once it is empty, the register answers like an
  // ordinary one.
  if (number == d->characterRegister && !d->characters.empty()) {
    *value = d->characters.front();
    d->characters.erase(d->characters.begin());
    d->characterReads++;
    return Success;
  }
  auto at = d->registers.find(number);
  if (at == d->registers.end()) return IllegalRegisterNumber;
  *value = at->second;
  return Success;
}

Error gluePortWriteRegister(Object device, uint32_t number, uint32_t value) {
  ScriptedDevice* d = of(device);
  if (!d) return Failure;
  auto refused = d->refusedWrites.find(number);
  // A refused write changes no register and is not recorded.
  if (refused != d->refusedWrites.end()) return refused->second;
  d->registers[number] = value;
  d->registerWrites.push_back({number, value});
  // Writing the reset register forgets outstanding writes and waiting events; 0 means the device
  // has none.
  if (d->resetRegister && number == d->resetRegister) {
    d->writeCookies.clear();
    d->events.clear();
  }
  // Events are queued after the reset above has emptied the queue, so a reset can have an answer
  // of its own.
  auto answer = d->onWrite.find(number);
  if (answer != d->onWrite.end())
    d->events.insert(d->events.end(), answer->second.begin(), answer->second.end());
  return Success;
}

Error gluePortReadStatus(Object device, uint32_t number, void* buffer, uint32_t length) {
  ScriptedDevice* d = of(device);
  if (!d) return Failure;
  auto* out = static_cast<uint8_t*>(buffer);
  // The upper 16 bits choose a 32-byte step into the record: 0x00020001 reads from offset 64. The
  // limit of 26 keeps the offset at 25 x 32 = 800 or less, below the record's 0x32C = 812 bytes,
  // so the subtraction cannot wrap.
  if ((number & 0xffff) == 1 && number >> 16 < 26) {
    uint32_t offset = 32 * (number >> 16);
    uint32_t n = length < 0x32C - offset ? length : 0x32C - offset;
    memcpy(out, d->record.data() + offset, n);
    return Success;
  }
  if (number == 2) {
    // An empty queue is not an error: the caller gets an event of zeros and Success.
    ScriptedEvent e = {0, 0, 0, 0};
    if (!d->events.empty()) {
      e = d->events.front();
      d->events.erase(d->events.begin());
    }
    memcpy(out, &e, sizeof e);
    return Success;
  }
  if (number == 4) {
    // Every read hands out the next number, so no two transmit buffers get the same one.
    memcpy(out, &d->nextTransmitBuffer, 4);
    d->nextTransmitBuffer++;
    return Success;
  }
  if (number == 0x1e) {
    strncpy(static_cast<char*>(buffer), d->driverName.c_str(), length);
    return Success;
  }
  if ((number & 0xff) == 0x64) {
    // The bits above the low byte are an offset into the host name: 0x464 reads from character 4.
    // Bytes past its end read as zero.
    uint32_t offset = number >> 8;
    for (uint32_t i = 0; i < length; i++)
      out[i] = offset + i < d->hostName.size() ? uint8_t(d->hostName[offset + i]) : 0;
    return Success;
  }
  auto s = d->statusStrings.find(number);
  if (s != d->statusStrings.end()) {
    memcpy(out, s->second.c_str(), length < s->second.size() + 1 ? length : s->second.size() + 1);
    return Success;
  }
  return IllegalStatusNumber;
}

Error gluePortWriteStatus(Object device, uint32_t number, const void* buffer, uint32_t length) {
  ScriptedDevice* d = of(device);
  if (!d) return Failure;
  auto* in = static_cast<const uint8_t*>(buffer);
  d->statusWrites.push_back({number, std::vector<uint8_t>(in, in + length)});
  // Bytes 4 to 15 of this status land at 8 to 19 of the record, so a later read of status 1 shows
  // the new settings.
  if (number == 8 && length == 16) memcpy(d->record.data() + 8, in + 4, 12);
  return Success;
}

Error gluePortRead(Object device, uint32_t, uint32_t block, MessageBuffer* list) {
  ScriptedDevice* d = of(device);
  if (!d) return Failure;
  if (!d->implementsRead) return OperationNotImplemented;
  if (!list) return NotEnoughBuffers;
  // The read is only recorded and no data is filled in; the test completes it through the cookie
  // kept beside it.
  d->reads.push_back(listOf(list));
  d->readCookies.push_back(block);
  return Success;
}

Error gluePortWrite(Object device, uint32_t, uint32_t block, MessageBuffer* list) {
  ScriptedDevice* d = of(device);
  if (!d) return Failure;
  if (d->writeAnswer != Success) return d->writeAnswer;
  // Counts down refusals: with 2, two writes get TooManyOutstandingRequests and the third is
  // accepted. Refused writes leave no record.
  if (d->busyWrites) {
    d->busyWrites--;
    return TooManyOutstandingRequests;
  }
  d->writes.push_back(listOf(list));
  d->writeCookies.push_back(block);
  // Only the bytes of the first buffer are collected in written; the others appear as descriptors
  // in writes.
  const MessageBuffer& b = d->writes.back().front();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(uintptr_t(b.Address));
  d->written.insert(d->written.end(), bytes, bytes + b.Length);
  return Success;
}

Error gluePortReadToRegion(Object device, uint32_t, uint32_t block, Object, uint32_t, uint32_t) {
  ScriptedDevice* d = of(device);
  if (!d) return Failure;
  d->handedBack.push_back(block);
  return Success;
}

Error gluePortWriteFromRegion(Object device, uint32_t, uint32_t block, Object, uint32_t,
                              uint32_t length) {
  ScriptedDevice* d = of(device);
  if (!d) return Failure;
  d->poolWrites.push_back({block, length});
  return Success;
}

Error gluePortClearInterruptCount(Object) { return Success; }
Error gluePortRegionFirst(Object, uint32_t* first) {
  *first = uint32_t(uintptr_t(World.pool.data()));
  return Success;
}
// Gives the same start as gluePortRegionFirst, so positions in the region and mapped addresses
// agree.
Error gluePortMapRegion(Object, uint32_t* address) {
  *address = uint32_t(uintptr_t(World.pool.data()));
  return Success;
}
Error gluePortMemoryGeometry(uint32_t* line, uint32_t* page) {
  *line = 32;
  *page = 4096;
  return Success;
}
uint32_t gluePortOwnSpace() { return 0; }
// An error marks the world as halted. With haltJump set, control goes back to the test's setjmp
// with 1 and not to the caller; without it the call returns and the caller runs on.
void gluePortCheck(Error error) {
  if (error == Success) return;
  World.halted = true;
  if (World.haltJump) std::longjmp(*World.haltJump, 1);
}
void gluePortWriteText(int32_t stream, const char* text) {
  (stream == kGlueConsole ? World.console : World.diagnostic) += text;
}
// No job is started and the handler is dropped; the caller just gets a fixed activity number.
Error gluePortCreateJob(GlueJobHandler, uint32_t, uint32_t, Object* activity) {
  *activity = 99;
  return Success;
}
Error gluePortArmWait(Object, Object device) {
  if (ScriptedDevice* d = of(device)) d->arms++;
  return Success;
}
void gluePortCancelWait(Object) {}
// Never blocks: with no event queued it reports a timeout at once, whatever time was asked for.
Error gluePortWaitDevice(Object device, uint32_t) {
  ScriptedDevice* d = of(device);
  if (!d) return Failure;
  d->waits++;
  return d->events.empty() ? OperationTimedOut : Success;
}
void gluePortSetWorkHook(uint32_t (*)()) {}
const char* gluePortHostName() { return "qrvprobe1"; }
// The cases set the client's retry limit themselves, where they need one.
bool gluePortDhcpRetry(uint8_t*, int32_t*) { return false; }

// The host test's driver list: the StandardIODevice alone.
const NetDriverInit* NetDriverList() {
  // The null entry marks the end of the list.
  static const NetDriverInit list[] = {StandardIODeviceInit, nullptr};
  return list;
}
