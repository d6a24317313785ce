// What the USB server's code takes from its image besides kernel and library calls: zeroed
// memory, the console, and the pseudo-random numbers of client ids.  The firmware's port is
// usb_server_port_firmware.cpp; host tests bring their own.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

void* UsbAllocateZeroed(uint32_t size);
void UsbFree(void* memory);
void UsbPrint(const char* format, ...) __attribute__((format(__printf__, 1, 2)));
// Ends the calling task after a broken internal condition, with the text on the console.
[[noreturn]] void UsbAssertFailed(const char* file, int line, const char* expression);
// A second handle of this AddressSpace on the same object (a link).
Error UsbLinkObject(Object object, Object* link);
// The memory pool regions are mapped through, or none.  The firmware's pool leaves out, from
// the first call on, the addresses where nothing can be mapped.
struct MemoryPool;
MemoryPool* UsbMemoryPool();

#define USB_ASSERT(e) ((e) ? (void)0 : UsbAssertFailed(__FILE__, __LINE__, #e))
