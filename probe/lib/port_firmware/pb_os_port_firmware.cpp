// The probe library's OS port in the firmware: the image's own C library and OS library, in
// the kernel and in an AddressSpace.  The kernel writes its standard output on the kernel
// console; an AddressSpace on its descriptor 1.
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/tasks/task_keys.h"
#include "probe/lib/pb_os_port.h"

#if FIRMWARE_USER
#include <unistd.h>
#else
#include "kernel/hooks/console_hooks.h"
#endif

extern "C" uint8_t __image_start[];  // text and read-only data run from here ...
extern "C" uint8_t __data_start[];   // ... to the writable data (linker script)

// The C library's heap hands out 8-byte-aligned blocks; the library's are 16-byte aligned.
// Each block is taken 16 bytes larger and given out from its first 16-byte boundary past two
// words, which hold the requested size and the C library's own block.
namespace {
struct block_words {
  size_t size;
  void* raw;
};
block_words* words_of(void* block) { return static_cast<block_words*>(block) - 1; }
}  // namespace

void* pb_port_malloc(size_t size) {
  if (size > SIZE_MAX - PB_PORT_MALLOC_ALIGN - sizeof(block_words)) return nullptr;
  void* raw = malloc(size + PB_PORT_MALLOC_ALIGN + sizeof(block_words));
  if (!raw) return nullptr;
  uintptr_t at = (uintptr_t(raw) + sizeof(block_words) + PB_PORT_MALLOC_ALIGN - 1) &
                 ~uintptr_t(PB_PORT_MALLOC_ALIGN - 1);
  void* block = reinterpret_cast<void*>(at);
  *words_of(block) = {size, raw};
  return block;
}

void* pb_port_calloc(size_t count, size_t size) {
  if (size && count > SIZE_MAX / size) return nullptr;
  void* block = pb_port_malloc(count * size);
  if (block) memset(block, 0, count * size);
  return block;
}

void pb_port_free(void* block) {
  if (block) free(words_of(block)->raw);
}

void* pb_port_realloc(void* block, size_t size) {
  if (!block) return pb_port_malloc(size);
  void* moved = pb_port_malloc(size);
  if (!moved) return nullptr;
  size_t old = words_of(block)->size;
  memcpy(moved, block, old < size ? old : size);
  pb_port_free(block);
  return moved;
}

void pb_port_stdout_write(const char* text, size_t length) {
#if FIRMWARE_KERNEL
  // The kernel console takes terminated texts: the text goes out in pieces of a line buffer.
  char piece[128];
  while (length > 0) {
    size_t n = length < sizeof piece - 1 ? length : sizeof piece - 1;
    memcpy(piece, text, n);
    piece[n] = 0;
    if (KernelConsoleWrite) KernelConsoleWrite(piece);
    text += n;
    length -= n;
  }
#else
  while (length > 0) {
    ssize_t n = write(1, text, length);
    if (n <= 0) return;
    text += n;
    length -= size_t(n);
  }
#endif
}

char* pb_port_fgets(char* buffer, int size, FILE* stream) { return fgets(buffer, size, stream); }

int pb_port_fwrite(const char* text, size_t length, FILE* stream) {
  return fwrite(text, 1, length, stream) == length ? 0 : -1;
}

uint32_t pb_port_current_task(void) { return uint32_t(CurrentTask()); }
void pb_port_halt_current_task(void) { HaltTask(CurrentTask()); }

