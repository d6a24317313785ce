// The OS library's cached form of the kernel's maximum transfer unit, as an image that links it
// has it: the port takes this figure over the kernel's own.
#include <stdint.h>

uint32_t QueryMaximumTransferUnit() { return 2048; }
