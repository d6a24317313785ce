// What the probe library's kernel copy needs of the board: device registers through the
// board's device operations (effective addresses, through the static TLB), the time base at
// the computed clock, and the kernel's stop routine for its dtraps.
#include "bsp/board/board_startup.h"
#include "bsp/board/soc.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "oslib/calls/library_calls.h"
#include "oslib/services/resource_client.h"
#include "probe/lib/pb_board_port.h"
#include "probe/lib/pb_i2c.h"
#include "probe/lib/pb_os_vantorius.h"

uint8_t pb_port_read_device8(uint32_t address) { return BSP_ReadByte(address); }
void pb_port_write_device8(uint32_t address, uint8_t value) { BSP_WriteByte(value, address); }
uint64_t pb_port_read_timebase(void) { return BoardOperations->ReadTimeBase(); }
uint32_t pb_port_timebase_frequency(void) { return BSP_GetTimeBaseFrequency(); }

void dtrap(const err_location*) { INTERRUPT_Panic(nullptr, 314); }

// The kernel's side of the I2C lock.  The supervisor drives the same controllers and publishes
// its lock as "i2c_mutex"; until then the kernel alone drives the bus and its lock is empty.
// Once the name can be procured every transfer of the kernel is bracketed by that semaphore.
// The name is looked for only while no kernel caller is inside an unguarded bracket, so that an
// unlock always matches the lock it closes.
// Bound weakly: images without the Resource Manager's client keep the empty lock.
Error ProcureResource(Object* object, const char* name, const char* password)
    __attribute__((weak));

namespace {
Object kernel_i2c_mutex;
uint32_t unguarded_depth;
uint32_t guarded_depth;

err_code KernelI2cLock() {
  if (!kernel_i2c_mutex && unguarded_depth == 0 && ProcureResource) {
    Object found = 0;
    if (ProcureResource(&found, "i2c_mutex", nullptr) == Success) kernel_i2c_mutex = found;
  }
  if (!kernel_i2c_mutex) {
    unguarded_depth++;
    return ERR_NONE;
  }
  if (SynchronousReceive(kernel_i2c_mutex, nullptr) != Success) return ERR_OS;
  guarded_depth++;
  return ERR_NONE;
}

err_code KernelI2cUnlock() {
  if (unguarded_depth > 0) {
    unguarded_depth--;
    return ERR_NONE;
  }
  if (guarded_depth == 0) return ERR_NONE;
  guarded_depth--;
  return ReleaseSemaphore(kernel_i2c_mutex) == Success ? ERR_NONE : ERR_OS;
}
}  // namespace

void BSP_InstallI2cLock() { i2c_set_lock_hooks(KernelI2cLock, KernelI2cUnlock); }