namespace {

// The OS library's destructors take the value as a word, the probe library's as a pointer:
// each key the library allocates gets a trampoline slot of its own.
constexpr int kKeySlots = 8;
void (*key_destructors[kKeySlots])(void*);

template <int N>
void destroy_through(uint32_t value) {
  if (key_destructors[N]) key_destructors[N](reinterpret_cast<void*>(uintptr_t(value)));
}

template <int... N>
constexpr void (*trampolines_of(int i))(uint32_t) {
  void (*table[])(uint32_t) = {destroy_through<N>...};
  return table[i];
}

void (*trampoline(int i))(uint32_t) { return trampolines_of<0, 1, 2, 3, 4, 5, 6, 7>(i); }

// The slots are taken under the C library's lock: two tasks may allocate their first keys at
// once.
int take_slot(void (*destructor)(void*)) {
  LockCLibrary();
  int slot = -1;
  for (int i = 0; i < kKeySlots && slot < 0; i++)
    if (!key_destructors[i]) {
      key_destructors[i] = destructor;
      slot = i;
    }
  UnlockCLibrary();
  return slot;
}

void give_back(int slot) {
  LockCLibrary();
  key_destructors[slot] = nullptr;
  UnlockCLibrary();
}

}  // namespace

int32_t pb_port_allocate_task_key(uint32_t* key, void (*destructor)(void*)) {
  if (!key) return PB_OS_MUST_NOT_BE_NULL;
  if (*key) return PB_OS_OPERATION_ALREADY_PERFORMED;
  TaskKey* made = nullptr;
  int slot = -1;
  if (destructor) {
    slot = take_slot(destructor);
    if (slot < 0) return PB_OS_MEMORY_ALLOCATION_FAILED;
  }
  Error e = AllocateTaskKey(&made, slot < 0 ? nullptr : trampoline(slot));
  if (e != Success) {
    if (slot >= 0) give_back(slot);
    return int32_t(e);
  }
  // A racing task may have stored its key first: that one stays, ours is not used.
  if (CompareAndSwap(reinterpret_cast<volatile uint32_t*>(key), 0, uint32_t(uintptr_t(made))) != 0)
    return PB_OS_OPERATION_ALREADY_PERFORMED;
  return PB_OS_SUCCESS;
}

int32_t pb_port_get_task_key(uint32_t key, void** value) {
  uint32_t word = 0;
  Error e = GetTaskKey(reinterpret_cast<TaskKey*>(uintptr_t(key)), &word);
  if (value) *value = reinterpret_cast<void*>(uintptr_t(word));
  return int32_t(e);
}

int32_t pb_port_set_task_key(uint32_t key, void* value) {
  return int32_t(SetTaskKey(reinterpret_cast<TaskKey*>(uintptr_t(key)), uint32_t(uintptr_t(value))));
}

int32_t pb_port_clock_time(int32_t* seconds, uint32_t* fraction) {
  Time now{};
  Error e = GetClockTime(LibraryClock, &now);
  if (e != Success) return int32_t(e);
  *seconds = now.Seconds;
  *fraction = now.Fraction;
  return PB_OS_SUCCESS;
}

int32_t pb_port_set_standard_clock(int32_t seconds) {
  Time t{};
  t.Seconds = seconds;
  t.Fraction = 0;
  return int32_t(SetClockTime(StandardTickClock, &t));
}

int32_t pb_port_create_task_mutex(void** mutex) {
  TaskMutex* made = nullptr;
  Error e = CreateTaskMutex(&made);
  if (e == Success) *mutex = made;
  return int32_t(e);
}

int32_t pb_port_lock_task_mutex(void* mutex) {
  return int32_t(LockTaskMutex(static_cast<TaskMutex*>(mutex)));
}

int32_t pb_port_unlock_task_mutex(void* mutex) {
  return int32_t(UnlockTaskMutex(static_cast<TaskMutex*>(mutex)));
}

int32_t pb_port_free_page_count(uint32_t* count) {
  return int32_t(GetFreePageCount(OwnAddressSpace(), count));
}

int32_t pb_port_object_table_size(uint32_t* size) {
  return int32_t(GetObjectTableSize(OwnAddressSpace(), size));
}

bool pb_port_is_read_only(const void* address) {
  return address >= static_cast<const void*>(__image_start) &&
         address < static_cast<const void*>(__data_start);
}

void pb_port_assert_fail(const char* expression, const char* file, int line) {
  __assert_fail(expression, file, line, "");
}
