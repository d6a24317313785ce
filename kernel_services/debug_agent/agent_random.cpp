// The random bytes of the link's challenges: the firmware's one generator, the TCP/IP core's
// ChaCha20 stream keyed from its port's entropy pool (built for the kernel as tcpip_random).
// Unlike anything derived from the time base or the link key, the next challenge cannot be
// told by a listener who has seen every earlier one.
#include <stdint.h>

#include "kernel/processor/exception.h"
#include "kernel_services/debug_agent/agent_monitor.h"
#include "tcpip/core/tf_core.h"

void AgentRandomBytes(uint8_t* buffer, uint32_t length) { tfRandomSecureBytes(buffer, length); }

// The generator's one fatal report, for want of entropy: the pool always answers, but a
// generator that could not be keyed must not hand out challenges.
void tfOsFatal(const char*, const char* message) { KernelHalt(message); }
