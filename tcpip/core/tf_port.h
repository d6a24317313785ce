#pragma once
// Everything the protocol core needs from its surroundings.
//
// The core runs in the TCP/IP server's AddressSpace and, compiled for the host, in unit tests,
// the TAP node, the fuzzers and the benchmarks.  None of those share a C library or a task
// model, so every service that belongs to the surroundings is reached through the functions
// below and nothing else in tcpip/core touches the outside world.  The server image provides
// them over the OS library; host programs link tcpip/port_host.
#include <stddef.h>
#include <stdint.h>

// Output streams of the server: the kernel console and the diagnostic (null device) stream.
enum : int32_t { TF_PORT_STREAM_DIAGNOSTIC = 3, TF_PORT_STREAM_CONSOLE = 4 };

// The AddressSpace heap.  Allocation answers null when memory runs out.
void* tfPortHeapAlloc(uint32_t size);
void tfPortHeapFree(void* block);

// Writes text, unformatted, to one of the two streams above.
void tfPortWrite(int32_t stream, const char* text, uint32_t length);

// HaltTask on the calling task; never returns.
[[noreturn]] void tfPortHaltTask(void);

// Counting semaphores (CreateCountingSemaphore with initial value 0, SynchronousReceive on it,
// ReleaseSemaphore).  Each answers 0 or -1.
int32_t tfPortSemaphoreCreate(uint32_t* semaphore);
int32_t tfPortSemaphoreWait(uint32_t semaphore);
int32_t tfPortSemaphoreRelease(uint32_t semaphore);

// The recursive-free task mutex that guards the stack lock's slow paths.
int32_t tfPortMutexCreate(uint32_t* mutex);
void tfPortMutexLock(uint32_t mutex);
void tfPortMutexUnlock(uint32_t mutex);

// Page and cache-line shift of the AddressSpace's memory region, read once at stack start.
uint32_t tfPortPageShift(void);
uint32_t tfPortCacheLineShift(void);

// The kernel's QueryMaximumTransferUnit.
uint32_t tfPortQueryMaximumTransferUnit(void);

// CompareAndSwap: stores desired when *word equals expected; answers 1 when it did.
int32_t tfPortCompareAndSwap(volatile uint32_t* word, uint32_t expected, uint32_t desired);
// AtomicModify: adds delta to *word and answers the new value.
uint32_t tfPortAtomicModify(volatile uint32_t* word, int32_t delta);

// Time of day: seconds since 1970 (UTC) and a fraction in 2^-32 s; -1 when it is not known.
int32_t tfPortTimeOfDay(uint32_t* seconds, uint32_t* fraction);

// A free-running count of microseconds (it wraps), for initial sequence numbers: finer than
// the stack clock's 10 ms tick and known whether or not the time of day is.
uint32_t tfPortMicroseconds(void);

// Fills buffer with unpredictable bytes; 0, or -1 when no entropy source answers.
int32_t tfPortEntropy(void* buffer, uint32_t length);

// A received UDP datagram (checked, its payload contiguous) offered to the surroundings before
// any socket: the server hands the kernel's own ports back to the kernel.  1 when it was taken.
// Bound weakly: host programs of the core deliver every datagram to the sockets.
int32_t tfPortUdpKernelInput(uint32_t source, uint16_t source_port, uint16_t destination_port,
                             const uint8_t* payload, uint32_t length) __attribute__((weak));
