// The kernel-space forms of the IODevice calls that have one: what kernel tasks call instead
// of trapping.  The other IODevice operations are called directly by kernel code.
#include "kernel/memory/address_space.h"
#include "kernel/devices/iodevice.h"
#include "kernel/calls/kernel_form_support.h"

Error ReadIODeviceRegister(Object device, uint32_t number, uint32_t* value) {
  FORM_SITE();
  return RunForm(device, kClassIODevice,
                 [&](KernelObject* o) { return ReadIODeviceRegister(o, number, value); });
}

Error ReadIODeviceStatus(Object device, uint32_t number, uint32_t buffer, uint32_t length) {
  FORM_SITE();
  return RunForm(device, kClassIODevice, [&](KernelObject* o) {
    return ReadIODeviceStatus(o, CallerAddressSpace(), number, buffer, length, nullptr);
  });
}
