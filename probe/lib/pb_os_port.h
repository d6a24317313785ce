#pragma once
// What the probe common library needs of the OS library and the image's C library.
//
// The library is linked into the kernel and into several AddressSpaces, and is compiled for
// host unit tests as well; none of those share one C library or one task model.  Every service
// that belongs to the surroundings (heap memory, standard output, files, the calling task, task
// keys, clocks, the assertion report) is reached through the functions below, which each image's
// OS layer implements over its own library and which host tests and host tools provide with a
// fake.  Nothing else in probe/lib touches the surroundings.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// OS `Error` numbers that the library converts or passes on.
enum : int32_t {
  PB_OS_SUCCESS = 0,
  PB_OS_ARGUMENT_ERROR = 133,
  PB_OS_MUST_NOT_BE_NULL = 142,
  PB_OS_OPERATION_NOT_IMPLEMENTED = 146,
  PB_OS_OPERATION_ALREADY_PERFORMED = 208,
  PB_OS_OPERATION_TIMED_OUT = 209,
  PB_OS_MEMORY_ALLOCATION_FAILED = 210,
};

// Alignment of every block that pb_port_malloc and pb_port_calloc hand out: enough for any type
// the firmware stores, vector registers included.
constexpr size_t PB_PORT_MALLOC_ALIGN = 16;

// The C library's heap (malloc, calloc, realloc, free), serialised by its own lock.
void* pb_port_malloc(size_t size);
void* pb_port_calloc(size_t count, size_t size);
void* pb_port_realloc(void* block, size_t size);
void pb_port_free(void* block);

// Writes text to the AddressSpace's standard output (the console in kernel space).
void pb_port_stdout_write(const char* text, size_t length);

// The standard library's fgets and an unformatted write on an open stream.  The write gives 0
// when every byte was written, else -1.
char* pb_port_fgets(char* buffer, int size, FILE* stream);
int pb_port_fwrite(const char* text, size_t length, FILE* stream);

// The calling task's `Object` value (CurrentTask) and HaltTask on it.
uint32_t pb_port_current_task(void);
void pb_port_halt_current_task(void);

// AllocateTaskKey, GetTaskKey and SetTaskKey; each returns an OS Error.
int32_t pb_port_allocate_task_key(uint32_t* key, void (*destructor)(void*));
int32_t pb_port_get_task_key(uint32_t key, void** value);
int32_t pb_port_set_task_key(uint32_t key, void* value);

// GetClockTime on the library's high-resolution clock: seconds and a fraction in 2^-32 s.
int32_t pb_port_clock_time(int32_t* seconds, uint32_t* fraction);

// SetClockTime on the StandardTick clock (object 3): whole seconds, a zero fraction.
int32_t pb_port_set_standard_clock(int32_t seconds);

// CreateTaskMutex, LockTaskMutex and UnlockTaskMutex; the TaskMutex stays opaque here.
int32_t pb_port_create_task_mutex(void** mutex);
int32_t pb_port_lock_task_mutex(void* mutex);
int32_t pb_port_unlock_task_mutex(void* mutex);

// GetFreePageCount and GetObjectTableSize on the own AddressSpace (object 1).
int32_t pb_port_free_page_count(uint32_t* count);
int32_t pb_port_object_table_size(uint32_t* size);

// True when the address lies in the image's read-only data, whose strings live as long as the
// image and may be referenced instead of copied.
bool pb_port_is_read_only(const void* address);

// The standard assertion report: prints the failed expression and stops the calling task.
void pb_port_assert_fail(const char* expression, const char* file, int line);
