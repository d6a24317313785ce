// The heap break (sbrk) and the small memory and identity calls beside it.
#pragma once

#include "oslib/posix/posix_scope.h"

POSIX_BEGIN

// The routine that finds more memory when the break would pass the heap's end.  It may move
// the heap (start, end and break) to new memory; result takes what sbrk answers.  0: done.
typedef int32_t (*HeapGrowthRoutine)(int32_t increment, uintptr_t* start, uintptr_t* end,
                                     uintptr_t* brk, uintptr_t* result);

// The heap's first range (the AddressSpace start-up's heap section, or the kernel's 4 MB
// section by default) and its growth routine (none in the kernel).
void SetBreakRange(uintptr_t start, uintptr_t end);
void SetHeapGrowthRoutine(HeapGrowthRoutine routine);

POSIX_C void* sbrk(int32_t increment);
uint32_t GetHeapSize();

#if !FIRMWARE_USER
// A block of size bytes at an address divisible by alignment (a power of two); never freed.
void* AlignedMalloc(uint32_t size, uint32_t alignment);
void* AlignedCalloc(uint32_t size, uint32_t alignment);
#endif
#if FIRMWARE_KERNEL
int32_t GetProcessId();
#endif
#if FIRMWARE_USER
POSIX_C int32_t getpid();
// The AddressSpace's heap growth (a HeapGrowthRoutine its start-up installs): a virtual range
// of whole pages from the AddressSpace's memory pool, mapped page by page onto fresh pages; the
// heap moves to it.  1 without a memory pool, or (errno 12, result -1) when memory runs out.
int32_t AllocateHeapPages(int32_t increment, uintptr_t* start, uintptr_t* end, uintptr_t* brk,
                          uintptr_t* result);
#endif

POSIX_END
