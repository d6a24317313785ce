// Everything the Ethernet glue and the configuration access need from their surroundings: the
// kernel's IODevice and MemoryRegion calls, the Resource Manager, the server's jobs, streams
// and host name.  The server image provides them over the OS library (glue_port_firmware.cpp);
// host tests link a scripted device in their place, so that every path of the glue can be
// driven without a board.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

// ---- the kernel's calls, by the names the glue uses --------------------------------------------

Error gluePortProcure(const char* name, Object* object);
Error gluePortReadRegister(Object device, uint32_t number, uint32_t* value);
Error gluePortWriteRegister(Object device, uint32_t number, uint32_t value);
Error gluePortReadStatus(Object device, uint32_t number, void* buffer, uint32_t length);
Error gluePortWriteStatus(Object device, uint32_t number, const void* buffer, uint32_t length);
Error gluePortRead(Object device, uint32_t type, uint32_t block, MessageBuffer* list);
Error gluePortWrite(Object device, uint32_t type, uint32_t block, MessageBuffer* list);
Error gluePortReadToRegion(Object device, uint32_t type, uint32_t block, Object region,
                           uint32_t address, uint32_t length);
Error gluePortWriteFromRegion(Object device, uint32_t type, uint32_t block, Object region,
                              uint32_t address, uint32_t length);
Error gluePortClearInterruptCount(Object device);
// First address of a MemoryRegion.
Error gluePortRegionFirst(Object region, uint32_t* first);
// Maps a physical region into the server's AddressSpace; *address is where it landed.
Error gluePortMapRegion(Object region, uint32_t* address);
// The cache-line and page sizes of the AddressSpace's memory, in bytes.
Error gluePortMemoryGeometry(uint32_t* line, uint32_t* page);
// 1 when the server runs in an AddressSpace of its own (its packet buffers must be mapped).
uint32_t gluePortOwnSpace();
// Returns for Success; otherwise reports the error and halts the server task.
void gluePortCheck(Error error);

// ---- the server's pieces -----------------------------------------------------------------------

// The server's two message streams: the diagnostic stream (descriptor 3) and the console.
enum : int32_t { kGlueDiagnostic = 3, kGlueConsole = 4 };
void gluePortWriteText(int32_t stream, const char* text);

// The interrupt job of one interface: a server job whose handler runs with argument when the
// device signals, and the wait that arms it (AsynchronousReceive on the device).
typedef void (*GlueJobHandler)(uint32_t argument);
Error gluePortCreateJob(GlueJobHandler handler, uint32_t argument, uint32_t priority,
                        Object* activity);
Error gluePortArmWait(Object activity, Object device);
// Cancels a job's wait that is still armed (an open that must wait on the device itself).
void gluePortCancelWait(Object activity);
// Blocks until the device signals (Success) or `milliseconds` pass (OperationTimedOut).
Error gluePortWaitDevice(Object device, uint32_t milliseconds);
// The server's interface work hook, run on every stack tick until it answers 0.
void gluePortSetWorkHook(uint32_t (*hook)());
// The server's host name (set up from the configuration on first use).
const char* gluePortHostName();
// The DHCP client's retry setting that the image gives its interfaces (a test image's, so that
// runs without a server end by state): the first interval in seconds and the retry limit (a
// negative one: none).  False: the client's defaults stand, as in the production image.
bool gluePortDhcpRetry(uint8_t* base, int32_t* limit);

// Formats a line (at most 255 bytes) and writes it to one of the streams (glue_print.cpp).
void gluePrintf(int32_t stream, const char* format, ...) __attribute__((format(__printf__, 2, 3)));
